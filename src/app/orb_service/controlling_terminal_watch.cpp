#include "controlling_terminal_watch.h"

#include <QDebug>
#include <QThread>

#include <atomic>
#include <utility>

namespace orb {

// Lives in the watch's thread.
class ControllingTerminalWalker : public QObject
{
    Q_OBJECT

public:
    void look(const QString& proc_root) { emit looked(ControllingTerminals::walk(proc_root, &m_at)); }

    // The process the look under way reads; 0 between looks.
    long at() const { return m_at.load(std::memory_order_relaxed); }

signals:
    void looked(const orb::ControllingTerminals& found);

private:
    std::atomic<long> m_at{0};
};

namespace {

// The threads of looks that had not ended when their watch did: kept for the rest of the process,
// so that nothing they use is freed under them.
QVector<QThread*>& abandonedThreads()
{
    static auto* const threads = new QVector<QThread*>;
    return *threads;
}

} // namespace

ControllingTerminalWatch::ControllingTerminalWatch(const QString& proc_root, QObject* parent)
    : QObject(parent), m_proc_root(proc_root), m_thread(new QThread(this)),
      m_walker(new ControllingTerminalWalker)
{
    qRegisterMetaType<ControllingTerminals>();
    m_thread->setObjectName(QStringLiteral("terminal watch"));
    m_walker->moveToThread(m_thread);
    connect(m_thread, &QThread::finished, m_walker, &QObject::deleteLater);
    connect(this, &ControllingTerminalWatch::lookRequested, m_walker,
            &ControllingTerminalWalker::look, Qt::QueuedConnection);
    connect(m_walker, &ControllingTerminalWalker::looked, this,
            &ControllingTerminalWatch::onLooked, Qt::QueuedConnection);
    m_next.setSingleShot(true);
    connect(&m_next, &QTimer::timeout, this, &ControllingTerminalWatch::schedule);
    m_overdue.setSingleShot(true);
    connect(&m_overdue, &QTimer::timeout, this, &ControllingTerminalWatch::onOverdue);
    m_thread->start();
}

ControllingTerminalWatch::~ControllingTerminalWatch()
{
    m_thread->quit();
    if (m_thread->wait(STOP_WAIT_MS))
        return;
    // A thread stuck in the kernel would keep the process for good.
    m_thread->setParent(nullptr);
    abandonedThreads().append(m_thread);
}

ControllingTerminals ControllingTerminalWatch::recent() const
{
    if (m_stuck || (m_latest_begun.isValid() && m_latest_begun.elapsed() <= 2 * WALK_INTERVAL_MS))
        return m_latest;
    return ControllingTerminals();
}

void ControllingTerminalWatch::whenLooked(QObject* context, std::function<void()> then)
{
    m_waiting.append({context, std::move(then)});
    schedule();
}

void ControllingTerminalWatch::watch(QObject* holder)
{
    if (m_watched.contains(holder))
        return;
    connect(holder, &QObject::destroyed, this, [this, holder] { unwatch(holder); });
    m_watched.insert(holder);
    schedule();
}

void ControllingTerminalWatch::unwatch(QObject* holder)
{
    if (m_watched.remove(holder) != 0)
        disconnect(holder, &QObject::destroyed, this, nullptr);
}

void ControllingTerminalWatch::schedule()
{
    if (m_looking || m_next.isActive() || (m_waiting.isEmpty() && m_watched.isEmpty()))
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
    m_overdue.start(LOOK_DEADLINE_MS);
    emit lookRequested(m_proc_root);
}

void ControllingTerminalWatch::onLooked(const ControllingTerminals& found)
{
    m_looking = false;
    m_overdue.stop();
    if (std::exchange(m_stuck, false)) {
        // Begun long ago, and those it was for have had their answer: the next look tells.
        qInfo().noquote() << tr("The look at the controlling terminals of the sessions in %1 has "
                                "ended.")
                                 .arg(m_proc_root);
        schedule();
        return;
    }
    m_latest = found;
    m_latest_begun = m_last_begin;
    // Those who ask again from here wait for the next look.
    answer(std::exchange(m_answered_by_current, {}));
    schedule();
}

void ControllingTerminalWatch::onOverdue()
{
    if (!m_stuck) {
        m_stuck = true;
        m_latest = ControllingTerminals::unreadable();
        qWarning().noquote()
            << tr("The look at the controlling terminals of the sessions has not ended within %1 "
                  "s: it is stuck at %2/%3. Every terminal is taken to be held until it ends.")
                   .arg(LOOK_DEADLINE_MS / 1000)
                   .arg(m_proc_root)
                   .arg(m_walker->at());
    }
    m_latest_begun.start();
    // Answered once a second for as long as it is stuck.
    QVector<Waiter> due = std::exchange(m_answered_by_current, {});
    due += std::exchange(m_waiting, {});
    m_overdue.start(WALK_INTERVAL_MS);
    answer(due);
}

void ControllingTerminalWatch::answer(const QVector<Waiter>& waiters)
{
    for (const Waiter& waiter : waiters)
        if (waiter.context)
            waiter.then();
}

} // namespace orb

#include "controlling_terminal_watch.moc"
