#pragma once

// An NTP responder run as the service runs it: in a thread of its own named "ntp<port>", started
// by the thread's started signal and deleted in it when the thread ends. It answers as a
// synchronized stratum-1 server with the reference identifier "GNSS". Header-only, so that both
// the tests and the benchmark host can use it.

#include "ntp_responder.h"

#include <QEventLoop>
#include <QThread>
#include <QTimer>

namespace orb::test {

class ThreadedResponder
{
public:
    explicit ThreadedResponder(quint16 port) : m_responder(new NtpResponder(port))
    {
        qRegisterMetaType<TimePoint>("orb::TimePoint");
        NtpReferenceIdentifier id;
        id.setStringData("GNSS");
        m_responder->setReferenceId(id);
        m_responder->setStratum(1);
        m_responder->setSynchronized(true);
        m_responder->setRootDelay(0.0);
        m_responder->setRootDispersion(0.0001);
        m_responder->setReferenceTimePoint(TimePoint::currentTime());
        m_thread.setObjectName(QString("ntp%1").arg(port));
        m_responder->moveToThread(&m_thread);
        QObject::connect(&m_thread, &QThread::started, m_responder, &NtpResponder::start);
        QObject::connect(&m_thread, &QThread::finished, m_responder, &QObject::deleteLater);
    }

    ~ThreadedResponder()
    {
        m_thread.quit();
        m_thread.wait();
    }

    ThreadedResponder(const ThreadedResponder&) = delete;
    ThreadedResponder& operator=(const ThreadedResponder&) = delete;

    // Starts the thread and tells whether the responder bound its port within the bound.
    bool start(int timeout_ms = 5000)
    {
        bool bound = false;
        QEventLoop loop;
        QObject::connect(m_responder, &NtpResponder::portBindResult, &loop,
                         [&](quint16, bool result) {
                             bound = result;
                             loop.quit();
                         });
        QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
        m_thread.start();
        loop.exec();
        return bound;
    }

private:
    QThread m_thread;
    NtpResponder* m_responder;
};

} // namespace orb::test
