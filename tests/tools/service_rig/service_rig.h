#pragma once

// A service core for tests: its time keeper disciplines a fake kernel, its receiver is a fake
// whose state and figures the test sets, its clocks and command line are the test's, and its
// settings file lives in a temporary folder.

#include "service.h"

#include "fake_kernel/fake_kernel.h"
#include "ntp/fake_client_clocks.h"
#include "ntp/fake_ntp_server.h"

#include "message_capture.h"

#include <orb_core/logger.h>
#include <orb_time_keeper/time_keeper_linux.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSerialPort>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

// Readable texts in the failure messages.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace orb::test {

// A receiver whose state, figures, position and satellites the test sets.
class FakeGnssReceiver : public AbstractGnssReceiver
{
public:
    explicit FakeGnssReceiver(std::shared_ptr<QSerialPort> port)
        : AbstractGnssReceiver(port), m_port(std::move(port))
    {
    }

    void resetReceiver() override {}

    // The state a started receiver reports from now on, as if its link were rated so.
    void force(int state)
    {
        m_forced = state;
        setState(state);
    }
    void setFigures(double delay, double dispersion)
    {
        setDelay(delay);
        setDispersion(dispersion);
    }
    void setPosition(double latitude, double longitude)
    {
        m_latitude = latitude;
        m_longitude = longitude;
    }
    void setCounts(int gps, int glonass)
    {
        m_gps_sat_count = gps;
        m_glonass_sat_count = glonass;
    }
    void setVisible(const visible_satellite_list& list) { m_visible_sattelite_list = list; }
    void sendOffset(std::chrono::nanoseconds offset) { emit evOffset(offset, SourceType::Gps); }

    QSerialPort* port() const { return m_port.get(); }

    // The port's name and whether it was open, at every start.
    std::vector<std::pair<QString, bool>> starts;
    int stops = 0;

protected:
    void startSession() override
    {
        starts.emplace_back(m_port->portName(), m_port->isOpen());
        if (m_forced)
            setState(*m_forced);
    }
    void stopSession() override { ++stops; }
    void processData() override { m_data.clear(); }
    QString metrics_int() const override
    {
        return QStringLiteral("# TYPE orb_fake_receiver counter\n"
                              "orb_fake_receiver{name=\"frames\"} 7\n");
    }

private:
    std::shared_ptr<QSerialPort> m_port;
    std::optional<int> m_forced;
};

// The master side of a pseudo-terminal; its slave is what the service opens as a serial port.
class Pty
{
public:
    Pty()
    {
        int slave = -1;
        char name[256] = {};
        if (::openpty(&m_master, &slave, name, nullptr, nullptr) == 0) {
            termios tio{};
            ::tcgetattr(slave, &tio);
            ::cfmakeraw(&tio);
            ::tcsetattr(slave, TCSANOW, &tio);
            // Kept open, so that the master does not see a hang-up while nobody else holds it.
            m_slave = slave;
            m_path = QString::fromLocal8Bit(name);
            ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
        }
    }
    ~Pty()
    {
        if (m_slave >= 0)
            ::close(m_slave);
        if (m_master >= 0)
            ::close(m_master);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    QString path() const { return m_path; }
    // The name a serial port reports for it (without "/dev/").
    QString portName() const
    {
        QSerialPort port;
        port.setPortName(m_path);
        return port.portName();
    }

    // What has reached the master so far.
    QByteArray read()
    {
        QByteArray data;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(m_master, buffer, sizeof buffer)) > 0)
            data.append(buffer, int(n));
        return data;
    }

private:
    int m_master = -1;
    int m_slave = -1;
    QString m_path;
};

// The outcome messages of a change request, "info: " or "warning: " and the text.
inline QStringList changeMessages(const MessageCapture& capture)
{
    QStringList texts;
    for (const MessageCapture::Message& message : capture.snapshot())
        if (message.text.contains("configration's parameters") ||
            message.text.contains("parameters of the new configuration"))
            texts << QString(message.type == QtInfoMsg ? "info: " : "warning: ") + message.text;
    return texts;
}

// Upstream NTP clients in virtual time: nothing moves the steady clock, so it stands still, and
// the wall clock moves 1 ms per reading, so that a server answering with `upstreamAnswer` is
// measured exactly. The clocks outlive every client thread of every rig.
inline NtpClient::Environment upstreamClientEnvironment()
{
    static FakeClientClocks clocks;
    return clocks.environment(10000);
}

// Replies of a server of `stratum` whose delay and dispersion measure `delay_ms` and `step_ms`
// under upstreamClientEnvironment: it claims to hold each request `delay_ms`, and its clock moves
// `step_ms` between two replies while the client's steady clock stands still.
inline FakeNtpServer::Answer upstreamAnswer(FakeNtpServer** self, quint8 stratum, qint64 delay_ms,
                                            qint64 step_ms)
{
    return [=](const NtpPacket& request) {
        const TimePoint t3 =
            FakeClientClocks::BASE + std::chrono::milliseconds(step_ms * (*self)->requestCount());
        const TimePoint t2 = t3 + std::chrono::milliseconds(delay_ms);
        return QList<QByteArray>{
            FakeNtpServer::bytes(FakeNtpServer::reply(request, t2, t3, stratum))};
    };
}

// Threads of this process that carry the name.
inline int threadCount(const QString& name)
{
    int count = 0;
    const QStringList tasks = QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& task : tasks) {
        QFile comm("/proc/self/task/" + task + "/comm");
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name.toLatin1())
            ++count;
    }
    return count;
}

inline bool threadRuns(const QString& name)
{
    return threadCount(name) > 0;
}

// Until the service runs one upstream client thread per configured server.
inline bool waitForUpstreamClients(int count)
{
    return QTest::qWaitFor([count] { return threadCount("ntp_cl") == count; }, 5000);
}

class ServiceRig
{
public:
    ServiceRig()
    {
        QCoreApplication::setOrganizationName("KARVO");
        QCoreApplication::setApplicationName("ORB");
        // The service finds its file as the store's default path, which the store's own
        // override does not reach; the tests' QSettings use the override.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings_dir.path());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(settings_dir.path()));
    }

    ~ServiceRig()
    {
        stop();
        setDebugLoggingEnabled(false);
    }

    ServiceRig(const ServiceRig&) = delete;
    ServiceRig& operator=(const ServiceRig&) = delete;

    QString settingsFile() const { return settings_dir.filePath("KARVO/ORB.conf"); }

    // Values for the settings file, by settings key.
    void store(const QVariantMap& values) const
    {
        QSettings settings;
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            settings.setValue(it.key(), it.value());
        settings.sync();
    }

    Service::Environment environment()
    {
        Service::Environment environment;
        environment.make_time_keeper = [this] {
            auto keeper = std::make_unique<TimeKeeperLinux>(kernel, kernel, [] {});
            this->keeper = keeper.get();
            return keeper;
        };
        environment.make_gnss_receiver = [this](std::shared_ptr<QSerialPort> port) {
            auto fake = std::make_unique<FakeGnssReceiver>(std::move(port));
            receiver = fake.get();
            return fake;
        };
        environment.steady_now = [this] { return steady; };
        environment.utc_now = [this] { return utc; };
        environment.arguments = [this] { return arguments; };
        environment.exit_process = [this](int code) { exit_codes.push_back(code); };
        environment.ntp_client_environment = ntp_client_environment;
        return environment;
    }

    Service& start()
    {
        service = std::make_unique<Service>(environment());
        return *service;
    }

    // Deletes the service and waits until the threads it started have ended.
    void stop()
    {
        if (!service)
            return;
        service.reset();
        EXPECT_TRUE(QTest::qWaitFor([] {
            return !threadRuns("ntp123") && !threadRuns("ntp53822") && !threadRuns("ntp_cl") &&
                   !threadRuns("oldzrd");
        }));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void advance(std::chrono::nanoseconds d)
    {
        steady += std::chrono::duration_cast<Service::SteadyTimePoint::duration>(d);
    }

    QTemporaryDir settings_dir;
    std::shared_ptr<FakeKernel> kernel = std::make_shared<FakeKernel>();
    TimeKeeperLinux* keeper = nullptr;
    FakeGnssReceiver* receiver = nullptr;
    QStringList arguments{"orb_service"};
    std::vector<int> exit_codes;
    Service::SteadyTimePoint steady{std::chrono::hours(1)};
    QDateTime utc{QDate(2024, 5, 6), QTime(7, 8, 9, 123), Qt::UTC};
    std::optional<NtpClient::Environment> ntp_client_environment;
    std::unique_ptr<Service> service;
};

} // namespace orb::test
