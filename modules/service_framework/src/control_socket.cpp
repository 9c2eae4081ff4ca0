#include "control_socket.h"

#include "qt_unix_socket.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <csignal>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace qtservice {

namespace {

constexpr char SOCKET_FOLDER[] = "/var/tmp/";
// How often a client looks whether a copy that stops has ended.
constexpr std::chrono::milliseconds END_POLL_INTERVAL{10};
// The pauses before an "alive" that was ended unanswered is asked again: short at first, for a
// burst of connections passes soon, longer while a daemon's connections stay taken.
constexpr std::chrono::milliseconds FIRST_ALIVE_RETRY_PAUSE{25};
constexpr std::chrono::milliseconds LONGEST_ALIVE_RETRY_PAUSE{400};

// The answer has no terminator: it is complete once it can no longer grow into "true" or "false".
bool mayGrowIntoAnswer(const QByteArray& answer)
{
    return (answer.size() < 4 && QByteArray("true").startsWith(answer)) ||
           (answer.size() < 5 && QByteArray("false").startsWith(answer));
}

QString decodeUpToZero(const QByteArray& bytes)
{
    const int zero = bytes.indexOf('\0');
    return QString::fromUtf8(zero < 0 ? bytes : bytes.left(zero));
}

// A zombie has ended too: its parent, which may be anyone, has only not collected it yet.
bool processGone(pid_t pid)
{
    // Failing with EPERM, the number belongs to another user's process now.
    if (::kill(pid, 0) == -1)
        return true;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    // "pid (name) state ...": the name may hold anything, so the state follows the last ')'.
    const QByteArray line = stat.readAll();
    const int nameEnd = line.lastIndexOf(')');
    const char state = nameEnd >= 0 ? line.at(qMin(nameEnd + 2, line.size() - 1)) : '?';
    return state == 'Z' || state == 'X';
}

} // namespace

QString encodedServiceName(const QString& name)
{
    QString encoded;
    for (const QChar c : name.toLower()) {
        if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
            (c >= QLatin1Char('0') && c <= QLatin1Char('9')))
            encoded += c;
    }
    return encoded;
}

QString loginName(uid_t uid)
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    while (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) == ERANGE)
        buffer.resize(buffer.size() * 2);
    return result ? QString::fromLocal8Bit(result->pw_name) : QString();
}

QString describeUser(uid_t uid)
{
    const QString name = loginName(uid);
    return name.isEmpty() ? QStringLiteral("uid %1").arg(uid)
                          : QStringLiteral("user %1 (uid %2)").arg(name).arg(uid);
}

QString controlSocketPath(const QString& serviceName, const QString& login)
{
    QString name = encodedServiceName(serviceName) + QLatin1Char('.') + login;
    name.remove(QLatin1Char('/'));
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return QString();
    return QLatin1String(SOCKET_FOLDER) + name;
}

QString controlSocketPath(const QString& serviceName)
{
    return controlSocketPath(serviceName, loginName(getuid()));
}

ControlReply exchangeControlCommand(const QString& path, const QString& command, int timeoutMs)
{
    ControlReply reply;
    QtUnixSocket socket;
    if (!socket.connectTo(path)) {
        reply.refusal = socket.refusal();
        reply.connectError = socket.connectError();
        return reply;
    }
    reply.connected = true;
    reply.listener = socket.peerPid();
    socket.write(command.toLatin1() + "\r\n");
    socket.flush();

    const QDeadlineTimer deadline(timeoutMs);
    QByteArray answer;
    while (mayGrowIntoAnswer(answer) && socket.waitForReadyRead(int(deadline.remainingTime())))
        answer += socket.readAll();
    reply.closed = mayGrowIntoAnswer(answer) && socket.state() != QAbstractSocket::ConnectedState;
    reply.answer = decodeUpToZero(answer);
    socket.close();
    return reply;
}

ControlReply askAlive(const QString& path, const QDeadlineTimer& deadline)
{
    const QString command = QStringLiteral("alive");
    const auto timeout = [&deadline] {
        return int(qBound<qint64>(0, deadline.remainingTime(), ANSWER_TIMEOUT_MS));
    };
    ControlReply reply = exchangeControlCommand(path, command, timeout());
    const QDeadlineTimer retryEnd(ALIVE_RETRY_TIME_MS);
    std::chrono::milliseconds pause = FIRST_ALIVE_RETRY_PAUSE;
    for (int attempt = 1; attempt < ALIVE_ATTEMPTS && reply.closed; ++attempt) {
        // A copy on its way out ends for good: no question is left unread for it.
        if (reply.listener > 0 && processGone(reply.listener))
            break;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, LONGEST_ALIVE_RETRY_PAUSE);
        if (deadline.hasExpired() || retryEnd.hasExpired())
            break;
        const ControlReply again = exchangeControlCommand(path, command, timeout());
        if (!again.connected)
            break;
        reply = again;
    }
    return reply;
}

QString ControlReply::failure(const QString& path, const QString& command, int timeoutMs) const
{
    if (accepted())
        return QString();
    if (!refusal.isEmpty())
        return refusal;
    if (path.isEmpty())
        return QStringLiteral("the control socket has no path");
    if (!connected) {
        if (connectError == ENOENT || connectError == ECONNREFUSED)
            return QStringLiteral("no daemon listens on %1").arg(path);
        // A full backlog: the daemon is too busy to take one more connection.
        if (connectError == EAGAIN)
            return QStringLiteral("the daemon on %1 takes no connection now").arg(path);
        return QStringLiteral("cannot connect to %1: %2").arg(path, qt_error_string(connectError));
    }
    if (closed)
        return QStringLiteral("the daemon on %1 ended the connection without answering \"%2\"")
            .arg(path, command);
    if (answer.isEmpty())
        return QStringLiteral("\"%1\" was delivered to %2 but not answered within %3 seconds")
            .arg(command, path)
            .arg(timeoutMs / 1000.0);
    if (answer == QLatin1String("false"))
        return QStringLiteral("the daemon on %1 refused \"%2\"").arg(path, command);
    return QStringLiteral("the daemon on %1 answered \"%2\" with \"%3\"")
        .arg(path, command, answer.left(16));
}

bool sendControlCommand(const QString& path, const QString& command, int timeoutMs)
{
    return exchangeControlCommand(path, command, timeoutMs).accepted();
}

bool waitForListenerEnd(const ControlReply& reply, const QString& path,
                        const QDeadlineTimer& deadline)
{
    const pid_t listener = reply.listener;
    const auto ended = [listener, &path] {
        // Probing the socket would fill the backlog of a copy that no longer accepts; the copy
        // removes the file last thing before it ends.
        return listener > 0 ? processGone(listener) : !QFile::exists(path);
    };
    while (!ended()) {
        if (deadline.hasExpired())
            return false;
        std::this_thread::sleep_for(END_POLL_INTERVAL);
    }
    return true;
}

} // namespace qtservice
