#pragma once

#include <orb_gnss/nmea_satellite_info.h>

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSerialPort>
#include <QSharedPointer>

#include <atomic>
#include <functional>

namespace orb {

// Writes the system's position and time once a second as NMEA 0183 sentences (RMC, VTG, ZDA,
// GGA, GLL, GSV) to a serial port, for devices that read NMEA.
class NmeaGnssSender : public QObject
{
    Q_OBJECT
public:
    enum {
        SOLUTION_NO = 0,
        SOLUTION_ESTIMATED = 1,
        SOLUTION_2D_AUTONOMUS = 2,
        SOLUTION_2D_DIFFERENTIAL = 3,
        SOLUTION_3D_AUTONOMUS = 4,
        SOLUTION_3D_DIFFERENTIOAL = 5,
    };

    // GSV sentences per tick: a tenth would need two-digit counts, which the fields cannot hold.
    static constexpr int MAX_GSV_MESSAGES = 9;

    // The clock of the ticks: the current local date and time, with its offset from UTC.
    struct Dependency
    {
        std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
    };

    NmeaGnssSender(const QSharedPointer<QSerialPort>& port, QObject* parent = nullptr);

    bool isActive() const { return m_is_active; }
    int solution() const { return m_solution; }
    double latitude() const { return m_latitude; }
    double longitude() const { return m_longitude; }
    QList<SatelliteInfo> satellites() const;

    Dependency dependency;

public slots:
    void start();
    void stop();
    void setActive(bool active);
    void setPosition(double _latitude, double _longitude);
    void resetPosition();
    void setSatellites(QList<orb::SatelliteInfo> satellites);
    void setSolutionStatus(int solution_status);

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    void sendMessage(const QByteArray& message);
    bool portIsBehind() const;

    QSharedPointer<QSerialPort> m_serial_port;
    std::atomic<bool> m_is_active{false};
    std::atomic<int> m_solution{SOLUTION_NO};
    std::atomic<double> m_latitude{0};
    std::atomic<double> m_longitude{0};
    mutable QMutex m_satellites_mutex;
    QList<SatelliteInfo> m_satellites;
    bool m_prev_message_sent_successfully = true;
    bool m_prev_tick_skipped = false;
};

} // namespace orb
