#include "service_core_gate.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMutexLocker>
#include <QTimer>

namespace orb {

namespace {

// How often a stop that keeps waiting says so.
constexpr int WAIT_REPORT_INTERVAL_MS = 5000;

} // namespace

ServiceCoreGate::ServiceCoreGate(QObject* parent) : QObject(parent) {}

bool ServiceCoreGate::enter()
{
    QMutexLocker lock(&m_mutex);
    if (!m_open)
        return false;
    ++m_inside;
    return true;
}

void ServiceCoreGate::leave()
{
    QMutexLocker lock(&m_mutex);
    // The waiting thread sleeps until an event comes; the last caller out sends one.
    if (--m_inside == 0 && m_waiting)
        QMetaObject::invokeMethod(
            this, [] {}, Qt::QueuedConnection);
}

void ServiceCoreGate::open()
{
    QMutexLocker lock(&m_mutex);
    m_open = true;
}

void ServiceCoreGate::close()
{
    QMutexLocker lock(&m_mutex);
    m_open = false;
}

void ServiceCoreGate::waitUntilEmpty()
{
    {
        QMutexLocker lock(&m_mutex);
        if (m_inside == 0)
            return;
        m_waiting = true;
    }
    QTimer report;
    report.setInterval(WAIT_REPORT_INTERVAL_MS);
    connect(&report, &QTimer::timeout, this, [this] {
        qWarning().noquote() << QStringLiteral("The stop still waits for %1 HTTP requests in the "
                                               "service core.")
                                    .arg(inside());
    });
    report.start();
    // Events, not a nested event loop: a quit requested meanwhile (a second "terminate") ends
    // every event loop of the thread, and the callers would then wait for ever.
    while (inside() > 0)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    QMutexLocker lock(&m_mutex);
    m_waiting = false;
}

int ServiceCoreGate::inside() const
{
    QMutexLocker lock(&m_mutex);
    return m_inside;
}

} // namespace orb
