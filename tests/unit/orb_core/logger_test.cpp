/*
 * Tests the logger by watching what actually leaves a process: the lines on standard output and
 * error, the log file that initLogger sends both streams into, and the XML datagrams sent over UDP
 * to the log agent. The message handler and the stream capture change the whole process, so each
 * such test starts this same program again with a scenario named in the environment. A global test
 * environment catches that before any test runs, plays the scenario and exits. runChild binds a
 * local UDP socket as the agent, passes on its port and a log folder, waits for the child, and
 * returns the child's streams from BEGIN_MARK on together with the parsed datagrams. The
 * LoggerOutput tests at the end call the formatting and sending functions directly in the test
 * process.
 */
#include <orb_core/logger.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>
#include <QXmlStreamReader>

#include <chrono>
#include <cstdio>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// Lets gtest print QString and QByteArray values as quoted text in its failure messages.
void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

void PrintTo(const QByteArray& bytes, std::ostream* os)
{
    *os << '"' << bytes.toStdString() << '"';
}

using namespace std::chrono_literals;

namespace {

// The message handler and the stream capture act on the whole process, so they run in a child:
// this test program started again with a scenario named in the environment.
constexpr char SCENARIO_VARIABLE[] = "ORB_LOGGER_TEST_SCENARIO";
// Port of the UDP socket that runChild binds on localhost; the child points the agent address at
// it.
constexpr char AGENT_PORT_VARIABLE[] = "ORB_LOGGER_TEST_AGENT_PORT";
// Folder for initLogger; runChild sets it to an empty value when a test gives none.
constexpr char LOG_DIR_VARIABLE[] = "ORB_LOGGER_TEST_DIR";
// Written by the child to both streams before its scenario, so that the test sees only what the
// scenario wrote and not the test framework's own lines.
constexpr char BEGIN_MARK[] = "@@scenario begins\n";

[[noreturn]] void runScenario(const QByteArray& scenario)
{
    // main is the thread name the tests expect in datagrams and in the th: part of debug lines.
    QThread::currentThread()->setObjectName(QStringLiteral("main"));
    // Every scenario sends to the parent's socket; qEnvironmentVariableIntValue gives 0 when the
    // variable is missing.
    orb::setSarnLogAgentAddress(
        QHostAddress::LocalHost,
        static_cast<quint16>(qEnvironmentVariableIntValue(AGENT_PORT_VARIABLE)));
    // The mark is flushed at once so it comes before anything the scenario writes, even when
    // stdout is fully buffered.
    std::fputs(BEGIN_MARK, stdout);
    std::fputs(BEGIN_MARK, stderr);
    std::fflush(stdout);
    std::fflush(stderr);

    if (scenario == "levels") {
        // The handler is installed alone, without initLogger, so lines stay on the two streams and
        // module_name stays empty.
        qInstallMessageHandler(orb::qtMessageHandler);
        // The parent checks that this text is absent: debug output stays off until
        // setDebugLoggingEnabled(true).
        qDebug("dropped while debug logging is off");
        qInfo("info text");
        qWarning("warning text");
        qCritical("critical text");
        orb::setDebugLoggingEnabled(true);
        qDebug("debug text");
        orb::setDebugLoggingEnabled(false);
    } else if (scenario == "fatal") {
        // qFatal ends the process abnormally, and the parent expects CrashExit; with the core
        // limit at zero that leaves no core file behind.
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        qInstallMessageHandler(orb::qtMessageHandler);
        qFatal("fatal text");
    } else if (scenario == "escaping") {
        qInstallMessageHandler(orb::qtMessageHandler);
        // One message holding quotes, a newline, a tab, a literal backslash-n, an ESC colour
        // sequence, a carriage return, U+2028 and an Omega.
        qWarning("%s", "say \"hi\"\nnext\tcol \\n \x1b[31mred\r\xe2\x80\xa8 \xce\xa9");
    } else if (scenario == "format-escaping") {
        qInstallMessageHandler(orb::qtMessageHandler);
        // A server name as a peer may send it: a right-to-left override with its pop, an isolate,
        // a zero-width space, a soft hyphen, a byte order mark and a tag character (U+E0041, two
        // UTF-16 units), around an emoji that stays as it is.
        qWarning("%s", "server \xe2\x80\xae"
                       "exe.txt\xe2\x80\xac \xe2\x81\xa6x\xe2\x80\x8b"
                       "y\xc2\xad\xef\xbb\xbf\xf3\xa0\x81\x81\xf0\x9f\x98\x80");
    } else if (scenario == "empty") {
        qInstallMessageHandler(orb::qtMessageHandler);
        // An empty text at each of the four levels, with debug logging off.
        qDebug("%s", "");
        qInfo("%s", "");
        qWarning("%s", "");
        qCritical("%s", "");
    } else if (scenario == "rate-limit") {
        // Made static so the captureless lambda can read it; the clock is replaced before the
        // handler goes in.
        static std::chrono::steady_clock::time_point now{1000s};
        orb::setLogSteadyClock([] { return now; });
        qInstallMessageHandler(orb::qtMessageHandler);
        // 25 floods from one call site: ten are written and 15 held back.
        for (int i = 0; i < 25; ++i)
            qWarning("flood %d", i);
        // Another call site and so another kind; it is written although the flood's window still
        // runs.
        qInfo("other kind");
        now += 10s;
        // Ten seconds later this message closes the flood's window, so the flood's summary is
        // written just before it.
        qInfo("after the window");
        orb::setDebugLoggingEnabled(true);
        // 12 debug lines from one site: ten are written and two counted.
        for (int i = 0; i < 12; ++i)
            qDebug("debug flood %d", i);
        // Written at once, although the window still runs.
        orb::releaseLogger();
        orb::setDebugLoggingEnabled(false);
    } else if (scenario == "rate-limit-quiet") {
        static std::chrono::steady_clock::time_point now{1000s};
        orb::setLogSteadyClock([] { return now; });
        const QString log_dir = qEnvironmentVariable(LOG_DIR_VARIABLE);
        // initLogger moves both streams into a file under log_dir, so the parent reads that file
        // rather than the child's pipes.
        orb::initLogger(QStringLiteral("ORB Service"), log_dir);
        for (int i = 0; i < 12; ++i)
            qWarning("flood %d", i);
        // Nothing is logged after the window: the periodic check writes the summary.
        now += 10s;
        // The same file name the parent computes: the program's file name followed by .log.
        const QString log_path = QDir(log_dir).filePath(
            QFileInfo(QCoreApplication::applicationFilePath()).fileName() + ".log");
        // Polls the file for the summary for at most 10 s, turning this thread's event loop for up
        // to 100 ms between reads so that queued work can run.
        QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired()) {
            QFile file(log_path);
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains("left out"))
                break;
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        }
    } else if (scenario.startsWith("capture")) {
        // Leaves descriptor 1 free before initLogger opens anything.
        if (scenario == "capture-closed-stdout")
            ::close(STDOUT_FILENO);
        // As "--debug" does before the logger starts.
        orb::setDebugLoggingEnabled(scenario == "capture-debug");
        // The name the log file falls back to when the program's own file name cannot be used.
        QCoreApplication::setApplicationName(QStringLiteral("ORB"));
        orb::initLogger(QStringLiteral("ORB Service"), qEnvironmentVariable(LOG_DIR_VARIABLE));
        std::printf("plain stdout\n");
        // Standard output into a file is fully buffered; flushed, the lines keep their order.
        std::fflush(stdout);
        std::fprintf(stderr, "plain stderr\n");
        // Both messages go through the handler that initLogger installed, and both reach the
        // agent: two datagrams in all.
        qInfo("info text");
        qWarning("warning text");
        orb::releaseLogger();
        // Written after releaseLogger, yet the parent expects it in the log file, so releasing
        // leaves the streams where the capture put them.
        std::fprintf(stderr, "after release\n");
    } else if (scenario == "startup-echo") {
        orb::initLogger(QStringLiteral("ORB Service"), qEnvironmentVariable(LOG_DIR_VARIABLE));
        qWarning("warning at start");
        // The parent expects only this refusal, made before endStartupEcho, to reach the standard
        // error the process started with as well; the earlier warning and the later error do not.
        qCritical("refusal at start");
        orb::endStartupEcho();
        qCritical("error once started");
    }
    // _exit skips stdio flushing, static destructors and the rest of the test run, so both streams
    // are flushed by hand first and the child runs no test.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
}

class ChildScenarioEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // Empty in a normal run, so the tests go on as usual; it is set only in a child started by
        // runChild.
        const QByteArray scenario = qgetenv(SCENARIO_VARIABLE);
        if (!scenario.isEmpty())
            runScenario(scenario);
    }
};

// Registered during static initialisation, so gtest calls SetUp before the first test; the pointer
// exists only to force that registration.
[[maybe_unused]] ::testing::Environment* const g_child_environment =
    ::testing::AddGlobalTestEnvironment(new ChildScenarioEnvironment);

// One parsed output line; type stays empty when the line lacks the bracketed type and time.
struct LogLine
{
    QString type;
    QString message;
};

// "[<type> <yyyy-MM-dd hh:mm:ss.nnnnnnnnn>] <message>"; anything else is kept whole as the message.
QList<LogLine> parseLines(const QByteArray& text)
{
    // Nine fractional digits, so times must be printed to the nanosecond.
    static const QRegularExpression line_pattern(
        QStringLiteral("^\\[(\\S+) \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{9}\\] (.*)$"));
    QList<LogLine> lines;
    for (const QString& line : QString::fromUtf8(text).split(QLatin1Char('\n'))) {
        // Skips the empty piece after the final newline, and any blank line.
        if (line.isEmpty())
            continue;
        const QRegularExpressionMatch match = line_pattern.match(line);
        if (match.hasMatch())
            lines.append({match.captured(1), match.captured(2)});
        else
            lines.append({QString(), line});
    }
    return lines;
}

struct Datagram
{
    QByteArray raw;
    QStringList names;
    QMap<QString, QString> values;
};

// Reads the top-level element only, and a root other than log leaves both fields empty. names
// keeps the attributes in written order for the order check; values serves lookups by name.
Datagram parseDatagram(const QByteArray& raw)
{
    Datagram datagram{raw, {}, {}};
    QXmlStreamReader reader(raw);
    while (reader.readNextStartElement()) {
        if (reader.name() != QLatin1String("log"))
            break;
        for (const QXmlStreamAttribute& attribute : reader.attributes()) {
            datagram.names.append(attribute.name().toString());
            datagram.values.insert(attribute.name().toString(), attribute.value().toString());
        }
        reader.skipCurrentElement();
    }
    return datagram;
}

// The attribute order every datagram must use.
const QStringList DATAGRAM_ATTRIBUTES{"app_path", "app_pid", "thread_id", "module_name",
                                      "time",     "type",    "message"};

struct ChildResult
{
    QProcess::ExitStatus exit_status = QProcess::NormalExit;
    qint64 pid = 0;
    QByteArray out;
    QByteArray err;
    QList<Datagram> datagrams;
};

// The text after the first BEGIN_MARK, or the whole text when there is no mark; sizeof counts the
// terminating NUL, hence the -1.
QByteArray afterMark(const QByteArray& text)
{
    const int at = text.indexOf(BEGIN_MARK);
    return at < 0 ? text : text.mid(at + int(sizeof(BEGIN_MARK)) - 1);
}

// program lets a test start this binary through another path, which changes the file name the
// logger sees.
ChildResult runChild(const QString& scenario, const QString& log_dir = QString(),
                     const QString& program = QCoreApplication::applicationFilePath())
{
    // Bound to port 0 before the child starts, so the system picks a free port that can go into
    // the child's environment.
    QUdpSocket agent;
    EXPECT_TRUE(agent.bind(QHostAddress(QHostAddress::LocalHost), 0));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(SCENARIO_VARIABLE, scenario);
    environment.insert(AGENT_PORT_VARIABLE, QString::number(agent.localPort()));
    environment.insert(LOG_DIR_VARIABLE, log_dir);
    QProcess child;
    child.setProcessEnvironment(environment);
    child.start(program, QStringList{});
    ChildResult result;
    // EXPECT rather than ASSERT, because gtest's ASSERT works only in functions returning void;
    // after a failure the caller still gets what was collected.
    EXPECT_TRUE(child.waitForStarted(10000));
    result.pid = child.processId();
    // Streams and datagrams are read only after the child has exited, so the pipes hold all the
    // child wrote.
    EXPECT_TRUE(child.waitForFinished(30000));
    result.exit_status = child.exitStatus();
    result.out = afterMark(child.readAllStandardOutput());
    result.err = afterMark(child.readAllStandardError());
    // Takes the datagrams already waiting in the socket's queue, in arrival order.
    while (agent.hasPendingDatagrams())
        result.datagrams.append(parseDatagram(agent.receiveDatagram().data()));
    return result;
}

TEST(LoggerHandler, RoutesEachLevelToItsStreamTypeWordAndDatagramType)
{
    const ChildResult child = runChild(QStringLiteral("levels"));
    ASSERT_EQ(child.exit_status, QProcess::NormalExit) << child.err.toStdString();

    const QList<LogLine> out = parseLines(child.out);
    const QList<LogLine> err = parseLines(child.err);
    ASSERT_EQ(out.size(), 2) << child.out.toStdString();
    ASSERT_EQ(err.size(), 2) << child.err.toStdString();
    ASSERT_EQ(child.datagrams.size(), 3);

    // Rows follow output order within each stream. Datagrams come as info, warning, critical, the
    // order of the rows that have a datagram type.
    const struct
    {
        LogLine line;
        const char* message;
        const char* type_word;
        std::optional<int> datagram_type;
    } cases[] = {
        {out.at(0), "info text", "Info", orb::SarnLogTypeInfo},
        {err.at(0), "warning text", "Warn.", orb::SarnLogTypeWarning},
        {err.at(1), "critical text", "Error", orb::SarnLogTypeError},
        {out.at(1), "debug text", "Debug", std::nullopt},
    };
    // Advances only on rows that send a datagram, since debug lines send none.
    int datagram_index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.line.type, QString(c.type_word));
        if (!c.datagram_type) {
            // Debug lines carry the long format and never go to the agent.
            EXPECT_TRUE(c.line.message.startsWith(QString(c.message) + " (th: main; fn: "));
            EXPECT_TRUE(QRegularExpression("; file: \\S*logger_test\\.cpp:\\d+\\)$")
                            .match(c.line.message)
                            .hasMatch())
                << c.line.message.toStdString();
            continue;
        }
        EXPECT_EQ(c.line.message, QString(c.message));
        const Datagram& datagram = child.datagrams.at(datagram_index++);
        EXPECT_EQ(datagram.names, DATAGRAM_ATTRIBUTES) << datagram.raw.toStdString();
        EXPECT_EQ(datagram.values.value("type"), QString::number(*c.datagram_type));
        EXPECT_EQ(datagram.values.value("message"), QString(c.message));
        EXPECT_EQ(datagram.values.value("thread_id"), QString("main"));
        EXPECT_EQ(datagram.values.value("app_pid"), QString::number(child.pid));
        EXPECT_EQ(datagram.values.value("app_path"), QCoreApplication::applicationFilePath());
        // Empty because this scenario never calls initLogger, which is what gives the module name.
        EXPECT_EQ(datagram.values.value("module_name"), QString());
        // Seventeen digits: day, month, year, hours, minutes, seconds and milliseconds, as the
        // fixed-time datagram test below shows.
        EXPECT_TRUE(
            QRegularExpression("^\\d{17}$").match(datagram.values.value("time")).hasMatch());
    }
    EXPECT_FALSE(child.out.contains("dropped"));
}

TEST(LoggerHandler, FatalMessageIsWrittenAndSentAsAnErrorBeforeTheProcessEnds)
{
    const ChildResult child = runChild(QStringLiteral("fatal"));
    // The process ends abnormally, yet the Fatal line and its datagram must already have gone out.
    EXPECT_EQ(child.exit_status, QProcess::CrashExit);
    const QList<LogLine> err = parseLines(child.err);
    ASSERT_GE(err.size(), 1) << child.err.toStdString();
    EXPECT_EQ(err.at(0).type, QString("Fatal"));
    EXPECT_EQ(err.at(0).message, QString("fatal text"));
    ASSERT_EQ(child.datagrams.size(), 1);
    EXPECT_EQ(child.datagrams.at(0).values.value("type"), QString("3"));
}

TEST(LoggerHandler, EscapesFormatCharactersThatWouldReorderOrHideTheLine)
{
    const ChildResult child = runChild(QStringLiteral("format-escaping"));
    ASSERT_EQ(child.exit_status, QProcess::NormalExit);

    const QString escaped = QString::fromUtf8(
        "server \\u202eexe.txt\\u202c \\u2066x\\u200by\\xad\\ufeff\\U000e0041\xf0\x9f\x98\x80");
    const QList<LogLine> err = parseLines(child.err);
    ASSERT_EQ(err.size(), 1) << child.err.toStdString();
    EXPECT_EQ(err.at(0).message, escaped);
    // The raw override must not reach the stream in any form.
    EXPECT_FALSE(child.err.contains("\xe2\x80\xae"));
    ASSERT_EQ(child.datagrams.size(), 1);
    EXPECT_EQ(child.datagrams.at(0).values.value("message"), escaped);
}

TEST(LoggerHandler, EscapesEverythingThatCouldForgeALineOrATerminalEscape)
{
    const ChildResult child = runChild(QStringLiteral("escaping"));
    ASSERT_EQ(child.exit_status, QProcess::NormalExit);

    // Each of these characters takes a backslash form: quote, newline, tab, backslash, ESC as
    // \x1b, carriage return and U+2028. Omega stays as it is.
    const QString escaped =
        QString::fromUtf8("say \\\"hi\\\"\\nnext\\tcol \\\\n \\x1b[31mred\\r\\u2028 \xce\xa9");
    const QList<LogLine> err = parseLines(child.err);
    ASSERT_EQ(err.size(), 1) << child.err.toStdString();
    EXPECT_EQ(err.at(0).type, QString("Warn."));
    EXPECT_EQ(err.at(0).message, escaped);
    EXPECT_FALSE(child.err.contains('\x1b'));
    EXPECT_FALSE(child.err.contains('\r'));
    EXPECT_FALSE(child.err.contains('\t'));
    EXPECT_TRUE(child.err.contains("\xce\xa9")) << "written as UTF-8";

    ASSERT_EQ(child.datagrams.size(), 1);
    EXPECT_EQ(child.datagrams.at(0).values.value("message"), escaped);
    // In the XML the backslash stays and the quote itself becomes &quot;.
    EXPECT_TRUE(child.datagrams.at(0).raw.contains("message=\"say \\&quot;hi\\&quot;\\nnext"))
        << child.datagrams.at(0).raw.toStdString();
}

TEST(LoggerHandler, RepeatsOfOneCallSiteAreCutToTenLinesAndASummaryEverywhere)
{
    const ChildResult child = runChild(QStringLiteral("rate-limit"));
    ASSERT_EQ(child.exit_status, QProcess::NormalExit) << child.err.toStdString();
    // A summary that names the file and line of the call site; group 1 captures the count.
    const QRegularExpression summary_pattern(
        "^(\\d+) similar messages of \\S*logger_test\\.cpp:\\d+ were left out\\.");

    const QList<LogLine> err = parseLines(child.err);
    // Ten floods and one summary of 15.
    ASSERT_EQ(err.size(), 11) << child.err.toStdString();
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(err.at(i).message, QString("flood %1").arg(i));
    EXPECT_EQ(err.at(10).type, QString("Warn."));
    EXPECT_EQ(summary_pattern.match(err.at(10).message).captured(1), QString("15"))
        << err.at(10).message.toStdString();

    // Debug lines obey it too; the summary keeps the call site of the messages it counts.
    const QList<LogLine> out = parseLines(child.out);
    // Two info lines, ten debug floods, and a summary of 2 written by releaseLogger.
    ASSERT_EQ(out.size(), 13) << child.out.toStdString();
    EXPECT_EQ(out.at(0).message, QString("other kind"));
    EXPECT_EQ(out.at(1).message, QString("after the window"));
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(out.at(2 + i).message.startsWith(QString("debug flood %1 (th: main").arg(i)));
    EXPECT_EQ(out.at(12).type, QString("Debug"));
    const QRegularExpressionMatch debug_summary = summary_pattern.match(out.at(12).message);
    EXPECT_EQ(debug_summary.captured(1), QString("2")) << out.at(12).message.toStdString();
    EXPECT_TRUE(QRegularExpression("; file: \\S*logger_test\\.cpp:\\d+\\)$")
                    .match(out.at(12).message)
                    .hasMatch());

    // The agent gets what the streams get, in the same order; never the debug lines.
    QStringList sent;
    for (const Datagram& datagram : child.datagrams)
        sent << datagram.values.value("message");
    // Ten floods, other kind, the summary and after the window make thirteen.
    ASSERT_EQ(sent.size(), 13) << sent.join('|').toStdString();
    EXPECT_EQ(sent.at(9), QString("flood 9"));
    EXPECT_EQ(sent.at(10), QString("other kind"));
    EXPECT_EQ(sent.at(11), err.at(10).message);
    // The summary is sent with type 2, the value SarnLogTypeWarning gives in the fixed datagram
    // test below.
    EXPECT_EQ(child.datagrams.at(11).values.value("type"), QString("2"));
    // It comes after the summary, because the message that closed the window is sent after it.
    EXPECT_EQ(sent.at(12), QString("after the window"));
}

TEST(LoggerHandler, SummaryOfACallSiteThatFellSilentIsWrittenAllTheSame)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const ChildResult child = runChild(QStringLiteral("rate-limit-quiet"), temp.path());
    ASSERT_EQ(child.exit_status, QProcess::NormalExit);
    const QString log_path =
        temp.filePath(QFileInfo(QCoreApplication::applicationFilePath()).fileName() + ".log");
    QFile file(log_path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<LogLine> lines = parseLines(file.readAll());
    // Ten floods and the summary (the capture's own line is a debug line, dropped).
    ASSERT_EQ(lines.size(), 11);
    EXPECT_EQ(lines.at(9).message, QString("flood 9"));
    EXPECT_TRUE(lines.at(10).message.startsWith("2 similar messages of "))
        << lines.at(10).message.toStdString();
    // The ten floods and the summary reach the agent as well.
    EXPECT_EQ(child.datagrams.size(), 11);
}

TEST(LoggerHandler, EmptyMessageAtAnyLevelGivesOneWarningLineAndNoDatagram)
{
    const ChildResult child = runChild(QStringLiteral("empty"));
    ASSERT_EQ(child.exit_status, QProcess::NormalExit);
    // Even the empty debug and info messages end up on standard error, as the replacement warning.
    EXPECT_TRUE(child.out.isEmpty()) << child.out.toStdString();
    const QList<LogLine> err = parseLines(child.err);
    ASSERT_EQ(err.size(), 4) << child.err.toStdString();
    for (const LogLine& line : err) {
        // The type word here is Warning, not the Warn. that ordinary warnings carry.
        EXPECT_EQ(line.type, QString("Warning"));
        EXPECT_EQ(line.message, QString("qtMessageHandler() has caught an empty message"));
    }
    EXPECT_TRUE(child.datagrams.isEmpty());
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // Empty when the file cannot be opened, as when no log file was made.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(LoggerCapture, BothStreamsLandInOneFileNamedAfterTheProgram)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    // A link whose name has a blank in it: started through the link, the program's file name
    // cannot be used for the log file.
    const QString bad_name_link = temp.filePath("bad name");
    ASSERT_TRUE(QFile::link(QCoreApplication::applicationFilePath(), bad_name_link));

    const struct
    {
        const char* name;
        QString program;
        QString log_file;
        QString scenario;
    } cases[] = {
        {"program file name", QCoreApplication::applicationFilePath(),
         QFileInfo(QCoreApplication::applicationFilePath()).fileName() + ".log", "capture"},
        // Not usable as part of a file name: the application name takes its place.
        {"program name with a blank", bad_name_link, "ORB.log", "capture"},
        // The log file must not take the free standard descriptor's number and close it again.
        {"standard output closed at start", QCoreApplication::applicationFilePath(),
         QFileInfo(QCoreApplication::applicationFilePath()).fileName() + ".log",
         "capture-closed-stdout"},
        // The capture's own line is a debug line like any other, with its type and time.
        {"debug logging on", QCoreApplication::applicationFilePath(),
         QFileInfo(QCoreApplication::applicationFilePath()).fileName() + ".log", "capture-debug"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder two levels deep that does not exist yet, so initLogger
        // must make the whole path; &c - cases is the row index.
        const QString log_dir = temp.filePath(QString("logs-%1/nested").arg(&c - cases));
        const ChildResult child = runChild(c.scenario, log_dir, c.program);
        ASSERT_EQ(child.exit_status, QProcess::NormalExit);
        // With both streams in the file, nothing reaches the child's pipes after the mark.
        EXPECT_TRUE(child.out.isEmpty()) << child.out.toStdString();
        EXPECT_TRUE(child.err.isEmpty()) << child.err.toStdString();
        // Exactly one file, named after the program or, failing that, after the application name.
        EXPECT_EQ(QDir(log_dir).entryList(QDir::Files), QStringList{c.log_file});

        const QString log_path = log_dir + "/" + c.log_file;
        QList<LogLine> lines = parseLines(readFile(log_path));
        const bool debug = c.scenario == "capture-debug";
        // The five lines are plain stdout, plain stderr, info, warning and after release; the
        // debug case adds the capture's own line first.
        ASSERT_EQ(lines.size(), debug ? 6 : 5) << readFile(log_path).toStdString();
        if (debug) {
            EXPECT_EQ(lines.at(0).type, QString("Debug"));
            // The expected text keeps its two spaces before the escaped quote and path.
            EXPECT_TRUE(lines.at(0).message.startsWith(
                "STDOUT and STDERR has been successfully duplicated to  \\\"" + log_path +
                "\\\" (th: main; fn: "))
                << lines.at(0).message.toStdString();
            lines.removeFirst();
        }
        // What the program writes itself is its own affair; what it logs has type and time.
        EXPECT_EQ(lines.at(0).message, QString("plain stdout"));
        EXPECT_EQ(lines.at(1).message, QString("plain stderr"));
        EXPECT_EQ(lines.at(2).type, QString("Info"));
        EXPECT_TRUE(lines.at(2).message.startsWith("info text"));
        EXPECT_EQ(lines.at(3).type, QString("Warn."));
        EXPECT_TRUE(lines.at(3).message.startsWith("warning text"));
        EXPECT_EQ(lines.at(4).message, QString("after release"));

        struct stat info
        {
        };
        ASSERT_EQ(::stat(QFile::encodeName(log_path).constData(), &info), 0);
        // The log file must be created with mode 0640.
        EXPECT_EQ(info.st_mode & 0777, 0640u);

        // Only the info and warning messages are sent; module_name carries the name given to
        // initLogger.
        ASSERT_EQ(child.datagrams.size(), 2);
        EXPECT_EQ(child.datagrams.at(0).values.value("module_name"), QString("ORB Service"));
    }
}

TEST(LoggerCapture, StreamsStayWhereTheyWereWhenTheLogFileCannotBeMade)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    // A plain file named plain-file, so plain-file/logs can never be made as a folder.
    QFile blocker(temp.filePath("plain-file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString unopenable_dir = temp.filePath("logs");
    const QString program_name = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    // A folder where the log file should be.
    ASSERT_TRUE(QDir().mkpath(unopenable_dir + "/" + program_name + ".log"));

    const struct
    {
        const char* name;
        QString log_dir;
        QString warning;
    } cases[] = {
        {"folder cannot be created", temp.filePath("plain-file/logs"),
         "Could not create directory " + temp.filePath("plain-file/logs") + " for logs"},
        {"file cannot be opened", unopenable_dir,
         "Could not open ('a' mode) file " + unopenable_dir + "/" + program_name +
             ".log for duplicating stdout and stderr to it."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The logger must warn on the unchanged standard error and leave both streams alone, so
        // the output still shows on the pipes.
        const ChildResult child = runChild(QStringLiteral("capture"), c.log_dir);
        ASSERT_EQ(child.exit_status, QProcess::NormalExit);
        EXPECT_TRUE(QString::fromUtf8(child.err).contains(c.warning)) << child.err.toStdString();
        EXPECT_TRUE(child.err.contains("after release"));
        EXPECT_TRUE(child.out.contains("plain stdout"));
        const QList<LogLine> out = parseLines(child.out);
        // plain stdout comes without a type, then the info line; the warning went to standard
        // error.
        ASSERT_EQ(out.size(), 2) << child.out.toStdString();
        EXPECT_EQ(out.at(1).type, QString("Info"));
        EXPECT_EQ(out.at(1).message, QString("info text"));
    }
}

TEST(LoggerCapture, ErrorsOfTheStartAlsoReachTheStandardErrorItHadBefore)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    QFile blocker(temp.filePath("plain-file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const struct
    {
        const char* name;
        QString log_dir;
        // The messages on the standard error the process was started with, in order.
        QStringList err;
        QStringList log;
    } cases[] = {
        {"captured",
         temp.filePath("logs"),
         {"refusal at start"},
         {"warning at start", "refusal at start", "error once started"}},
        // Standard error stayed where it was: each line comes once.
        {"not captured",
         temp.filePath("plain-file/logs"),
         {"Could not create directory " + temp.filePath("plain-file/logs") + " for logs",
          "warning at start", "refusal at start", "error once started"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildResult child = runChild(QStringLiteral("startup-echo"), c.log_dir);
        ASSERT_EQ(child.exit_status, QProcess::NormalExit);
        QStringList err;
        // Collects every message on the original standard error, typed or not, so the folder
        // warning counts too.
        for (const LogLine& line : parseLines(child.err))
            err.append(line.message);
        EXPECT_EQ(err, c.err) << child.err.toStdString();
        QStringList log;
        // In the uncaptured case this file does not exist, readFile gives nothing, and log stays
        // empty.
        const QString log_path = c.log_dir + "/" +
                                 QFileInfo(QCoreApplication::applicationFilePath()).fileName() +
                                 ".log";
        for (const LogLine& line : parseLines(readFile(log_path))) {
            // Not the capture's own note, which comes before the handler.
            if (!line.type.isEmpty())
                log.append(line.message);
        }
        EXPECT_EQ(log, c.log);
    }
}

// A fixed moment: 2019-03-04 05:06:07.123456789 UTC.
const orb::TimePoint FIXED_TIME(3760664767, 123456789);

// Runs in the test process itself. TearDown puts back the debug switch and the default agent
// address that these tests change, so later tests start from the defaults.
class LoggerOutput : public ::testing::Test
{
protected:
    void TearDown() override
    {
        orb::setDebugLoggingEnabled(false);
        orb::setSarnLogAgentAddress(QHostAddress::LocalHost, orb::SARN_LOG_AGENT_PORT);
    }
};

// Writes one line through sendLogToStream into memory. open_memstream grows a malloc buffer that
// is final only after fclose; it is then copied and freed.
QByteArray writeLine(const char* type_text, const QString& message,
                     const QMessageLogContext& context, const QString& thread_id)
{
    char* buffer = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&buffer, &size);
    orb::sendLogToStream(stream, type_text, message, FIXED_TIME, context, thread_id);
    std::fclose(stream);
    const QByteArray text(buffer, static_cast<int>(size));
    std::free(buffer);
    return text;
}

TEST_F(LoggerOutput, LineFormatFollowsTheDebugSwitch)
{
    // The time string is checked first, so any mismatch below lies in the line format and not in
    // the time.
    ASSERT_EQ(FIXED_TIME.toString(), QString("2019-03-04 05:06:07.123456789"));
    const QMessageLogContext call_site("src/x.cpp", 42, "void f()", "default");
    const QMessageLogContext no_call_site;
    // Normal lines end after the text. Debug lines add thread, function and file:line, and with no
    // call site those are blank and the line is 0. Text stays UTF-8 throughout.
    const struct
    {
        const char* name;
        bool debug;
        const QMessageLogContext& context;
        const char* expected;
    } cases[] = {
        {"normal", false, call_site, "[Info 2019-03-04 05:06:07.123456789] t\xc3\xa9xt\n"},
        {"debug", true, call_site,
         "[Info 2019-03-04 05:06:07.123456789] t\xc3\xa9xt (th: w\xc3\xb6rker; fn: void f(); file: "
         "src/x.cpp:42)\n"},
        {"debug without call site", true, no_call_site,
         "[Info 2019-03-04 05:06:07.123456789] t\xc3\xa9xt (th: w\xc3\xb6rker; fn: ; file: :0)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Also checks that the getter follows the setter.
        orb::setDebugLoggingEnabled(c.debug);
        EXPECT_EQ(orb::isDebugLoggingEnabled(), c.debug);
        EXPECT_EQ(writeLine("Info", QString::fromUtf8("t\xc3\xa9xt"), c.context,
                            QString::fromUtf8("w\xc3\xb6rker")),
                  QByteArray(c.expected));
    }
}

// Sends one warning through the agent path and, if none is queued yet, waits up to 5 s for it.
QByteArray sendAndReceive(QUdpSocket& agent, const QString& message)
{
    orb::sendDatagramToSarnLogAgent(orb::SarnLogTypeWarning, FIXED_TIME, QStringLiteral("ntp123"),
                                    message);
    if (!agent.hasPendingDatagrams())
        agent.waitForReadyRead(5000);
    return agent.receiveDatagram().data();
}

TEST_F(LoggerOutput, DatagramIsOneLogElementWithSevenAttributesInOrder)
{
    QUdpSocket agent;
    ASSERT_TRUE(agent.bind(QHostAddress(QHostAddress::LocalHost), 0));
    orb::setSarnLogAgentAddress(QHostAddress::LocalHost, agent.localPort());

    // time is FIXED_TIME as 04 03 2019 05 06 07 123. The backslashes in the input pass through and
    // only quotes, < > and & are XML-escaped, so the backslash form seen in the handler tests is
    // added before this function.
    const QByteArray expected =
        "<log app_path=\"" + QCoreApplication::applicationFilePath().toUtf8() + "\" app_pid=\"" +
        QByteArray::number(QCoreApplication::applicationPid()) +
        "\" thread_id=\"ntp123\" module_name=\"\" time=\"04032019050607123\" type=\"2\" "
        "message=\"a \\&quot;b\\&quot; &lt;c&gt; &amp; \xce\xa9\"/>\n";
    EXPECT_EQ(sendAndReceive(agent, QString::fromUtf8("a \\\"b\\\" <c> & \xce\xa9")), expected);
}

TEST_F(LoggerOutput, DatagramGoesToTheLocalAgentPortByDefault)
{
    QUdpSocket agent;
    // No address is set here, so the agent address is what the last TearDown restored or its start
    // value, and it must be localhost port 53809; the bind fails if that port is taken.
    ASSERT_TRUE(agent.bind(QHostAddress(QHostAddress::LocalHost), 53809))
        << agent.errorString().toStdString();
    EXPECT_TRUE(sendAndReceive(agent, QStringLiteral("hello")).endsWith("message=\"hello\"/>\n"));
}

} // namespace
