#pragma once

#include "controlling_terminal_watch.h"
#include "terminal_device.h"

#include <QObject>
#include <QSerialPort>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

namespace orb {

// The life cycle of one serial port of the service: the name and rate in force, the check of the
// name before every open, the open with its counted failure reports, the retry timer, a device
// that goes away, a pseudo-terminal that a session takes, and the close that comes before a
// change is applied.
class ManagedSerialPort : public QObject
{
    Q_OBJECT

public:
    enum class Retry {
        // The timer runs for good and opens the port within a second whenever it finds it closed.
        Always,
        // The port is tried once per request; the timer runs only once its device has gone away,
        // until it is back.
        AfterLoss,
    };

    // What the port's users do at each step, and the texts logged for it.
    struct Role
    {
        Retry retry = Retry::Always;
        // Followed by the port's name and " has been successfully opened." (debug).
        const char* opened_text = "";
        // Followed by the port's name and " closed." (debug); none: no line.
        const char* closed_text = nullptr;
        // "%1" the name, "%2" the cause.
        QString open_failed_text;
        // "%1" the name.
        QString lost_text;
        // "%1" the name: a session has made the open pseudo-terminal its controlling terminal.
        QString taken_text;
        // The port has been opened and its buffers cleared.
        std::function<void()> opened;
        // An open failed and was reported, or the device went away with no change under way.
        std::function<void()> open_failed;
        // A change is closing the port shortly: stop using it.
        std::function<void()> closing;
        // The device has gone away: stop using the port, it is closed right after.
        std::function<void()> lost;
        // Between the check of the name and the open of what it was found to be.
        std::function<void()> checked;
    };

    // Whether a session holds a terminal is learnt from `sessions`, which looks at /proc in a
    // thread of its own: an open waits for a look that began after it was asked for, and a
    // pseudo-terminal named or open is looked at once a second.
    ManagedSerialPort(QSerialPort& port, Role role, ControllingTerminalWatch& sessions,
                      QObject* parent = nullptr);

    // The name and rate in force, which the next open applies.
    QString portName() const;
    // The name portName() gives once `name` is set.
    static QString shownName(const QString& name);
    qint32 baudRate() const { return m_baud_rate; }
    // For the configuration read at start-up, before any open.
    void setPortName(const QString& name);
    void setBaudRate(qint32 rate);

    // A changed name or rate is in force at once; the port is closed a little later and opened
    // with what is in force by then.
    void changePortName(const QString& name);
    void changeBaudRate(qint32 rate);

    // One step of the open cycle: with `Retry::Always` the first call only arms the timer. A
    // terminal is opened once the next look at the sessions has found it free.
    void open();
    // Stops the users, closes the port 100 ms later and then runs `then`. A request while one is
    // pending replaces its `then` and shares its close: one close per port at a time.
    void closeAndWhen(std::function<void()> then);

private:
    // Has the sessions looked at once a second while the name is a pseudo-terminal's.
    void watchNamedTerminal();
    void openAfterLook();
    void reportOpenFailure(const QString& cause);
    // Checks the name, opens what it was found to be and makes sure the open descriptor is that
    // device; `cause` receives why not.
    bool openChecked(QString* cause);
    // Looks after each look at the sessions whether one has taken the open pseudo-terminal.
    void watchHeldTerminal();
    void letGoOfTakenTerminal();
    void onError();
    // Closes a port that is gone or must not be used any more, with `warning` naming it, and
    // retries as the role says.
    void closeLost(const QString& warning);
    // Whether the open port's device has gone away (unplugged, hung up) after the port's error.
    bool isDeviceLost() const;

    QSerialPort& m_port;
    const Role m_role;
    ControllingTerminalWatch& m_sessions;
    QString m_location;
    qint32 m_baud_rate;
    // The device the name was opened on since it was set, or the pseudo-terminal it named then:
    // only that one is opened again.
    std::optional<TerminalIdentity> m_device;
    // Why the name will never be opened (a pseudo-terminal that was not there when it was set).
    QString m_refusal;
    // Counts names set and closes, so that a look that comes back after one is of no use.
    quint64 m_round = 0;
    // The round whose open waits for a look.
    std::optional<quint64> m_awaited_round;
    // Counts the opens of a pseudo-terminal, so that one look-out runs per open.
    quint64 m_hold = 0;
    qint32 m_failures = 0;
    QTimer m_retry;
    bool m_close_pending = false;
    std::function<void()> m_after_close;
};

} // namespace orb
