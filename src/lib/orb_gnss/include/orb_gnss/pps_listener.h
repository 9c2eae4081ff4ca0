#pragma once

#include <orb_gnss/chrono_meta_types.h>

#include <QIODevice>
#include <QThread>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

class QSerialPort;

namespace orb {

// Watches one modem-status line of the GNSS serial port for the receiver's one-pulse-per-second
// edge and reports each edge with its system-clock time and how long the reading took.
class PPSListener : public QThread
{
    Q_OBJECT

public:
    static constexpr int PIN_CTS = 8;
    static constexpr int PIN_RI = 9;

    // How the line is read and how the polling thread tells and spends time.
    struct Dependency
    {
        // Level of the selected line: true when its bit is set.
        std::function<bool()> pinoutPPS;
        std::function<std::chrono::system_clock::time_point()> systemNow;
        std::function<void(std::chrono::microseconds)> sleepFor;
    };

    explicit PPSListener(std::shared_ptr<QIODevice> device, QObject* parent = nullptr);
    ~PPSListener() override;

    // Hands a copy of the current dependency to `change`; with `write` its result replaces it.
    void rwDI(bool write, const std::function<Dependency(Dependency)>& change);

    // Polling on or off. Switching it on, even when it is on already, takes a descriptor of the
    // port as it is now for reading the lines, so that the polling thread never touches the
    // serial-port object.
    void setActive(bool active);
    bool isActive() const { return m_active; }

public slots:
    void setSourceStatisticalDispertion(std::chrono::nanoseconds dispersion);
    void setPinout(int pinout = PIN_RI);
    int pinout();

signals:
    void ppsReceived(std::chrono::system_clock::time_point when,
                     std::chrono::nanoseconds reading_duration);

protected:
    void run() override;

private:
    bool readSelectedLine(int line_bit);
    void replaceLineDescriptor(int fd);

    std::shared_ptr<const Dependency> dependency;
    std::atomic<bool> m_running{true};
    std::atomic<int> m_pinout{PIN_RI};
    std::shared_ptr<QSerialPort> m_serial_port;
    std::atomic<qint64> m_source_statistical_dispersion{0};
    std::atomic<bool> m_active{false};
    // Set when the selected line changes, so that its polarity is learnt again.
    std::atomic<bool> m_relearn{false};

    // The listener's own duplicate of the port's descriptor; guarded, since the main thread
    // replaces it while the polling thread reads through it.
    std::mutex m_line_mutex;
    int m_line_fd = -1;
    bool m_line_failure_logged = false;
};

} // namespace orb
