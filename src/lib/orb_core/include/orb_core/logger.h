#pragma once

#include <orb_types/time_point.h>

#include <QHostAddress>
#include <QString>
#include <QtGlobal>

#include <chrono>
#include <cstdio>
#include <functional>

namespace orb {

// Type number of a log datagram. Debug messages are never sent.
enum SarnLogType {
    SarnLogTypeInfo = 0,
    SarnLogTypeDebug = 1,
    SarnLogTypeWarning = 2,
    SarnLogTypeError = 3,
};

// Where the local log agent listens for datagrams.
constexpr quint16 SARN_LOG_AGENT_PORT = 53809;

// Every kind of message (its call site) writes at most 10 lines in 10 s, to the streams and the
// agent alike; then one line says how many similar messages were left out. The summary comes with
// the next message once the 10 s have passed, from a check once a second in the thread that
// called initLogger, or from releaseLogger.

// Stores the component name and log directory, installs qtMessageHandler and then points standard
// output and standard error at the log file, so that every line there has its type and time.
void initLogger(const QString& name, const QString& logdir);
// Writes the summaries of messages left out so far and flushes the log streams; they stay open, so
// whatever is written later (a crash report) still reaches the file.
void releaseLogger();

// Until this is called, error and fatal lines are also written to standard error as it was before
// initLogger captured it: a refusal to start is seen where the start was asked for (a terminal,
// or the starter of a daemon copy), not only in the log file.
void endStartupEcho();

// Creates the log directory if needed and redirects the standard streams into it.
void captureStdOutAndStdErr();
// Duplicates standard output and standard error onto "<dir>/<program><suffix>.log", or, failing
// that, reopens them onto separate "_stdout.log" and "_stderr.log" files. True when both streams
// ended up in a file.
bool moveTheSteamsToLogFile(const QString& suffix);

bool isDebugLoggingEnabled();
void setDebugLoggingEnabled(bool enabled);

void qtMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);
// Whether the rate limit left out the last message that this thread logged, so that a caller
// whose lines must not vanish can say later what they would have said.
bool lastMessageWasLeftOut();

// Writes one line in the normal or, with debug logging on, the long format and flushes the stream.
void sendLogToStream(FILE* stream, const char* type_text, const QString& message,
                     const TimePoint& timestamp, const QMessageLogContext& context,
                     const QString& thread_id);

// Sends one "log" element to the local log agent; failures are ignored.
void sendDatagramToSarnLogAgent(int sarn_log_type, const TimePoint& timestamp,
                                const QString& thread_id, const QString& message);

// The steady clock that the rate limit of the log runs on; the system's unless changed.
void setLogSteadyClock(std::function<std::chrono::steady_clock::time_point()> clock);

// Where log datagrams go (an IPv4 address); 127.0.0.1 and SARN_LOG_AGENT_PORT unless changed.
void setSarnLogAgentAddress(const QHostAddress& address, quint16 port);

} // namespace orb
