#pragma once

#include <QDeadlineTimer>
#include <QString>

#include <sys/types.h>

// Where a service's control socket lives and how a client talks to it.
namespace qtservice {

// How long a client waits for the daemon's answer: a hung daemon must not hang "-t", "-p",
// "-r" or "-c" for ever.
constexpr int ANSWER_TIMEOUT_MS = 10000;
// How long "-t", and a start that finds a copy on its way out, wait for that copy to end.
constexpr int STOP_TIMEOUT_MS = 30000;
// How often, and for how long, an "alive" that a daemon ended unanswered is asked again: about as
// long as one question waits for its answer.
constexpr int ALIVE_ATTEMPTS = 40;
constexpr int ALIVE_RETRY_TIME_MS = ANSWER_TIMEOUT_MS;

// The service name lower-cased, with every character but a-z and 0-9 dropped; names the socket
// and the syslog identity.
QString encodedServiceName(const QString& name);

// The login name of the password-database entry of the user id, empty when there is none.
QString loginName(uid_t uid);

// "user <login name> (uid <uid>)", or "uid <uid>" for a user without a login name.
QString describeUser(uid_t uid);

// "/var/tmp/<encoded service name>.<login name>". Slashes are dropped from the login name, so the
// path names one entry of /var/tmp; a name that would still be "." or ".." gives an empty path,
// on which nothing listens or connects.
QString controlSocketPath(const QString& serviceName, const QString& login);
// The same for the login name of the process's real user id.
QString controlSocketPath(const QString& serviceName);

// What came of one command on the control socket.
struct ControlReply
{
    bool connected = false;
    // The process that listens on the socket, as the kernel names the connection's peer; 0 when
    // there was no connection or the peer lies outside this process's view.
    pid_t listener = 0;
    // The answer, empty when none came.
    QString answer;
    // The daemon ended the connection before a whole answer came: it no longer reads its socket.
    bool closed = false;
    // Why no connection was tried: the path is not this user's socket. Names the path and owner.
    QString refusal;
    // Why the connection failed otherwise (ENOENT, ECONNREFUSED: no daemon listens); 0 if it did
    // not.
    int connectError = 0;

    bool accepted() const { return answer == QLatin1String("true"); }
    // Connected and sent, the connection still open, but no whole answer within the time.
    bool unanswered() const { return connected && !closed && answer.isEmpty(); }
    // Why the command did not succeed, for the operator: no daemon, a path that is not this
    // user's, a refusal, no answer within timeoutMs. Empty when it was accepted.
    QString failure(const QString& path, const QString& command, int timeoutMs) const;
};

// Sends the command followed by CR LF and waits for the answer, at most timeoutMs.
ControlReply exchangeControlCommand(const QString& path, const QString& command,
                                    int timeoutMs = ANSWER_TIMEOUT_MS);

// Sends "alive" as exchangeControlCommand() does, and asks again while the listener ends the
// connection unanswered and its socket still takes connections: a daemon at its limit of
// connections closes new ones unread, and a burst of others passes soon. At most ALIVE_ATTEMPTS
// questions within ALIVE_RETRY_TIME_MS, the pauses between them growing, none after the deadline.
// The reply of the last question that connected: one that finds no listener any more leaves the
// closed one before it.
ControlReply askAlive(const QString& path, const QDeadlineTimer& deadline);

// Sends the command followed by CR LF and tells whether the answer is "true". No socket, no
// answer within the time limit or any other answer give false.
bool sendControlCommand(const QString& path, const QString& command,
                        int timeoutMs = ANSWER_TIMEOUT_MS);

// Waits until the copy that gave the reply has ended: its process is gone (or a zombie), or,
// when the kernel did not name it, its socket file is gone. False when it is still there at the
// deadline.
bool waitForListenerEnd(const ControlReply& reply, const QString& path,
                        const QDeadlineTimer& deadline);

} // namespace qtservice
