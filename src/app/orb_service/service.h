#pragma once

#include "control_panel_server.h"
#include "managed_serial_port.h"
#include "ntp_client.h"
#include "ntp_client_manager.h"
#include "service_metrics.h"
#include "settings_file.h"

#include <net_accept/listener_caps.h>
#include <orb_core/offset_arithmetic.h>
#include <orb_core/source_type.h>
#include <orb_gnss/abstract_gnss_receiver.h>
#include <orb_gnss/binr_gnss_receiver.h>
#include <orb_gnss/nmea_gnss_sender.h>
#include <orb_time_keeper/abstract_time_keeper.h>
#include <orb_time_keeper/time_keeper_linux.h>
#include <orb_types/config_data.h>
#include <orb_types/ntp_reference_identifier.h>
#include <orb_types/protocol.h>
#include <orb_types/state_data.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSerialPort>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QVector>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

class QThread;
class QTimer;

namespace orb {

// Seconds as a double whose precision follows the size of the count: nanoseconds below 1 ms,
// microseconds below 1 s, milliseconds below 1000 s, whole seconds above (truncated toward zero).
double nanosec2doubleSmoothPrecision(const nanoseconds& value);

// The spine of the daemon: owns every active part, routes the offsets of the active time source
// to the time keeper, decides what the NTP responders advertise, keeps the configuration and
// builds the state and metrics snapshots. It lives in the main thread; other threads reach it
// only through blcallInThread.
class Service : public QObject
{
    Q_OBJECT

public:
    using SteadyTimePoint = std::chrono::steady_clock::time_point;

    enum State {
        DisconnectedState = 0,
        NotSynchronizedState = 1,
        SynchronizedState = 2,
    };
    Q_ENUM(State)

    // What the service takes from the machine and the process. Tests replace the time keeper (one
    // over a fake kernel), the receiver, the clocks, the command line and the end of the process.
    struct Environment
    {
        std::function<std::unique_ptr<AbstractTimeKeeper>()> make_time_keeper = [] {
            return std::make_unique<TimeKeeperLinux>();
        };
        std::function<std::unique_ptr<AbstractGnssReceiver>(std::shared_ptr<QSerialPort>)>
            make_gnss_receiver = [](std::shared_ptr<QSerialPort> port) {
                return std::make_unique<BinrGnssReceiver>(std::move(port));
            };
        std::function<SteadyTimePoint()> steady_now = &std::chrono::steady_clock::now;
        std::function<QDateTime()> utc_now = &QDateTime::currentDateTimeUtc;
        std::function<QStringList()> arguments = &QCoreApplication::arguments;
        // Called when another copy holds the control-panel port; the real one does not return.
        std::function<void(int)> exit_process = [](int code) { std::exit(code); };
        // For the NTP clients of the upstream servers; their own defaults when unset.
        std::optional<NtpClient::Environment> ntp_client_environment;
        // How long a control-panel connection may stay without the panel's handshake.
        std::chrono::milliseconds handshake_deadline = std::chrono::seconds(10);
        // The connections the control-panel and old-monitor ports hold, fitted to the process's
        // descriptor limit.
        ListenerCaps listener_caps;
    };

    explicit Service(QObject* parent = nullptr);
    explicit Service(Environment environment, QObject* parent = nullptr);
    ~Service() override;

    // Runs `fn` in the service's thread and returns when it has finished; callable from any
    // thread.
    Q_INVOKABLE void blcallInThread(std::function<void()> fn);

    StateData state() const;
    QString getMetrics() const;

    QVariantMap getConfig() const;
    // Applies the entries it knows once the settings file holds the configuration they make; true
    // when every one of them was accepted. A change that cannot be saved is not made: `saved`
    // (when given) tells whether the file holds what is in force. `origin` names who asked
    // ("HTTP API from 192.0.2.1") in the log lines of the change.
    bool setConfig(const QVariantMap& map, const QString& origin = QString(),
                   bool* saved = nullptr);
    // Writes the settings file now when what it would hold has changed; false when it could not
    // be written (a restart would not have what is in force).
    bool saveConfig();
    void readAndApplyConfig();

    bool isConfiguredAsStandAlone() const;
    quint8 getStratum() const;
    NtpReferenceIdentifier getReferenceId() const;
    bool getSynchronized() const;
    double getDelay() const;
    double getDispersion() const;
    void makeNtpResponder(quint16 port);

    void updateGnssSender();

    void defferedCloseGnssSerialPortAndWhen(std::function<void()> then);
    void defferedCloseSenderGnssSerialPortAndWhen(std::function<void()> then);

signals:
    void ntpReferenceIdChanged(orb::NtpReferenceIdentifier id);
    void ntpStratumChanged(quint8 stratum);
    void synchronizedChanged(bool synchronized);
    void delayChanged(double seconds);
    void dispersionChanged(double seconds);
    // The old monitor's cache, refreshed on every tick.
    void dataForOldZrd(const orb::ConfigData& config, const orb::StateData& state);
    void serviceStateChanged(int state);
    void setPpsListenerActive(bool active);

public slots:
    void onOffset(std::chrono::nanoseconds offset, orb::SourceType source);
    void updateReferenceIdForResponder();
    void updateStratumForResponder();
    void updateDelayForResponder();
    void updateDispersionForResponder();
    void setPortBindResult(quint16 port, bool result);
    void defferedOpenGnssSerialPort();
    void defferedOpenSenderGnssSerialPort();

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    // Everything the responders advertise, after a change of source.
    void updateAllForResponder();
    // Moves `worker` into a new thread named `name` that the service ends, and the worker with
    // it, at its destruction; the thread still has to be started.
    QThread* makeWorkerThread(QObject* worker, const QString& name);
    bool isGnssStateOk() const;
    // Sets both serial ports up and what their users do at each step of their life cycle.
    void makeSerialPorts();
    // A value of a change request that differs from the one in force: its change line, its map
    // key with the value getConfig() gives once it is in force, and what puts it in force.
    struct Change
    {
        QString line;
        const char* key;
        QVariant value;
        std::function<void()> apply;
    };
    bool saveConfig(const QVariantMap& config);
    // Writes the ten saved keys now; false when the file could not be written.
    bool writeSettingsFile(const QVariantMap& config);
    // After a change line the log left out, the whole configuration once the cut is over.
    void owedConfigLine();
    // The entries of a change request for the two serial ports and the 1PPS line.
    void setSerialPortConfig(const QVariantMap& map, QList<Change>* changes, QStringList* invalid);

    Environment m_environment;

    std::shared_ptr<QSerialPort> m_serial_port_receiver;
    QSharedPointer<QSerialPort> m_serial_port_sender;
    std::unique_ptr<AbstractGnssReceiver> m_gnss_receiver;
    std::unique_ptr<NmeaGnssSender> m_gnss_sender;
    // The life cycles of the two ports; they go before the ports and their users.
    // Whose controlling terminal a port is, learnt off this thread for both ports.
    std::unique_ptr<ControllingTerminalWatch> m_terminal_watch;
    std::unique_ptr<ManagedSerialPort> m_gnss_port;
    std::unique_ptr<ManagedSerialPort> m_sender_port;
    NtpClientManager m_ntp_client_manager;
    std::unique_ptr<AbstractTimeKeeper> m_time_keeper;
    const SteadyTimePoint m_start_timepoint;
    SteadyTimePoint m_last_sync_timepoint;
    ControlPanelServer m_control_panel;
    QMap<quint16, bool> m_port_bind_result;
    // The responders' and the communicator's threads, children of the service.
    QVector<QThread*> m_worker_threads;
    ServiceMetrics m_metrics;
    qint8 m_last_stratum = 15;
    NtpReferenceIdentifier m_last_server_id;
    // The settings file as read at start: its path, why it could not be read (then it is never
    // written), the keys that the service keeps as read and does not write itself, and the
    // configuration it was last written with.
    QString m_settings_path;
    QString m_settings_unreadable;
    // The file as read at start: a save keeps what the service does not write itself.
    std::optional<SettingsFile> m_settings_file;
    std::optional<QVariantMap> m_saved_config;
    // Runs once the log's cut of change lines is over, to write the configuration then in force
    // and the origins of the changes left out: how many each.
    QTimer* m_config_line_timer = nullptr;
    QMap<QString, int> m_left_out_changes;
    int m_left_out_changes_elsewhere = 0;
    // The synchronized flag last pushed, so that the tick can tell the responders when the
    // reference offset crosses the limit between two pushes of the stratum.
    bool m_last_synchronized = false;
};

} // namespace orb
