#include "managed_serial_port.h"

#include <log_excerpt/log_excerpt.h>

#include <QDebug>

#include <cerrno>
#include <cstring>
#include <utility>

#include <poll.h>
#include <sys/stat.h>

namespace orb {

namespace {

constexpr int CLOSE_DELAY_MS = 100;
constexpr int OPEN_RETRY_MS = 1000;
// Failed opens reported in a row after the last success; the later ones are silent.
constexpr qint32 LOGGED_OPEN_FAILURES = 3;

} // namespace

ManagedSerialPort::ManagedSerialPort(QSerialPort& port, Role role,
                                     ControllingTerminalWatch& sessions, QObject* parent)
    : QObject(parent), m_port(port), m_role(std::move(role)), m_sessions(sessions),
      m_baud_rate(port.baudRate())
{
    m_retry.setInterval(OPEN_RETRY_MS);
    connect(&m_retry, &QTimer::timeout, this, &ManagedSerialPort::open);
    // Queued, so that the port is closed only once it has finished reporting.
    connect(&m_port, &QSerialPort::errorOccurred, this, &ManagedSerialPort::onError,
            Qt::QueuedConnection);
}

QString ManagedSerialPort::portName() const
{
    return shownName(m_location);
}

QString ManagedSerialPort::shownName(const QString& name)
{
    if (name.isEmpty())
        return QString();
    // As the serial-port module shows it: "/dev/ttyS0" is "ttyS0".
    const QString location = serialPortLocation(name);
    return location.startsWith(QLatin1String("/dev/")) ? location.mid(5) : location;
}

void ManagedSerialPort::setPortName(const QString& name)
{
    m_location = name.isEmpty() ? QString() : serialPortLocation(name);
    m_device.reset();
    m_refusal.clear();
    ++m_round;
    if (m_location.isEmpty()) {
        watchNamedTerminal();
        return;
    }
    // A pseudo-terminal is the one there when it is named, whoever holds it now: the kernel gives
    // its number to the next program that asks for one, a login among them.
    const TerminalCheck check = checkTerminalDevice(m_location, ControllingTerminals());
    if (check.kind == TerminalDevice::AbsentPseudoTerminal)
        m_refusal = check.cause;
    else if (check.kind == TerminalDevice::Terminal && check.identity.pseudo)
        m_device = check.identity;
    watchNamedTerminal();
}

void ManagedSerialPort::watchNamedTerminal()
{
    // Whether a session took it is learnt from the looks at the sessions; a serial line needs
    // none but the one its open takes.
    if (m_device && m_device->pseudo)
        m_sessions.watch(this);
    else
        m_sessions.unwatch(this);
}

void ManagedSerialPort::setBaudRate(qint32 rate)
{
    m_baud_rate = rate;
    m_port.setBaudRate(rate, QSerialPort::AllDirections);
}

void ManagedSerialPort::changePortName(const QString& name)
{
    // The close is logged under the name of the port it closes; the new one is in force at once.
    closeAndWhen([this] { open(); });
    setPortName(name);
    // Counted afresh, so that the first failures with the new settings are reported.
    m_failures = 0;
}

void ManagedSerialPort::changeBaudRate(qint32 rate)
{
    setBaudRate(rate);
    m_failures = 0;
    closeAndWhen([this] { open(); });
}

void ManagedSerialPort::open()
{
    // The pending close opens the port itself, with what is in force by then.
    if (m_close_pending)
        return;
    if (m_role.retry == Retry::Always && !m_retry.isActive()) {
        m_retry.start();
        return;
    }
    if (m_port.isOpen() || m_location.isEmpty() || m_awaited_round == m_round)
        return;
    // What is no port whoever has it is refused at once; a terminal waits for a fresh look at
    // the sessions, taken in another thread, which also tells when a session has let it go.
    QString cause = m_refusal;
    if (cause.isEmpty()) {
        const TerminalCheck check = checkTerminalDevice(m_location, ControllingTerminals());
        if (check.kind == TerminalDevice::Terminal && m_device && *m_device != check.identity) {
            cause = QStringLiteral("not the device that was in use");
        } else if (check.kind == TerminalDevice::Terminal) {
            if (check.identity.pseudo)
                m_sessions.watch(this);
            m_awaited_round = m_round;
            m_sessions.whenLooked(this, [this, round = m_round] {
                if (m_awaited_round == round)
                    m_awaited_round.reset();
                if (round == m_round)
                    openAfterLook();
            });
            return;
        } else if (check.kind == TerminalDevice::Absent) {
            cause = QString::fromLocal8Bit(std::strerror(ENOENT));
        } else {
            cause = check.cause;
        }
    }
    reportOpenFailure(cause);
}

void ManagedSerialPort::openAfterLook()
{
    if (m_close_pending || m_port.isOpen() || m_location.isEmpty())
        return;
    QString cause;
    if (!openChecked(&cause)) {
        reportOpenFailure(cause);
        return;
    }
    if (m_role.retry == Retry::AfterLoss)
        m_retry.stop();
    m_failures = 0;
    qDebug().noquote() << m_role.opened_text + logExcerpt(portName()) +
                              " has been successfully opened.";
    m_port.clear(QSerialPort::AllDirections);
    if (m_device->pseudo) {
        ++m_hold;
        watchHeldTerminal();
    }
    m_role.opened();
}

void ManagedSerialPort::reportOpenFailure(const QString& cause)
{
    if (m_failures > LOGGED_OPEN_FAILURES)
        return;
    ++m_failures;
    qWarning().noquote() << m_role.open_failed_text.arg(logExcerpt(portName()), cause);
    if (m_role.open_failed)
        m_role.open_failed();
}

void ManagedSerialPort::watchHeldTerminal()
{
    m_sessions.whenLooked(this, [this, round = m_round, hold = m_hold] {
        if (round != m_round || hold != m_hold || !m_port.isOpen())
            return;
        struct stat node = {};
        if (::fstat(int(m_port.handle()), &node) == 0 && m_sessions.latest().holds(node))
            letGoOfTakenTerminal();
        else
            watchHeldTerminal();
    });
}

void ManagedSerialPort::letGoOfTakenTerminal()
{
    // The one warning: the retries are refused for as long as the session holds it.
    m_failures = LOGGED_OPEN_FAILURES + 1;
    // Closed at once: whatever the users still write would go into the session.
    closeLost(m_role.taken_text);
}

bool ManagedSerialPort::openChecked(QString* cause)
{
    const TerminalCheck check = checkTerminalDevice(m_location, m_sessions.latest());
    if (check.kind == TerminalDevice::Absent) {
        *cause = QString::fromLocal8Bit(std::strerror(ENOENT));
        return false;
    }
    if (check.kind != TerminalDevice::Terminal) {
        *cause = check.cause;
        return false;
    }
    // Once a device was in use under this name, no other is taken for it: the kernel gives a
    // freed pseudo-terminal number to the next process at once.
    if (m_device && *m_device != check.identity) {
        *cause = QStringLiteral("not the device that was in use");
        return false;
    }
    if (m_role.checked)
        m_role.checked();
    m_port.setPortName(check.path);
    m_port.setBaudRate(m_baud_rate, QSerialPort::AllDirections);
    if (!m_port.open(QIODevice::ReadWrite)) {
        *cause = m_port.errorString();
        return false;
    }
    // The serial-port module sets the line up in its open already; nothing has been sent yet,
    // and a close puts the line's settings back.
    if (!isSameTerminal(int(m_port.handle()), check.identity, m_sessions.latest(), cause)) {
        m_port.close();
        return false;
    }
    m_device = check.identity;
    watchNamedTerminal();
    return true;
}

void ManagedSerialPort::closeAndWhen(std::function<void()> then)
{
    m_retry.stop();
    ++m_round;
    if (m_role.closed_text)
        qDebug().noquote() << m_role.closed_text + logExcerpt(portName()) + " closed.";
    if (m_role.closing)
        m_role.closing();
    m_after_close = std::move(then);
    if (m_close_pending)
        return;
    m_close_pending = true;
    // Closed a little later, once the event loop has drained what the port delivered.
    QTimer::singleShot(CLOSE_DELAY_MS, Qt::PreciseTimer, this, [this] {
        m_close_pending = false;
        if (m_port.isOpen())
            m_port.close();
        if (const std::function<void()> then = std::exchange(m_after_close, {}))
            then();
    });
}

bool ManagedSerialPort::isDeviceLost() const
{
    if (!m_port.isOpen())
        return false;
    switch (m_port.error()) {
    case QSerialPort::ResourceError:
        // The port has stopped reading by itself: it is of no use until it is opened again.
        return true;
    case QSerialPort::ReadError:
    case QSerialPort::WriteError: {
        // A hung-up terminal reads as ready for ever, which would keep the event loop spinning.
        pollfd descriptor{int(m_port.handle()), 0, 0};
        return ::poll(&descriptor, 1, 0) > 0 &&
               (descriptor.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
    default:
        return false;
    }
}

void ManagedSerialPort::onError()
{
    if (isDeviceLost())
        closeLost(m_role.lost_text);
}

void ManagedSerialPort::closeLost(const QString& warning)
{
    qWarning().noquote() << warning.arg(logExcerpt(portName()));
    if (m_role.lost)
        m_role.lost();
    m_port.close();
    // A change under way opens the port itself.
    if (m_close_pending)
        return;
    if (m_role.retry == Retry::AfterLoss)
        m_retry.start();
    if (m_role.open_failed)
        m_role.open_failed();
}

} // namespace orb
