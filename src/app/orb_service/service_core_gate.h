#pragma once

#include <QMutex>
#include <QObject>

namespace orb {

// Counts the HTTP connection threads that are calling into the service core, so that the stop
// hook can shut them out and delete the service core only once the last one has left. Their
// calls wait for the main thread, so the wait keeps serving the main thread's events.
class ServiceCoreGate : public QObject
{
    Q_OBJECT

public:
    explicit ServiceCoreGate(QObject* parent = nullptr);

    // Any thread: true when the caller may use the service core; it then calls leave() after.
    bool enter();
    void leave();

    // Any thread: lets callers in from now on, or nobody any more.
    void open();
    void close();
    // The gate's thread, once closed: serves its events until the last caller has left. Not cut
    // short: deleting the service core under a caller is what this prevents.
    void waitUntilEmpty();

private:
    int inside() const;

    mutable QMutex m_mutex;
    int m_inside = 0;
    bool m_open = false;
    bool m_waiting = false;
};

} // namespace orb
