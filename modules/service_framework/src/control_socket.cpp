#include "control_socket.h"

#include "qt_unix_socket.h"

#include <QByteArray>
#include <QDeadlineTimer>

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace qtservice {

namespace {

constexpr char SOCKET_FOLDER[] = "/var/tmp/";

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

bool sendControlCommand(const QString& path, const QString& command, int timeoutMs)
{
    QtUnixSocket socket;
    if (!socket.connectTo(path))
        return false;
    socket.write(command.toLatin1() + "\r\n");
    socket.flush();

    const QDeadlineTimer deadline(timeoutMs);
    QByteArray answer;
    while (mayGrowIntoAnswer(answer) && socket.waitForReadyRead(int(deadline.remainingTime())))
        answer += socket.readAll();
    socket.close();
    return decodeUpToZero(answer) == QLatin1String("true");
}

} // namespace qtservice
