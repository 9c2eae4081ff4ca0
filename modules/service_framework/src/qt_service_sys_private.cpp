/*
 * Serves the daemon's control connections. Each accepted descriptor becomes a QTcpSocket child
 * whose text collects in cache. serve() cuts that text at CR LF into commands, and execute() maps
 * them onto the service's hooks before "true" or "false" is written back. The serving set and
 * QPointer guards let a hook run events while its connection closes, so deletion waits until
 * serving is over. setStarting(false) and setStopping() queue releaseHeld(), which takes up
 * connections whose "alive" was held.
 */
#include "qt_service_sys_private.h"

#include "control_socket.h"

#include <QCoreApplication>
#include <QDebug>
#include <QTcpSocket>

#include <syslog.h>
#include <unistd.h>

namespace {

constexpr char CRLF[] = "\r\n";
constexpr char NUM_PREFIX[] = "num:";
// The hold checks for this exact line at the front of the text, so an "alive" behind other
// commands is held only once it reaches the front.
constexpr char ALIVE_LINE[] = "alive\r\n";
// How much of an unknown command the log shows.
constexpr int LOGGED_COMMAND_LENGTH = 64;

} // namespace

QtServiceSysPrivate::QtServiceSysPrivate(QObject* parent)
    : QtUnixServerSocket(parent), serviceFlags(QtServiceBase::Default)
{
}

void QtServiceSysPrivate::setServiceFlags(QtServiceBase::ServiceFlags flags)
{
    serviceFlags = flags;
}

void QtServiceSysPrivate::setMaxConnections(int count)
{
    // Any count below 1 becomes 1; 0 and -5 both give 1.
    maxConnections = qMax(1, count);
}

void QtServiceSysPrivate::setStopping()
{
    stopping = true;
    // The stop ends the hold, so held "alive" questions are queued to be answered "false".
    releaseHeld();
}

void QtServiceSysPrivate::setStarting(bool value)
{
    starting = value;
    // Only the end of the start releases; setting it to true just begins the hold.
    if (!starting)
        releaseHeld();
}

void QtServiceSysPrivate::releaseHeld()
{
    // From the event loop: the caller may be a command's hook, amid serving a connection.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // A hook that serves events may see any of them close meanwhile.
            QList<QPointer<QTcpSocket>> sockets;
            // Takes guarded copies first, because serving one connection may delete another and
            // change the child list.
            for (QTcpSocket* socket : findChildren<QTcpSocket*>())
                sockets.append(socket);
            for (const QPointer<QTcpSocket>& socket : sockets) {
                // Skips a connection whose hook is still running, so no connection is entered
                // twice.
                if (socket && cache.value(socket).contains(QLatin1String(CRLF)) &&
                    !serving.contains(socket))
                    serveGuarded(socket);
            }
        },
        Qt::QueuedConnection);
}

void QtServiceSysPrivate::incomingConnection(qintptr socketDescriptor)
{
    // cache has one entry per open connection, so with the default of 16 the 17th is closed before
    // any QTcpSocket wraps it.
    if (cache.size() >= maxConnections) {
        qWarning() << "QtService: closing a control connection, already" << maxConnections
                   << "are open";
        ::close(int(socketDescriptor));
        return;
    }
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(socketDescriptor, QAbstractSocket::ConnectedState,
                                     QIODevice::ReadWrite)) {
        qWarning() << "QtService: cannot take a control connection:" << socket->errorString();
        delete socket;
        ::close(int(socketDescriptor));
        return;
    }
    // The empty entry counts the connection against maxConnections from the moment it is accepted.
    cache.insert(socket, QString());
    connect(socket, &QTcpSocket::readyRead, this, &QtServiceSysPrivate::slotReady);
    connect(socket, &QTcpSocket::disconnected, this, &QtServiceSysPrivate::slotClosed);
}

void QtServiceSysPrivate::slotReady()
{
    serveGuarded(qobject_cast<QTcpSocket*>(sender()));
}

void QtServiceSysPrivate::serveGuarded(QTcpSocket* socket)
{
    // Ignores a connection that has already closed, because slotClosed removed it from cache.
    if (!socket || !cache.contains(socket))
        return;
    // A hook that serves events may see the connection close; it must outlive this slot, as Qt
    // still uses it once readyRead() returns.
    const QPointer<QTcpSocket> guard(socket);
    // While the socket is in serving, slotClosed leaves the deletion to this method. A connection
    // that closed meanwhile is then deleted here, unless it is already gone.
    serving.insert(socket);
    serve(guard);
    serving.remove(socket);
    if (guard && !cache.contains(socket))
        socket->deleteLater();
}

void QtServiceSysPrivate::serve(const QPointer<QTcpSocket>& socket)
{
    QByteArray bytes = socket->readAll();
    // Everything from the first NUL in this read onward is dropped; reading "pause\r\n\0x" keeps
    // only "pause\r\n".
    const int zero = bytes.indexOf('\0');
    if (zero >= 0)
        bytes.truncate(zero);
    cache[socket] += QString::fromUtf8(bytes);

    // A blank line is no command, but must not hold back the commands behind it.
    while (cache.value(socket).contains(QLatin1String(CRLF))) {
        // A held "alive" stops the loop, so it and every later command on this connection stay in
        // cache until releaseHeld().
        if (starting && !stopping && cache.value(socket).startsWith(QLatin1String(ALIVE_LINE)))
            break;
        const QString command = getCommand(socket);
        // getCommand has already removed the empty line, so the loop goes on to the next one.
        if (command.isEmpty())
            continue;
        const bool answer = execute(command);
        // Closed while a hook ran: nobody is left to read the answer or further commands.
        if (!socket || !cache.contains(socket))
            return;
        // Answers are written without CR LF.
        socket->write(answer ? "true" : "false");
        socket->flush();
    }

    // Checked after the complete commands are removed, so only the unterminated tail counts: 4096
    // characters pass, and 4097 close the connection.
    if (cache.value(socket).size() > MAX_PENDING_COMMAND) {
        qWarning() << "QtService: closing a control connection that sent more than"
                   << MAX_PENDING_COMMAND << "characters without CR LF";
        // Removing the entry first lets serveGuarded delete the socket once serving is over.
        cache.remove(socket);
        socket->close();
    }
}

void QtServiceSysPrivate::slotClosed()
{
    auto* socket = qobject_cast<QTcpSocket*>(sender());
    if (!socket)
        return;
    // serve() and serveGuarded() test this removal to learn that the connection went away while a
    // hook ran.
    cache.remove(socket);
    if (!serving.contains(socket))
        socket->deleteLater();
}

QString QtServiceSysPrivate::getCommand(const QTcpSocket* socket)
{
    QString& pending = cache[socket];
    const int end = pending.indexOf(QLatin1String(CRLF));
    if (end < 0)
        return QString();
    const QString command = pending.left(end);
    // Drops the command and its two characters of CR LF. From "pause\r\nnum:3\r\n" it returns
    // "pause" and leaves "num:3\r\n".
    pending.remove(0, end + 2);
    return command;
}

bool QtServiceSysPrivate::execute(const QString& command)
{
    QtServiceBase* service = QtServiceBase::instance();
    if (command == QLatin1String("terminate")) {
        if (serviceFlags & QtServiceBase::CannotBeStopped)
            return false;
        // Stopping is set before the stop hook, so "alive" already answers "false" while the hook
        // runs. quit() then ends the loop once control returns to it.
        setStopping();
        service->stop();
        QCoreApplication::quit();
        return true;
    }
    if (command == QLatin1String("pause") || command == QLatin1String("resume")) {
        if (!(serviceFlags & QtServiceBase::CanBeSuspended))
            return false;
        if (command == QLatin1String("pause"))
            service->pause();
        else
            service->resume();
        return true;
    }
    // Reached only when no start hold applies.
    if (command == QLatin1String("alive"))
        return !stopping;
    // Needs text after "num:", which toInt() reads: "num:12" gives 12 and "num:x" gives 0.
    if (command.startsWith(QLatin1String(NUM_PREFIX)) && command.size() > 4) {
        service->processCommand(command.mid(4).toInt());
        return true;
    }
    qWarning() << "QtService: unknown control command" << command.left(LOGGED_COMMAND_LENGTH);
    return false;
}

void QtServiceSysPrivate::logMessage(const QString& serviceName, const QString& message,
                                     QtServiceBase::MessageType type)
{
    // Built from the first call's service name; later calls reuse it whatever name they pass.
    if (ident.isNull())
        ident = qtservice::encodedServiceName(serviceName).toLocal8Bit();
    int priority = LOG_INFO;
    if (type == QtServiceBase::Error)
        priority = LOG_ERR;
    else if (type == QtServiceBase::Warning)
        priority = LOG_WARNING;
    openlog(ident.constData(), LOG_PID, LOG_DAEMON);
    // Each line becomes its own syslog entry, so "a\nb" makes two. "%s" keeps any % in the text
    // from being read as a format.
    const QStringList lines = message.split(QLatin1Char('\n'));
    for (const QString& line : lines)
        syslog(priority, "%s", line.toLocal8Bit().constData());
    closelog();
}
