#pragma once

#include <orb_core/source_type.h>
#include <orb_gnss/chrono_meta_types.h>
#include <orb_gnss/pps_receiver_metrics.h>
#include <orb_gnss/visible_satellite.h>
#include <orb_types/state_data.h>
#include <orb_types/time_point.h>

#include <QByteArray>
#include <QIODevice>
#include <QObject>
#include <QString>
#include <QVariantHash>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>

namespace orb {

class PPSListener;

// The protocol-independent half of a GNSS receiver: input buffering, receiver state, position,
// the reference time of the last navigation message and its pairing with the next 1PPS edge into
// a clock offset, with delay and dispersion estimates. A protocol supplies the rest.
class AbstractGnssReceiver : public QObject
{
    Q_OBJECT

public:
    enum TimeScale { Gps = 0, Glonass = 1, Utc = 2, UtcSu = 3 };
    Q_ENUM(TimeScale)

    using SteadyTimePoint = std::chrono::steady_clock::time_point;

    // The clocks the receiver reads.
    struct Dependency
    {
        std::function<TimePoint()> now;
        std::function<SteadyTimePoint()> steadyNow;
    };

    static constexpr qint64 nsecs_per_msec = 1000000;

    explicit AbstractGnssReceiver(std::shared_ptr<QIODevice> serial_port,
                                  QObject* parent = nullptr);
    ~AbstractGnssReceiver() override;

    // Hands a copy of the current dependency to `change`; with `write` its result replaces it.
    void rwDI(bool write, const std::function<Dependency(Dependency)>& change);

    bool synchronizationEvenWithoutOnePPS() const { return m_syncrhonization_even_without_pps; }
    void setSynchronizationEvenWithoutOnePPS(bool enabled);
    bool requestAllDataToStateOk() const { return m_request_all_data_to_state_ok; }
    void setRequestAllDataToStateOk(bool enabled) { m_request_all_data_to_state_ok = enabled; }

    double delay() const { return m_delay_sec; }
    double dispersion() const { return m_dispersion_sec; }
    int state() const { return m_state; }
    bool isRunning() const;

    void start();
    void stop();

    double latitude() const { return m_latitude; }
    double longitude() const { return m_longitude; }
    int gpsSatelliteCount() const { return m_gps_sat_count; }
    int glonassSatelliteCount() const { return m_glonass_sat_count; }
    visible_satellite_list visibleSatteliteList() const { return m_visible_sattelite_list; }

    TimeScale referenceTimeScale() const { return TimeScale(m_reference_time_scale.load()); }
    void setReferenceTimeScale(TimeScale scale) { m_reference_time_scale = scale; }

    QString metrics() const;

    virtual void resetReceiver() = 0;

public slots:
    void setSourceStatisticalDispertion(std::chrono::nanoseconds dispersion);
    void setSourceCableDelay(std::chrono::nanoseconds delay);
    void onPpsReceived(std::chrono::system_clock::time_point when,
                       std::chrono::nanoseconds reading_duration);

signals:
    void delayChanged();
    void dispersionChanged();
    void stateChanged();
    void evOffset(std::chrono::nanoseconds offset, orb::SourceType source);
    void setPpsPinout(int pinout);
    int getPpsPinout();
    // Forwarded to the listener. The service core connects its own setPpsListenerActive signal
    // to the second one.
    void sourceStatisticalDispertionChanged(std::chrono::nanoseconds dispersion);
    void setPpsListenerActive(bool active);

protected:
    // Offsets the pairing keeps for the dispersion estimate.
    static constexpr int OFFSET_HISTORY_SIZE = 60;
    // More than this many bytes left unconsumed means the port's speed is probably wrong.
    static constexpr int INPUT_WARNING_SIZE = 1024;
    // Input beyond this is dropped, oldest first, so that a protocol that never consumes cannot
    // grow the buffer without bound.
    static constexpr int INPUT_BUFFER_LIMIT = 65536;

    virtual void startSession() {}
    virtual void stopSession() {}
    virtual void processData() = 0;
    virtual QString metrics_int() const = 0;

    void setState(int value);
    void setDelay(double value);
    void setDispersion(double value);

    TimePoint now() const;
    SteadyTimePoint steadyNow() const;

    // One metric line: the family, the label and the value, or nothing when the value has no
    // text.
    static QString metricLine(const QString& family, const QString& label, const QVariant& value);
    // The lines of the plain properties of a record's hash, each labelled with its name.
    static QString metricNameLines(const QString& family, const QVariantHash& values);

    Dependency dependency;
    std::shared_ptr<QIODevice> m_serial_port;
    std::atomic<int> m_state{StateData::GnssStateDisabled};
    std::atomic<bool> m_syncrhonization_even_without_pps{false};
    std::atomic<bool> m_request_all_data_to_state_ok{true};
    std::atomic<double> m_delay_sec{0};
    std::atomic<double> m_dispersion_sec{0};
    qint32 m_gps_sat_count = 0;
    qint32 m_glonass_sat_count = 0;
    double m_latitude = 0;
    double m_longitude = 0;
    QByteArray m_data;
    visible_satellite_list m_visible_sattelite_list;
    std::chrono::nanoseconds m_source_cable_delay{0};
    std::deque<std::chrono::nanoseconds> m_offsets;
    SteadyTimePoint m_pps_last_received{};
    SteadyTimePoint m_time_last_received_x88{};
    SteadyTimePoint m_time_last_received_x72{};
    TimePoint m_reference_time;
    std::atomic<int> m_reference_time_scale{Utc};
    PPSReceiverMetrics pps_receiver_metrics;
    PPSReceiverMetricsGauge pps_receiver_metrics_gauge;

private:
    void onReadyRead();

    PPSListener* m_pps_listener = nullptr;
};

} // namespace orb
