#include "controlling_terminal_watch.h"

#include <QThread>

#include <utility>

namespace orb {

namespace {

// Lives in the watch's thread.
class ControllingTerminalWalker : public QObject
{
    Q_OBJECT

public:
    void look(const QString& proc_root) { emit looked(ControllingTerminals::walk(proc_root)); }

signals:
    void looked(const orb::ControllingTerminals& found);
};

} // namespace

ControllingTerminalWatch::ControllingTerminalWatch(const QString& proc_root, QObject* parent)
    : QObject(parent), m_proc_root(proc_root), m_thread(new QThread(this))
{
    qRegisterMetaType<ControllingTerminals>();
    m_thread->setObjectName(QStringLiteral("terminal watch"));
    auto* walker = new ControllingTerminalWalker;
    walker->moveToThread(m_thread);
    connect(m_thread, &QThread::finished, walker, &QObject::deleteLater);
    connect(this, &ControllingTerminalWatch::lookRequested, walker,
            &ControllingTerminalWalker::look, Qt::QueuedConnection);
    connect(walker, &ControllingTerminalWalker::looked, this, &ControllingTerminalWatch::onLooked,
            Qt::QueuedConnection);
    m_next.setSingleShot(true);
    connect(&m_next, &QTimer::timeout, this, &ControllingTerminalWatch::schedule);
    m_thread->start();
    begin();
}

ControllingTerminalWatch::~ControllingTerminalWatch()
{
    m_thread->quit();
    m_thread->wait();
}

void ControllingTerminalWatch::whenLooked(QObject* context, std::function<void()> then)
{
    m_waiting.append({context, std::move(then)});
    schedule();
}

void ControllingTerminalWatch::schedule()
{
    if (m_looking || m_next.isActive())
        return;
    const qint64 since = m_last_begin.isValid() ? m_last_begin.elapsed() : WALK_INTERVAL_MS;
    if (since >= WALK_INTERVAL_MS)
        begin();
    else
        m_next.start(int(WALK_INTERVAL_MS - since));
}

void ControllingTerminalWatch::begin()
{
    m_looking = true;
    m_last_begin.start();
    m_answered_by_current = std::exchange(m_waiting, {});
    emit lookRequested(m_proc_root);
}

void ControllingTerminalWatch::onLooked(const ControllingTerminals& found)
{
    m_looking = false;
    m_latest = found;
    const QVector<Waiter> answered = std::exchange(m_answered_by_current, {});
    // Those who ask again from here wait for the next look.
    for (const Waiter& waiter : answered)
        if (waiter.context)
            waiter.then();
    schedule();
}

} // namespace orb

#include "controlling_terminal_watch.moc"
