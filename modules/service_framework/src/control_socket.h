#pragma once

#include <QString>

#include <sys/types.h>

// Where a service's control socket lives and how a client talks to it.
namespace qtservice {

// How long a client waits for the daemon's answer: a hung daemon must not hang "-t", "-p",
// "-r" or "-c" for ever.
constexpr int ANSWER_TIMEOUT_MS = 10000;

// The service name lower-cased, with every character but a-z and 0-9 dropped; names the socket
// and the syslog identity.
QString encodedServiceName(const QString& name);

// The login name of the password-database entry of the user id, empty when there is none.
QString loginName(uid_t uid);

// "/var/tmp/<encoded service name>.<login name>". Slashes are dropped from the login name, so the
// path names one entry of /var/tmp; a name that would still be "." or ".." gives an empty path,
// on which nothing listens or connects.
QString controlSocketPath(const QString& serviceName, const QString& login);
// The same for the login name of the process's real user id.
QString controlSocketPath(const QString& serviceName);

// Sends the command followed by CR LF and tells whether the answer is "true". No socket, no
// answer within the time limit or any other answer give false.
bool sendControlCommand(const QString& path, const QString& command,
                        int timeoutMs = ANSWER_TIMEOUT_MS);

} // namespace qtservice
