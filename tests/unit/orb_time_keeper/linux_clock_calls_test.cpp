#include <orb_time_keeper/linux_clock_calls.h>
#include <orb_time_keeper/time_keeper_linux.h>

#include "fake_kernel/fake_kernel.h"
#include "message_capture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QMetaObject>
#include <QTimer>
#include <QTimerEvent>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

// This program replaces the C library's clock-setting calls with stand-ins that count and refuse
// every call that would change something. The real pass-through of the library is linked into
// this program, so its calls land here: reads are passed on to the kernel, changes never are.
namespace {

std::atomic<int> setting_calls{0};
std::atomic<int> adjtimex_reads{0};
std::atomic<int> read_error{0};

} // namespace

extern "C" int adjtimex(struct timex* tx) noexcept
{
    if (tx->modes != 0) {
        ++setting_calls;
        errno = EPERM;
        return -1;
    }
    ++adjtimex_reads;
    if (read_error) {
        errno = read_error;
        return -1;
    }
    return int(syscall(SYS_adjtimex, tx));
}

extern "C" int adjtime(const struct timeval* delta, struct timeval* olddelta) noexcept
{
    if (delta) {
        ++setting_calls;
        errno = EPERM;
        return -1;
    }
    if (olddelta)
        *olddelta = timeval{};
    return 0;
}

extern "C" int settimeofday(const struct timeval*, const struct timezone*) noexcept
{
    ++setting_calls;
    errno = EPERM;
    return -1;
}

namespace {

using namespace std::chrono_literals;
using orb::LinuxClockCalls;
using orb::nanoseconds;
using orb::test::FakeKernel;

TEST(LinuxClockCallsTest, PassThroughReadsTheRunningKernel)
{
    const auto kernel = LinuxClockCalls::system();
    const int reads_before = adjtimex_reads;

    timex tx{};
    ASSERT_EQ(kernel->adjtimex(&tx), 0);
    EXPECT_EQ(adjtimex_reads, reads_before + 1)
        << "the library's calls reach this program's stand-ins";
    EXPECT_GE(tx.tick, 9000);
    EXPECT_LE(tx.tick, 11000);

    read_error = EIO;
    EXPECT_EQ(kernel->adjtimex(&tx), EIO);
    read_error = 0;

    timeval now{};
    ASSERT_EQ(kernel->gettimeofday(&now), 0);
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    EXPECT_LT(std::abs(std::chrono::duration_cast<std::chrono::seconds>(wall).count() - now.tv_sec),
              2);
}

TEST(LinuxClockCallsTest, CapabilityProbeAgreesWithTheProcessStatus)
{
    QFile status("/proc/self/status");
    ASSERT_TRUE(status.open(QIODevice::ReadOnly));
    bool effective_sys_time = false;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("CapEff:")) {
            const quint64 mask = line.mid(7).trimmed().toULongLong(nullptr, 16);
            effective_sys_time = mask & (quint64(1) << 25); // CAP_SYS_TIME
        }
    }
    EXPECT_EQ(LinuxClockCalls::system()->hasSysTimeCapability(), effective_sys_time);
}

// Every kind of clock change the keeper makes goes to the fake kernel and none to the real one.
TEST(LinuxClockCallsTest, KeeperWithTheFakeKernelNeverChangesTheRealClock)
{
    const int reads_before = adjtimex_reads;
    orb::test::MessageCapture log;
    auto kernel = std::make_shared<FakeKernel>();
    orb::TimeKeeperLinux keeper(kernel, kernel, [] {});
    keeper.findChild<QTimer*>()->stop();
    auto tick = [&] { QMetaObject::invokeMethod(&keeper, "onTimer", Qt::DirectConnection); };

    auto watch = [&] {
        QTimerEvent event(0);
        QCoreApplication::sendEvent(&keeper, &event);
    };

    // A step, a slew and a loop offset, each from the offset of a second.
    kernel->advance(13s);
    for (qint64 offset : {-2000000000LL, 5000000LL, -40000LL}) {
        keeper.setOffset(nanoseconds(offset));
        tick();
        kernel->advance(1s);
        watch();
    }
    // Tuning switched off resets tick and frequency; the loop offset and a slew are cancelled.
    keeper.setAdjtimexTuningEnabled(true);
    keeper.setAdjtimexTuningEnabled(false);
    kernel->offset = 10;
    watch();
    keeper.cancelAdjustment();
    watch();
    keeper.cancelAdjustment();

    EXPECT_EQ(kernel->settimeofday_calls.size(), 1u);
    EXPECT_EQ(kernel->adjtime_sets.size(), 2u);
    EXPECT_EQ(kernel->adjtimex_sets.size(), 3u);
    EXPECT_EQ(setting_calls, 0);
    EXPECT_EQ(adjtimex_reads, reads_before) << "the real kernel is not even read";
}

} // namespace
