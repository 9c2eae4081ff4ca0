#pragma once

// What the method and property translator tests share: a type without stream operators, reading
// the payloads a spy caught, and a thread to move a respondent into.

#include <message_capture.h>

#include <gtest/gtest.h>

#include <QByteArray>
#include <QMetaType>
#include <QObject>
#include <QSignalSpy>
#include <QString>
#include <QThread>

#include <vector>

// Registered, but without stream operators.
struct NoStream
{
    int value = 0;
};
Q_DECLARE_METATYPE(NoStream)

namespace remint_test {

inline QByteArray payloadOf(const QSignalSpy& spy, int i)
{
    return spy.at(i).at(0).toByteArray();
}

// Every payload the spy caught, in hex, so that a mismatch shows the bytes.
inline std::vector<QByteArray> hexPayloadsOf(const QSignalSpy& spy)
{
    std::vector<QByteArray> payloads;
    for (int i = 0; i < spy.count(); ++i) {
        payloads.push_back(payloadOf(spy, i).toHex(' '));
    }
    return payloads;
}

inline std::vector<QByteArray> hexOf(const std::vector<QByteArray>& payloads)
{
    std::vector<QByteArray> hexes;
    for (const QByteArray& payload : payloads) {
        hexes.push_back(payload.toHex(' '));
    }
    return hexes;
}

// An empty warning means that nothing at all was logged.
inline void expectWarning(const orb::test::MessageCapture& log, const QString& warning)
{
    if (warning.isEmpty()) {
        EXPECT_TRUE(log.messages.empty());
    } else {
        EXPECT_TRUE(log.contains(QtWarningMsg, warning));
    }
}

// A thread named "worker" that `object` moves into, so that a test sees where it was called.
class WorkerThread
{
public:
    explicit WorkerThread(QObject& object)
    {
        m_thread.setObjectName("worker");
        object.moveToThread(&m_thread);
        m_thread.start();
    }
    ~WorkerThread() { stop(); }
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    void stop()
    {
        m_thread.quit();
        m_thread.wait();
    }

private:
    QThread m_thread;
};

} // namespace remint_test
