#pragma once

#include "controlling_terminals.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVector>

#include <functional>

class QThread;

namespace orb {

// Looks at the controlling terminals of every process in a worker thread of its own, once a second
// for as long as it lives, so that a name a peer offers is checked against a look at most about a
// second old; one look answers everybody who asked before it began. The thread it was made in
// never waits for a look.
class ControllingTerminalWatch : public QObject
{
    Q_OBJECT

public:
    static constexpr int WALK_INTERVAL_MS = 1000;

    explicit ControllingTerminalWatch(const QString& proc_root = QStringLiteral("/proc"),
                                      QObject* parent = nullptr);
    ~ControllingTerminalWatch() override;

    // What the latest finished look found; nothing held before the first, which begins at once.
    const ControllingTerminals& latest() const { return m_latest; }

    // Runs `then` here once a look that began after this call has finished, unless `context` is
    // gone by then.
    void whenLooked(QObject* context, std::function<void()> then);

signals:
    // Queued to the worker.
    void lookRequested(const QString& proc_root);

private:
    struct Waiter
    {
        QPointer<QObject> context;
        std::function<void()> then;
    };

    void schedule();
    void begin();
    void onLooked(const ControllingTerminals& found);

    const QString m_proc_root;
    QThread* m_thread;
    ControllingTerminals m_latest;
    // Those who asked since the look under way began, and those that look answers.
    QVector<Waiter> m_waiting;
    QVector<Waiter> m_answered_by_current;
    bool m_looking = false;
    QElapsedTimer m_last_begin;
    QTimer m_next;
};

} // namespace orb
