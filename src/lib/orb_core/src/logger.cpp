#include <orb_core/logger.h>

#include <orb_core/log_rate_limiter.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>
#include <QXmlStreamWriter>

#include <atomic>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace orb {

namespace {

QString COMPONENT_NAME_FOR_LOGGER;
QString APPLICATION_LOG_DIR;
std::atomic<bool> IS_DEBUG_LOGGING_ENABLED{false};
FILE* STDOUT_FILE_STREAM = nullptr;
FILE* STDERR_FILE_STREAM = nullptr;

std::atomic<quint32> g_agent_ipv4{0x7F000001u}; // 127.0.0.1
std::atomic<quint16> g_agent_port{SARN_LOG_AGENT_PORT};

// Standard error as it was before the capture, while the start lasts. Any thread may log an error
// meanwhile, so the stream is only used and closed under the mutex.
std::mutex g_startup_echo_mutex;
FILE* g_startup_echo = nullptr;

// Set while this thread sends a datagram, so that a message the socket itself logs cannot recurse.
thread_local bool t_sending_datagram = false;
// Whether the rate limit left out this thread's last message.
thread_local bool t_last_left_out = false;

constexpr mode_t LOG_FILE_MODE = 0640;
// How soon a summary of left-out messages is written when nothing else is logged.
constexpr int SUMMARY_CHECK_PERIOD_MS = 1000;

// Never destroyed: threads may still log while the process exits.
LogRateLimiter& rateLimiter()
{
    static LogRateLimiter* const limiter = new LogRateLimiter;
    return *limiter;
}

QString translate(const char* text)
{
    return QCoreApplication::translate("QObject", text);
}

// The last component of the path the program was started with. It becomes part of a file name,
// so anything but a plain name falls back to the application name.
QString programFileName()
{
    static const QRegularExpression plain_name(QStringLiteral("^[A-Za-z0-9._-]+$"));
    QString name;
    if (QCoreApplication::instance())
        name = QFileInfo(QCoreApplication::arguments().value(0)).fileName();
    if (!plain_name.match(name).hasMatch())
        name = QCoreApplication::applicationName();
    if (!plain_name.match(name).hasMatch())
        name = QStringLiteral("orb");
    return name;
}

int openLogFile(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, LOG_FILE_MODE);
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    // Started with a standard descriptor closed, the file would take its number, and closing the
    // file after the duplication would close that standard stream again: the next socket could
    // then receive the log lines. Keep the file above the standard descriptors.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

// Reopens a standard stream onto its own file; the file is created first so that it gets the
// log file mode rather than the stdio default.
FILE* reopenStream(const QString& path, FILE* stream)
{
    const int fd = openLogFile(path);
    if (fd < 0)
        return nullptr;
    ::close(fd);
    return std::freopen(QFile::encodeName(path).constData(), "a", stream);
}

bool needsEscape(uint code_point)
{
    // Format characters (U+202E and the other bidirectional controls, zero-width ones) reorder or
    // hide what a terminal shows as surely as a control character does.
    switch (QChar::category(code_point)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return code_point == '\\' || code_point == '"';
    }
}

// One log line per message: line breaks, quotes, backslashes and every other control or format
// character are written as escapes, so that no text from outside can forge a line, a terminal
// escape or the order in which a line reads.
QString escapeMessage(const QString& message)
{
    const auto codePointAt = [&message](int i) {
        const QChar c = message.at(i);
        if (c.isHighSurrogate() && i + 1 < message.size() && message.at(i + 1).isLowSurrogate())
            return QChar::surrogateToUcs4(c, message.at(i + 1));
        return uint(c.unicode());
    };
    int first = 0;
    while (first < message.size() && !needsEscape(codePointAt(first)))
        first += codePointAt(first) > 0xffff ? 2 : 1;
    if (first >= message.size())
        return message;
    QString escaped = message.left(first);
    escaped.reserve(message.size() + 16);
    for (int i = first; i < message.size();) {
        const uint c = codePointAt(i);
        const int width = c > 0xffff ? 2 : 1;
        switch (c) {
        case '\n':
            escaped += QLatin1String("\\n");
            break;
        case '\t':
            escaped += QLatin1String("\\t");
            break;
        case '\r':
            escaped += QLatin1String("\\r");
            break;
        case '"':
            escaped += QLatin1String("\\\"");
            break;
        case '\\':
            escaped += QLatin1String("\\\\");
            break;
        default:
            if (!needsEscape(c))
                escaped += message.midRef(i, width);
            else if (c < 0x100)
                escaped += QString::asprintf("\\x%02x", c);
            else if (c <= 0xffff)
                escaped += QString::asprintf("\\u%04x", c);
            else
                escaped += QString::asprintf("\\U%08x", c);
        }
        i += width;
    }
    return escaped;
}

void logLine(FILE* stream, const char* type_text, int sarn_log_type, const QString& message,
             const TimePoint& timestamp, const QMessageLogContext& context,
             const QString& thread_id)
{
    if (!t_sending_datagram) {
        t_sending_datagram = true;
        sendDatagramToSarnLogAgent(sarn_log_type, timestamp, thread_id, message);
        t_sending_datagram = false;
    }
    sendLogToStream(stream, type_text, message, timestamp, context, thread_id);
}

bool sameFile(int first, int second)
{
    struct stat a;
    struct stat b;
    return ::fstat(first, &a) == 0 && ::fstat(second, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// Keeps the descriptor for the echo when the capture moved standard error away from it.
void keepStartupEcho(int original)
{
    if (original < 0)
        return;
    FILE* stream = sameFile(original, STDERR_FILENO) ? nullptr : ::fdopen(original, "w");
    if (!stream) {
        ::close(original);
        return;
    }
    std::lock_guard<std::mutex> lock(g_startup_echo_mutex);
    g_startup_echo = stream;
}

void echoAtStartup(const char* type_text, const QString& message, const TimePoint& timestamp,
                   const QMessageLogContext& context, const QString& thread_id)
{
    std::lock_guard<std::mutex> lock(g_startup_echo_mutex);
    if (g_startup_echo)
        sendLogToStream(g_startup_echo, type_text, message, timestamp, context, thread_id);
}

// Writes a message that has passed the rate limit to its stream and, from info up, to the agent.
void writeMessage(QtMsgType type, const QMessageLogContext& context, const QString& message,
                  const TimePoint& timestamp, const QString& thread_id)
{
    const QString escaped = escapeMessage(message);
    switch (type) {
    case QtDebugMsg:
        if (isDebugLoggingEnabled())
            sendLogToStream(stdout, "Debug", escaped, timestamp, context, thread_id);
        break;
    case QtInfoMsg:
        logLine(stdout, "Info", SarnLogTypeInfo, escaped, timestamp, context, thread_id);
        break;
    case QtWarningMsg:
        logLine(stderr, "Warn.", SarnLogTypeWarning, escaped, timestamp, context, thread_id);
        break;
    case QtCriticalMsg:
        logLine(stderr, "Error", SarnLogTypeError, escaped, timestamp, context, thread_id);
        echoAtStartup("Error", escaped, timestamp, context, thread_id);
        break;
    case QtFatalMsg:
        logLine(stderr, "Fatal", SarnLogTypeError, escaped, timestamp, context, thread_id);
        echoAtStartup("Fatal", escaped, timestamp, context, thread_id);
        break;
    }
}

// Each summary is written like a message of its kind, with the call site of the messages it counts.
void writeSummaries(const QVector<LogRateLimiter::Summary>& summaries, const TimePoint& timestamp,
                    const QString& thread_id)
{
    for (const LogRateLimiter::Summary& summary : summaries) {
        const QMessageLogContext context(
            summary.file.isEmpty() ? nullptr : summary.file.constData(), summary.line,
            summary.function.isEmpty() ? nullptr : summary.function.constData(),
            summary.category.constData());
        writeMessage(summary.type, context, summary.text, timestamp, thread_id);
    }
}

// Writes the summaries of windows that have run out, or of every window.
void writeSummariesNow(bool all)
{
    QVector<LogRateLimiter::Summary> summaries;
    if (all)
        rateLimiter().flush(&summaries);
    else
        rateLimiter().expire(&summaries);
    if (!summaries.isEmpty())
        writeSummaries(summaries, TimePoint::currentTime(), QThread::currentThread()->objectName());
}

} // namespace

void initLogger(const QString& name, const QString& logdir)
{
    COMPONENT_NAME_FOR_LOGGER = name;
    APPLICATION_LOG_DIR = logdir;
    // The handler first: what the capture says is the log file's first line, and Qt's own output
    // would write it without type and time.
    qInstallMessageHandler(qtMessageHandler);
    captureStdOutAndStdErr();

    // A call site that falls silent after a flood still gets its summary written.
    static QPointer<QTimer> summary_timer;
    QCoreApplication* const app = QCoreApplication::instance();
    if (!summary_timer && app && app->thread() == QThread::currentThread()) {
        summary_timer = new QTimer(app);
        summary_timer->setTimerType(Qt::CoarseTimer);
        QObject::connect(summary_timer, &QTimer::timeout, [] { writeSummariesNow(false); });
        summary_timer->start(SUMMARY_CHECK_PERIOD_MS);
    }
}

void releaseLogger()
{
    writeSummariesNow(true);
    endStartupEcho();
    // Only flushed: the handles are the standard streams themselves, and a crash report written
    // after this must still reach standard error.
    if (STDOUT_FILE_STREAM)
        std::fflush(STDOUT_FILE_STREAM);
    if (STDERR_FILE_STREAM)
        std::fflush(STDERR_FILE_STREAM);
    std::fflush(stdout);
    std::fflush(stderr);
}

void captureStdOutAndStdErr()
{
    if (APPLICATION_LOG_DIR.isEmpty() || !QDir().mkpath(APPLICATION_LOG_DIR)) {
        qWarning().noquote()
            << translate("Could not create directory %1 for logs").arg(APPLICATION_LOG_DIR);
        return;
    }
    const int original = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    moveTheSteamsToLogFile(QString());
    keepStartupEcho(original);
}

void endStartupEcho()
{
    std::lock_guard<std::mutex> lock(g_startup_echo_mutex);
    if (g_startup_echo)
        std::fclose(g_startup_echo);
    g_startup_echo = nullptr;
}

bool moveTheSteamsToLogFile(const QString& suffix)
{
    const QString base =
        QStringLiteral("%1/%2%3").arg(APPLICATION_LOG_DIR, programFileName(), suffix);
    const QString combined_name = base + QLatin1String(".log");
    const QString stdout_name = base + QLatin1String("_stdout.log");
    const QString stderr_name = base + QLatin1String("_stderr.log");
    const QByteArray time_text = TimePoint::currentTime().toString().toUtf8();

    const int fd = openLogFile(combined_name);
    FILE* combined = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
    if (!combined) {
        if (fd >= 0)
            ::close(fd);
        qWarning().noquote() << translate("Could not open ('a' mode) file %1 for duplicating "
                                          "stdout and stderr to it.")
                                    .arg(combined_name);
        return false;
    }

    std::fflush(combined);
    std::fflush(stdout);
    std::fflush(stderr);
    const bool stdout_duplicated = ::dup2(::fileno(combined), STDOUT_FILENO) >= 0;
    const bool stderr_duplicated = ::dup2(::fileno(combined), STDERR_FILENO) >= 0;
    if (stdout_duplicated && stderr_duplicated) {
        std::fclose(combined);
        qDebug() << "STDOUT and STDERR has been successfully duplicated to " << combined_name;
        std::fflush(stdout);
        std::fflush(stderr);
        return true;
    }

    // The combined file stays open for notes on what could not be redirected.
    bool note_written = false;
    STDOUT_FILE_STREAM = reopenStream(stdout_name, stdout);
    if (STDOUT_FILE_STREAM) {
        qDebug() << "STDOUT has been successfully redirected to " << stdout_name;
    } else {
        const QString warning =
            translate("Could not redirect stdout to file '%1'.").arg(stdout_name);
        qWarning().noquote() << warning;
        std::fprintf(combined, "[Warn. %s] %s\n", time_text.constData(),
                     warning.toUtf8().constData());
        note_written = true;
    }
    STDERR_FILE_STREAM = reopenStream(stderr_name, stderr);
    if (STDERR_FILE_STREAM) {
        qDebug() << "STDERR has been successfully redirected to " << stderr_name;
    } else {
        const QString warning =
            translate("Could not redirect stderr to file '%1'.").arg(stderr_name);
        qWarning().noquote() << warning;
        std::fprintf(combined, "[Warn. %s] %s\n", time_text.constData(),
                     warning.toUtf8().constData());
        note_written = true;
    }
    if (note_written)
        std::fflush(combined);
    std::fclose(combined);
    std::fflush(stdout);
    std::fflush(stderr);
    return STDOUT_FILE_STREAM && STDERR_FILE_STREAM;
}

bool isDebugLoggingEnabled()
{
    return IS_DEBUG_LOGGING_ENABLED.load(std::memory_order_relaxed);
}

void setDebugLoggingEnabled(bool enabled)
{
    IS_DEBUG_LOGGING_ENABLED.store(enabled, std::memory_order_relaxed);
}

void qtMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    const TimePoint timestamp = TimePoint::currentTime();
    const QString thread_id = QThread::currentThread()->objectName();
    t_last_left_out = false;

    // Dropped debug messages do not count against their kind's share of lines.
    if (type == QtDebugMsg && !message.isEmpty() && !isDebugLoggingEnabled())
        return;
    // A fatal message is the last one: it is always written.
    if (type != QtFatalMsg) {
        QVector<LogRateLimiter::Summary> summaries;
        const bool admitted = rateLimiter().admit(type, context, message, &summaries);
        writeSummaries(summaries, timestamp, thread_id);
        if (!admitted) {
            t_last_left_out = true;
            return;
        }
    }

    if (message.isEmpty()) {
        sendLogToStream(stderr, "Warning",
                        QStringLiteral("qtMessageHandler() has caught an empty message"), timestamp,
                        context, thread_id);
        return;
    }
    writeMessage(type, context, message, timestamp, thread_id);
}

bool lastMessageWasLeftOut()
{
    return t_last_left_out;
}

void sendLogToStream(FILE* stream, const char* type_text, const QString& message,
                     const TimePoint& timestamp, const QMessageLogContext& context,
                     const QString& thread_id)
{
    if (!stream)
        return;
    const QByteArray time_text = timestamp.toString().toUtf8();
    const QByteArray message_text = message.toUtf8();
    const char* type = type_text ? type_text : "";
    if (isDebugLoggingEnabled()) {
        std::fprintf(stream, "[%s %s] %s (th: %s; fn: %s; file: %s:%d)\n", type,
                     time_text.constData(), message_text.constData(),
                     thread_id.toUtf8().constData(), context.function ? context.function : "",
                     context.file ? context.file : "", context.line);
    } else {
        std::fprintf(stream, "[%s %s] %s\n", type, time_text.constData(), message_text.constData());
    }
    std::fflush(stream);
}

void sendDatagramToSarnLogAgent(int sarn_log_type, const TimePoint& timestamp,
                                const QString& thread_id, const QString& message)
{
    QByteArray buffer;
    QXmlStreamWriter writer(&buffer);
    writer.setCodec("UTF-8");
    writer.writeEmptyElement(QStringLiteral("log"));
    writer.writeAttribute(QStringLiteral("app_path"), QCoreApplication::instance()
                                                          ? QCoreApplication::applicationFilePath()
                                                          : QString());
    writer.writeAttribute(QStringLiteral("app_pid"),
                          QString::number(QCoreApplication::applicationPid()));
    writer.writeAttribute(QStringLiteral("thread_id"), thread_id);
    writer.writeAttribute(QStringLiteral("module_name"), COMPONENT_NAME_FOR_LOGGER);
    writer.writeAttribute(QStringLiteral("time"),
                          timestamp.toQDateTime().toString(QStringLiteral("ddMMyyyyhhmmsszzz")));
    writer.writeAttribute(QStringLiteral("type"), QString::number(sarn_log_type));
    writer.writeAttribute(QStringLiteral("message"), message);
    writer.writeEndDocument();

    QUdpSocket socket;
    socket.writeDatagram(buffer, QHostAddress(g_agent_ipv4.load()), g_agent_port.load());
}

void setLogSteadyClock(std::function<std::chrono::steady_clock::time_point()> clock)
{
    rateLimiter().setClock(std::move(clock));
}

void setSarnLogAgentAddress(const QHostAddress& address, quint16 port)
{
    g_agent_ipv4.store(address.toIPv4Address());
    g_agent_port.store(port);
}

} // namespace orb
