#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVector>
#include <QtGlobal>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>

namespace orb {

// Caps the lines that one kind of message may write: the first LINES_PER_WINDOW messages of a call
// site within WINDOW of its first one are written, the rest only counted, and when the window has
// run out one summary line says how many were left out. A kind is the call site (file and line);
// a message without a file is of the kind of its category and its text with the digits dropped.
// Safe to call from any thread.
class LogRateLimiter
{
public:
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr int LINES_PER_WINDOW = 10;
    static constexpr std::chrono::seconds WINDOW{10};
    // Kinds with an open window at a time; messages of further kinds share one window of their own.
    static constexpr int MAX_KINDS = 256;

    // The line to write for messages that were left out, with the call site of the first of them.
    struct Summary
    {
        QtMsgType type = QtDebugMsg;
        QString text;
        QByteArray file;
        int line = 0;
        QByteArray function;
        QByteArray category;
    };

    // Without a clock the steady clock of the system is used.
    explicit LogRateLimiter(SteadyClock clock = SteadyClock());

    // Whether the message may be written. Windows that have run out by now are closed first; the
    // summaries they leave are appended to `summaries` and belong before the message.
    bool admit(QtMsgType type, const QMessageLogContext& context, const QString& message,
               QVector<Summary>* summaries);
    // Closes the windows that have run out by now.
    void expire(QVector<Summary>* summaries);
    // Closes every window, run out or not, so that no count is lost.
    void flush(QVector<Summary>* summaries);

    void setClock(SteadyClock clock);

private:
    struct Window
    {
        std::chrono::steady_clock::time_point end;
        int written = 0;
        qint64 left_out = 0;
        QtMsgType type = QtDebugMsg;
        QString what; // the summary after the count of messages left out
        QByteArray file;
        int line = 0;
        QByteArray function;
        QByteArray category;
    };

    void closeWindowsUntil(std::chrono::steady_clock::time_point now, bool all,
                           QVector<Summary>* summaries);

    std::mutex m_mutex;
    SteadyClock m_clock;
    QHash<quint64, Window> m_windows;
    // Keys in the order their windows were opened, which is also the order they run out.
    std::deque<quint64> m_order;
};

} // namespace orb
