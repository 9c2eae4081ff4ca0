/*
 * Drives LogRateLimiter with a clock stepped by hand to check its rules. Each kind of message may
 * write ten lines per window, a window lasts ten seconds from its first message, and the count of
 * what was held back comes out as a Summary once the window closes. admit decides each message and
 * may append summaries of windows it closes. expire closes only the windows that ran out, and
 * flush closes all of them. A kind is a call site when the context has one; otherwise it is the
 * level, category and text without digits. Kinds beyond MAX_KINDS share one window.
 */
#include <orb_core/log_rate_limiter.h>

#include <gtest/gtest.h>

#include <QStringList>

#include <atomic>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using orb::LogRateLimiter;

// Lets gtest print QString values as quoted text in its failure messages.
void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

class LogRateLimiterTest : public ::testing::Test
{
protected:
    // The limiter gets this through the lambda below as its clock, so moving now is how a test
    // lets time pass.
    std::chrono::steady_clock::time_point now{1000s};
    LogRateLimiter limiter{[this] { return now; }};
    // Where admit, expire and flush append summaries; tests read them in the order they were
    // appended.
    QVector<LogRateLimiter::Summary> summaries;

    // How many of `count` messages of the kind are let through.
    int send(const QMessageLogContext& context, int count, const QString& text = "text",
             QtMsgType type = QtWarningMsg)
    {
        int admitted = 0;
        for (int i = 0; i < count; ++i)
            admitted += limiter.admit(type, context, text, &summaries);
        return admitted;
    }

    QStringList summaryTexts() const
    {
        QStringList texts;
        for (const LogRateLimiter::Summary& summary : summaries)
            texts << summary.text;
        return texts;
    }
};

const QMessageLogContext SITE_A("src/a.cpp", 10, "void a()", "default");
const QMessageLogContext SITE_A_OTHER_LINE("src/a.cpp", 11, "void a()", "default");
const QMessageLogContext SITE_B_SAME_LINE("src/b.cpp", 10, "void b()", "default");

TEST_F(LogRateLimiterTest, TenLinesOfAKindPassThenOneSummaryWhenItsWindowEnds)
{
    // Of 25 messages ten go through and 15 are counted; no summary appears while the window still
    // runs.
    EXPECT_EQ(send(SITE_A, 25), 10);
    EXPECT_TRUE(summaries.isEmpty());

    now += 9999ms;
    EXPECT_EQ(send(SITE_A, 1), 0) << "the window still runs";
    EXPECT_TRUE(summaries.isEmpty());

    // Any message after the window closes it; the first of the new burst is written.
    now += 1ms;
    // At 10000 ms the window is over. The first message of this burst closes it and appends the
    // summary of 15 + 1 = 16 held back; it then opens a new window in which ten of the 12 go
    // through.
    EXPECT_EQ(send(SITE_A, 12), 10);
    ASSERT_EQ(summaries.size(), 1);
    const LogRateLimiter::Summary& summary = summaries.at(0);
    EXPECT_EQ(summary.text, QString("16 similar messages of src/a.cpp:10 were left out."));
    EXPECT_EQ(summary.type, QtWarningMsg);
    EXPECT_EQ(summary.file, QByteArray("src/a.cpp"));
    EXPECT_EQ(summary.line, 10);
    EXPECT_EQ(summary.function, QByteArray("void a()"));
    EXPECT_EQ(summary.category, QByteArray("default"));
}

TEST_F(LogRateLimiterTest, KindThatStaysWithinItsShareWritesNoSummary)
{
    // Ten is the whole share, so nothing was held back, and closing the window writes nothing,
    // whether through expire or flush.
    EXPECT_EQ(send(SITE_A, 10), 10);
    now += 10s;
    limiter.expire(&summaries);
    limiter.flush(&summaries);
    EXPECT_TRUE(summaries.isEmpty());
}

TEST_F(LogRateLimiterTest, EachCallSiteHasItsOwnShare)
{
    EXPECT_EQ(send(SITE_A, 11), 10);
    EXPECT_EQ(send(SITE_A_OTHER_LINE, 12), 10);
    EXPECT_EQ(send(SITE_B_SAME_LINE, 13), 10);
    // The same site with another text or level is the same kind.
    EXPECT_EQ(send(SITE_A, 1, "another text", QtCriticalMsg), 0);

    now += 10s;
    limiter.expire(&summaries);
    // a.cpp:10 held back 1 of 11 plus the message with other text, a.cpp:11 held back 2 of 12, and
    // b.cpp:10 held back 3 of 13.
    EXPECT_EQ(summaryTexts(), QStringList({"2 similar messages of src/a.cpp:10 were left out.",
                                           "2 similar messages of src/a.cpp:11 were left out.",
                                           "3 similar messages of src/b.cpp:10 were left out."}));
}

TEST_F(LogRateLimiterTest, MessagesWithoutCallSiteAreKindsOfTextWithoutDigits)
{
    // A default context has no file at all; the second context has only a category.
    const QMessageLogContext none;
    const QMessageLogContext network(nullptr, 0, nullptr, "qt.network");
    const struct
    {
        const QMessageLogContext& context;
        const char* text;
        QtMsgType type;
        int admitted;
    } cases[] = {
        {none, "Invalid socket 12", QtWarningMsg, 10},
        {none, "Invalid socket 1234", QtWarningMsg, 0},   // the same kind, its share is used up
        {none, "Invalid socket 12", QtCriticalMsg, 10},   // another level
        {network, "Invalid socket 12", QtWarningMsg, 10}, // another category
        {none, "Invalid descriptor 12", QtWarningMsg, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(send(c.context, 10, c.text, c.type), c.admitted);
    }
    // Only the first kind went past its share. Its summary quotes the kind's first text in place
    // of a call site, and its file is empty.
    limiter.flush(&summaries);
    ASSERT_EQ(summaries.size(), 1);
    EXPECT_EQ(summaries.at(0).text,
              QString("10 similar messages like: Invalid socket 12 were left out."));
    EXPECT_TRUE(summaries.at(0).file.isEmpty());
}

TEST_F(LogRateLimiterTest, KindsBeyondTheTableShareOneWindow)
{
    std::vector<QByteArray> files;
    // MAX_KINDS + 30 distinct files, each its own kind with two messages.
    for (int i = 0; i < LogRateLimiter::MAX_KINDS + 30; ++i)
        files.push_back("src/file" + QByteArray::number(i) + ".cpp");
    int admitted = 0;
    for (const QByteArray& file : files)
        admitted += send(QMessageLogContext(file.constData(), 1, "f()", "default"), 2);
    // Every kind in the table writes both; the 30 further kinds write 10 lines between them.
    EXPECT_EQ(admitted, LogRateLimiter::MAX_KINDS * 2 + 10);

    now += 10s;
    limiter.expire(&summaries);
    // The 30 overflow kinds sent 60 messages and wrote 10; the other 50 go into one summary with
    // no call site.
    EXPECT_EQ(summaryTexts(), QStringList{"50 messages of further kinds were left out."});
    // Closed windows leave the table: new kinds have their own share again.
    EXPECT_EQ(send(QMessageLogContext("src/new.cpp", 1, "f()", "default"), 11), 10);
}

TEST_F(LogRateLimiterTest, FlushClosesWindowsThatStillRunExpireOnlyThoseThatRanOut)
{
    // A's window opens at 1000 s and B's at 1005 s, so at 1010 s only A's has run its ten seconds.
    send(SITE_A, 12);
    now += 5s;
    send(SITE_B_SAME_LINE, 13);
    now += 5s;
    limiter.expire(&summaries);
    EXPECT_EQ(summaryTexts(), QStringList{"2 similar messages of src/a.cpp:10 were left out."});

    summaries.clear();
    limiter.flush(&summaries);
    EXPECT_EQ(summaryTexts(), QStringList{"3 similar messages of src/b.cpp:10 were left out."});
    summaries.clear();
    // A closed window is gone, so a second flush has nothing left to report.
    limiter.flush(&summaries);
    EXPECT_TRUE(summaries.isEmpty());
}

TEST_F(LogRateLimiterTest, CountsExactlyWhenManyThreadsLogAtOnce)
{
    constexpr int THREADS = 8;
    constexpr int PER_THREAD = 2000;
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // The clock never moves here, so the one window stays open; its count is read through
        // flush after the threads end.
        threads.emplace_back([&] {
            QVector<LogRateLimiter::Summary> none;
            for (int i = 0; i < PER_THREAD; ++i)
                admitted += limiter.admit(QtWarningMsg, SITE_A, "text", &none);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // However the 16000 calls interleave, exactly ten pass and the other 15990 are counted.
    EXPECT_EQ(admitted.load(), 10);
    limiter.flush(&summaries);
    ASSERT_EQ(summaries.size(), 1);
    EXPECT_EQ(summaries.at(0).text, QString("%1 similar messages of src/a.cpp:10 were left out.")
                                        .arg(THREADS * PER_THREAD - 10));
}

} // namespace
