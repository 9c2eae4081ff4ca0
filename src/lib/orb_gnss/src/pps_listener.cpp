#include <orb_gnss/chrono_meta_types.h>
#include <orb_gnss/pps_listener.h>

#include <QDebug>
#include <QSerialPort>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace orb {

namespace {

using namespace std::chrono_literals;

// Readings without an edge after which the loop starts to yield, and after which it settles
// at one reading per IDLE_POLL_SLEEP.
constexpr qint64 BUSY_POLL_READINGS = 400000;
constexpr qint64 IDLE_POLL_READINGS = 1000000;
constexpr qint64 IDLE_POLL_PINNED = 1001000;
constexpr auto IDLE_POLL_SLEEP = 600us;
constexpr auto INACTIVE_SLEEP = 500ms;
// An edge is only known to lie between the last reading at the other level and the end of the
// first reading at the pulse level. When that window is wider than this (an idle-poll sleep, or
// the thread was preempted) the edge is too uncertain to discipline a clock with.
constexpr auto MAX_EDGE_WINDOW = 100us;
// After an edge the line is sampled three times, 200 ms apart, to learn its resting level, and
// left alone for 800 ms in all.
constexpr auto DEAD_TIME_STEP = 200ms;
constexpr int RESTING_LEVEL_SAMPLES = 3;
constexpr auto STOP_WAIT = 3000;

int lineBit(int pinout)
{
    return pinout == PPSListener::PIN_CTS ? TIOCM_CTS : TIOCM_RNG;
}

} // namespace

PPSListener::PPSListener(std::shared_ptr<QIODevice> device, QObject* parent)
    : QThread(parent), m_serial_port(std::dynamic_pointer_cast<QSerialPort>(device))
{
    registerChronoMetaTypes();
    auto initial = std::make_shared<Dependency>();
    initial->systemNow = [] { return std::chrono::system_clock::now(); };
    initial->sleepFor = [](std::chrono::microseconds d) { std::this_thread::sleep_for(d); };
    dependency = std::move(initial);
    setPinout(PIN_RI);
}

PPSListener::~PPSListener()
{
    m_running = false;
    if (!wait(STOP_WAIT)) {
        qWarning() << "The 1PPS listener did not stop within" << STOP_WAIT
                   << "ms; waiting for it to finish.";
        wait();
    }
    replaceLineDescriptor(-1);
}

void PPSListener::rwDI(bool write, const std::function<Dependency(Dependency)>& change)
{
    const std::shared_ptr<const Dependency> current = std::atomic_load(&dependency);
    Dependency result = change(*current);
    if (write)
        std::atomic_store(&dependency, std::shared_ptr<const Dependency>(
                                           std::make_shared<Dependency>(std::move(result))));
}

void PPSListener::setActive(bool active)
{
    if (active) {
        // Taken again even when polling is on already: the port may have been opened on another
        // device since, and the lines read must be those of the port in force.
        int fd = -1;
        if (m_serial_port && m_serial_port->isOpen())
            fd = ::fcntl(int(m_serial_port->handle()), F_DUPFD_CLOEXEC, 0);
        replaceLineDescriptor(fd);
        // Another line may rest at another level: its first edge only teaches it again.
        m_relearn = true;
        m_active = true;
    } else if (m_active.exchange(false)) {
        replaceLineDescriptor(-1);
    }
}

void PPSListener::setSourceStatisticalDispertion(std::chrono::nanoseconds dispersion)
{
    m_source_statistical_dispersion = dispersion.count();
}

void PPSListener::setPinout(int pinout)
{
    if (pinout != PIN_CTS && pinout != PIN_RI)
        return;
    const int bit = lineBit(pinout);
    rwDI(true, [this, bit](Dependency d) {
        d.pinoutPPS = [this, bit] { return readSelectedLine(bit); };
        return d;
    });
    if (m_pinout.exchange(pinout) != pinout)
        m_relearn = true;
}

int PPSListener::pinout()
{
    return m_pinout;
}

void PPSListener::replaceLineDescriptor(int fd)
{
    std::lock_guard<std::mutex> lock(m_line_mutex);
    if (m_line_fd >= 0)
        ::close(m_line_fd);
    m_line_fd = fd;
    m_line_failure_logged = false;
}

bool PPSListener::readSelectedLine(int line_bit)
{
    std::lock_guard<std::mutex> lock(m_line_mutex);
    int status = 0;
    const int result = m_line_fd >= 0 ? ::ioctl(m_line_fd, TIOCMGET, &status) : -1;
    if (result == 0)
        return (status & line_bit) != 0;
    // Logged once per activation: the loop reads hundreds of thousands of times a second.
    if (!m_line_failure_logged && m_active) {
        m_line_failure_logged = true;
        const QString cause = m_line_fd >= 0 ? QString::fromLocal8Bit(std::strerror(errno))
                                             : QStringLiteral("the port is not open");
        qWarning().noquote() << tr("The modem-status lines of the GNSS serial port cannot be "
                                   "read; no 1PPS edge will be seen. Cause: %1")
                                    .arg(cause);
    }
    return false;
}

void PPSListener::run()
{
    if (!m_serial_port)
        return;

    bool expected = true;  // the level that marks the pulse
    bool previous = false; // the level of the previous reading
    bool seen = false;     // a reading was taken since polling resumed
    // The first edge only teaches the line's polarity: reporting it could stamp the end of an
    // inverted pulse, a pulse width late.
    bool learnt = false;
    qint64 count = 0;
    qint64 count_before = 0;
    std::chrono::system_clock::time_point previous_reading;

    while (m_running) {
        const std::shared_ptr<const Dependency> dep = std::atomic_load(&dependency);
        const auto pause = [&](std::chrono::microseconds d) {
            dep->sleepFor(d);
            return m_running.load();
        };

        if (count == count_before) {
            count = 0;
        } else if (count > IDLE_POLL_READINGS) {
            dep->sleepFor(IDLE_POLL_SLEEP);
            count = IDLE_POLL_PINNED;
        } else if (count > BUSY_POLL_READINGS) {
            if (count % 5)
                dep->sleepFor(std::chrono::microseconds(count % 5));
        }
        count_before = count;

        if (m_relearn.exchange(false))
            learnt = false;

        if (!m_active) {
            dep->sleepFor(INACTIVE_SLEEP);
            seen = false;
            learnt = false;
            continue;
        }

        const auto t0 = dep->systemNow();
        const bool level = dep->pinoutPPS();
        if (level != expected || previous == expected || !seen) {
            previous = level;
            previous_reading = t0;
            seen = true;
            ++count;
            continue;
        }
        const auto t1 = dep->systemNow();

        const std::chrono::nanoseconds duration =
            (t1 - t0) + 2 * std::chrono::nanoseconds(m_source_statistical_dispersion.load());
        const auto when =
            t0 + std::chrono::duration_cast<std::chrono::system_clock::duration>(duration / 2);
        const auto window = t1 - previous_reading;
        if (learnt && window <= MAX_EDGE_WINDOW) {
            emit ppsReceived(when, duration);
        } else if (learnt) {
            qDebug() << "1PPS edge is known only within"
                     << std::chrono::duration_cast<std::chrono::microseconds>(window).count()
                     << "us; it is not reported.";
        }

        int high_readings = 0;
        bool stopped = false;
        for (int i = 0; i < RESTING_LEVEL_SAMPLES && !stopped; ++i) {
            stopped = !pause(DEAD_TIME_STEP);
            if (!stopped && m_active && dep->pinoutPPS())
                ++high_readings;
        }
        if (stopped || !pause(DEAD_TIME_STEP))
            return;
        expected = high_readings <= 1;
        previous = level;
        learnt = true;
    }
}

} // namespace orb
