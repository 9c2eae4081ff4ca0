#pragma once

#include "controlling_terminals.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QVector>

#include <functional>

class QThread;

namespace orb {

class ControllingTerminalWalker;

// Looks at the controlling terminals of every process in a worker thread of its own: once a
// second while a pseudo-terminal is watched (held or named by a port), so that a name a peer
// offers is checked against a look at most about a second old, and otherwise only when asked;
// one look answers everybody who asked before it began. The thread it was made in never waits for
// a look, and a look that does not end (a read of /proc that hangs) is given up after a few
// seconds: until it ends, every terminal is taken to be held.
class ControllingTerminalWatch : public QObject
{
    Q_OBJECT

public:
    static constexpr int WALK_INTERVAL_MS = 1000;
    // How long a look may take before it counts as one that cannot read the processes.
    static constexpr int LOOK_DEADLINE_MS = 3000;
    // How long the end of the watch waits for a look under way; one that is stuck is left to
    // itself.
    static constexpr int STOP_WAIT_MS = 1000;

    explicit ControllingTerminalWatch(const QString& proc_root = QStringLiteral("/proc"),
                                      QObject* parent = nullptr);
    ~ControllingTerminalWatch() override;

    // What the latest finished look found; nothing held before the first.
    const ControllingTerminals& latest() const { return m_latest; }
    // The latest look while it is at most about a second old (or a look is stuck); else nothing
    // known, and an open's own look decides.
    ControllingTerminals recent() const;

    // Runs `then` here once a look that began after this call has finished, unless `context` is
    // gone by then.
    void whenLooked(QObject* context, std::function<void()> then);

    // Has the sessions looked at once a second for as long as `holder` lives (a port that names
    // or holds a pseudo-terminal) or until `unwatch`.
    void watch(QObject* holder);
    void unwatch(QObject* holder);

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
    // A look has run past its deadline, or, while it is stuck, another second has passed.
    void onOverdue();
    static void answer(const QVector<Waiter>& waiters);

    const QString m_proc_root;
    QThread* m_thread;
    ControllingTerminalWalker* m_walker;
    ControllingTerminals m_latest;
    QElapsedTimer m_latest_begun;
    // Those who asked since the look under way began, and those that look answers.
    QVector<Waiter> m_waiting;
    QVector<Waiter> m_answered_by_current;
    QSet<QObject*> m_watched;
    bool m_looking = false;
    bool m_stuck = false;
    QElapsedTimer m_last_begin;
    QTimer m_next;
    QTimer m_overdue;
};

} // namespace orb
