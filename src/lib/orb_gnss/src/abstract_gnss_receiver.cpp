/*
 * Base for GNSS receivers. Bytes from the serial port are gathered in a bounded buffer for the
 * protocol's processData. Each 1PPS edge from a PPSListener thread is paired with the latest
 * reference time to give a clock offset, a delay and a dispersion. State, delay and dispersion are
 * replaced with exchange and announce only real changes. start resets and rates the session, stop
 * clears it, and the clocks come from a dependency replaced through rwDI.
 */
#include <orb_gnss/abstract_gnss_receiver.h>
#include <orb_gnss/pps_listener.h>

#include <orb_core/text_utils.h>
#include <orb_types/reflexion.h>

#include <QDebug>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace orb {

namespace {

using namespace std::chrono_literals;

// An edge is paired with the navigation message only when it is handled this long after it.
constexpr auto PAIRING_MIN_AGE = 750ms;
constexpr auto PAIRING_MAX_AGE = 1s;
// The navigation message describes the second before the edge.
constexpr auto NAVIGATION_LEAD = 1s;

constexpr double NSECS_PER_SEC_D = 1e9;

// Relative comparison: equal when the difference is at most a 1e-12 share of the smaller
// magnitude, so 0.5 and 0.5 + 1e-13 match, while zero matches only an exact zero.
bool fuzzyEqual(double a, double b)
{
    return std::abs(a - b) * 1000000000000. <= std::min(std::abs(a), std::abs(b));
}

QString nameLabel(const QString& name)
{
    return QStringLiteral("{name=\"%1\"}").arg(name);
}

} // namespace

AbstractGnssReceiver::AbstractGnssReceiver(std::shared_ptr<QIODevice> serial_port, QObject* parent)
    : QObject(parent), m_serial_port(std::move(serial_port))
{
    registerChronoMetaTypes();

    rwDI(true, [](Dependency d) {
        d.now = &TimePoint::currentTime;
        d.steadyNow = [] { return std::chrono::steady_clock::now(); };
        return d;
    });

    if (m_serial_port)
        connect(m_serial_port.get(), &QIODevice::readyRead, this,
                &AbstractGnssReceiver::onReadyRead);

    m_pps_listener = new PPSListener(m_serial_port, this);
    // Queued, so edges found on the listener thread are handled on the receiver's thread.
    connect(m_pps_listener, &PPSListener::ppsReceived, this, &AbstractGnssReceiver::onPpsReceived,
            Qt::QueuedConnection);
    connect(this, &AbstractGnssReceiver::sourceStatisticalDispertionChanged, m_pps_listener,
            &PPSListener::setSourceStatisticalDispertion, Qt::QueuedConnection);
    // Direct, so that the pin-out reads back as set at once: the listener takes it safely while
    // its thread polls.
    connect(this, &AbstractGnssReceiver::setPpsPinout, m_pps_listener, &PPSListener::setPinout,
            Qt::DirectConnection);
    connect(this, &AbstractGnssReceiver::getPpsPinout, m_pps_listener, &PPSListener::pinout,
            Qt::DirectConnection);
    connect(this, &AbstractGnssReceiver::setPpsListenerActive, m_pps_listener,
            &PPSListener::setActive, Qt::DirectConnection);
    m_pps_listener->start();
}

AbstractGnssReceiver::~AbstractGnssReceiver()
{
    stop();
    // The listener thread goes first so that no edge arrives at a half-destroyed receiver.
    delete m_pps_listener;
    m_pps_listener = nullptr;
}

// change always sees a copy of the current set, and only with write does its result become the new
// one, so a read-only call can inspect the clocks without altering them.
void AbstractGnssReceiver::rwDI(bool write, const std::function<Dependency(Dependency)>& change)
{
    Dependency result = change(dependency);
    if (write)
        dependency = std::move(result);
}

// Enabling pins delay and dispersion at 0.5 s and makes onPpsReceived count and skip every edge;
// disabling leaves both values as they were.
void AbstractGnssReceiver::setSynchronizationEvenWithoutOnePPS(bool enabled)
{
    m_syncrhonization_even_without_pps = enabled;
    if (enabled) {
        setDispersion(0.5);
        setDelay(0.5);
    }
}

bool AbstractGnssReceiver::isRunning() const
{
    return m_state != StateData::GnssStateDisabled;
}

// A running session is stopped first so each start begins clean; startSession is called whether or
// not the port is open.
void AbstractGnssReceiver::start()
{
    if (isRunning())
        stop();
    if (m_serial_port && m_serial_port->isOpen()) {
        m_reference_time = TimePoint();
        // Nothing has been heard yet; the protocol's rating moves on from here.
        setState(StateData::GnssStateErrorNoData);
    } else {
        setState(StateData::GnssStateErrorOpen);
    }
    startSession();
}

// The protocol session ends before buffers, position, satellite counts, reference time and offset
// history are cleared.
void AbstractGnssReceiver::stop()
{
    stopSession();
    setState(StateData::GnssStateDisabled);
    m_data.clear();
    m_latitude = 0;
    m_longitude = 0;
    m_gps_sat_count = 0;
    m_glonass_sat_count = 0;
    m_reference_time = TimePoint();
    m_offsets.clear();
}

// The protocol's own metrics come first, then a TYPE header per family and one line per property;
// within a family the lines follow QVariantHash order, which is not fixed.
QString AbstractGnssReceiver::metrics() const
{
    QString text = metrics_int();
    const QString header = QStringLiteral("# TYPE %1 %2\n");
    const QString counters = QStringLiteral("orb_pps_receiver");
    const QString gauges = QStringLiteral("orb_pps_receiver_gauge");
    text += header.arg(counters, QStringLiteral("counter"));
    text += metricNameLines(counters, Reflexion::gadgetPropHash(pps_receiver_metrics));
    text += header.arg(gauges, QStringLiteral("gauge"));
    text += metricNameLines(gauges, Reflexion::gadgetPropHash(pps_receiver_metrics_gauge));
    return text;
}

void AbstractGnssReceiver::setSourceStatisticalDispertion(std::chrono::nanoseconds dispersion)
{
    emit sourceStatisticalDispertionChanged(dispersion);
}

void AbstractGnssReceiver::setSourceCableDelay(std::chrono::nanoseconds delay)
{
    m_source_cable_delay = delay;
}

// Pairs an edge with the reference time only when the last x88 message was handled 750 ms to 1 s
// earlier, then derives delay, offset and dispersion from it.
void AbstractGnssReceiver::onPpsReceived(std::chrono::system_clock::time_point when,
                                         std::chrono::nanoseconds reading_duration)
{
    ++pps_receiver_metrics.received_pps;
    pps_receiver_metrics_gauge = PPSReceiverMetricsGauge();

    if (m_syncrhonization_even_without_pps) {
        ++pps_receiver_metrics.skip_due_conf_without_pps;
        return;
    }

    qDebug() << "when: " << durationToString(when.time_since_epoch())
             << "reading duration: " << reading_duration.count() << " ns.";

    if (!m_reference_time.isValid()) {
        ++pps_receiver_metrics.invalid_reference_time;
        return;
    }

    const SteadyTimePoint now = steadyNow();
    pps_receiver_metrics_gauge.pps_after_reference_x72_elapsed_ms =
        (now - m_time_last_received_x72).count() / nsecs_per_msec;
    pps_receiver_metrics_gauge.pps_after_reference_x88_elapsed_ms =
        (now - m_time_last_received_x88).count() / nsecs_per_msec;
    // Only the x88 message decides the pairing; the x72 age is just recorded. An edge 800 ms after
    // it pairs, while one at 1.2 s or at 0.5 s is counted and dropped.
    const std::chrono::nanoseconds age = now - m_time_last_received_x88;
    if (age > PAIRING_MAX_AGE) {
        ++pps_receiver_metrics.discarded_pps_big_age;
        return;
    }
    if (age < PAIRING_MIN_AGE) {
        ++pps_receiver_metrics.discarded_pps_small_age;
        return;
    }

    // Delay is cable delay plus reading time, in seconds: 50 ns plus 20 µs gives 2.005e-5.
    setDelay(double((m_source_cable_delay + reading_duration).count()) / NSECS_PER_SEC_D);

    // With a reference of 12:00:00 and an edge stamped 12:00:01.000002, the offset is +2 µs.
    const std::chrono::nanoseconds offset =
        std::chrono::nanoseconds(TimePoint::fromChronoSystemClockTimePoint(when) -
                                 m_reference_time) -
        NAVIGATION_LEAD;
    // A reference describes one second only: the next edge needs the next navigation message.
    m_reference_time = TimePoint();

    m_pps_last_received = steadyNow();
    ++pps_receiver_metrics.received_valid_pps;
    emit evOffset(offset, SourceType::Gps);

    m_offsets.push_back(offset);
    while (m_offsets.size() > std::size_t(OFFSET_HISTORY_SIZE))
        m_offsets.pop_front();

    // Dispersion is the larger absolute value of the two quartile-position offsets in the history.
    // For eight sorted offsets -3, -1, 0, 2, 5, 6, 9, 40 µs, q is 2, sorted[2] is 0 and sorted[5]
    // is 6, giving 6e-6 s, so the lone outlier has no effect. The history always holds the offset
    // just added, so the indexing stays in range.
    std::vector<std::chrono::nanoseconds> sorted(m_offsets.begin(), m_offsets.end());
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    const std::size_t q = n / 4;
    const qint64 low = std::llabs(sorted[q].count());
    const qint64 high = std::llabs(sorted[n - q - 1].count());
    setDispersion(double(std::max(low, high)) / NSECS_PER_SEC_D);
}

// exchange returns the old value, so stateChanged fires only on a real change; setDelay and
// setDispersion follow the same rule using fuzzyEqual.
void AbstractGnssReceiver::setState(int value)
{
    if (m_state.exchange(value) != value)
        emit stateChanged();
}

void AbstractGnssReceiver::setDelay(double value)
{
    if (!fuzzyEqual(m_delay_sec.exchange(value), value))
        emit delayChanged();
}

void AbstractGnssReceiver::setDispersion(double value)
{
    if (!fuzzyEqual(m_dispersion_sec.exchange(value), value))
        emit dispersionChanged();
}

TimePoint AbstractGnssReceiver::now() const
{
    return dependency.now();
}

AbstractGnssReceiver::SteadyTimePoint AbstractGnssReceiver::steadyNow() const
{
    return dependency.steadyNow();
}

// A value whose text is empty yields no line; otherwise the line reads, for example,
// orb_pps_receiver{name="received_pps"} 3.
QString AbstractGnssReceiver::metricLine(const QString& family, const QString& label,
                                         const QVariant& value)
{
    const QString value_text = value.toString();
    if (value_text.isEmpty())
        return QString();
    return QStringLiteral("%1 %2\n").arg(family + label, value_text);
}

QString AbstractGnssReceiver::metricNameLines(const QString& family, const QVariantHash& values)
{
    QString text;
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        text += metricLine(family, nameLabel(it.key()), it.value());
    return text;
}

void AbstractGnssReceiver::onReadyRead()
{
    while (m_serial_port->bytesAvailable() > 0) {
        const QByteArray bytes = m_serial_port->readAll();
        // A device that reports bytes but gives none would keep this loop spinning.
        if (bytes.isEmpty())
            break;
        m_data.append(bytes);
        // Only the newest INPUT_BUFFER_LIMIT bytes are kept; older ones are dropped from the
        // front.
        if (m_data.size() > INPUT_BUFFER_LIMIT)
            m_data.remove(0, m_data.size() - INPUT_BUFFER_LIMIT);
        processData();
        // Input still above the warning size after processing is rated a parsing error, such as a
        // wrong baud rate produces.
        if (m_data.size() > INPUT_WARNING_SIZE) {
            qDebug() << "Too long input string. "
                     << "Maybe invalid speed has been set to the serial port.";
            setState(StateData::GnssStateErrorParsing);
        }
    }
}

} // namespace orb
