#include "service_core_gate.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QSemaphore>

#include <atomic>
#include <thread>

using orb::ServiceCoreGate;

namespace {

TEST(ServiceCoreGateTest, LetsCallersInOnlyWhileOpen)
{
    ServiceCoreGate gate;
    EXPECT_FALSE(gate.enter());
    gate.open();
    ASSERT_TRUE(gate.enter());
    gate.leave();
    gate.close();
    EXPECT_FALSE(gate.enter());
    gate.waitUntilEmpty();
}

// The caller is inside and waits for the main thread, as an HTTP handler in a blocking call to
// the service core does; the wait must serve that call and return only once the caller is out.
TEST(ServiceCoreGateTest, WaitServesTheMainThreadUntilTheLastCallerHasLeft)
{
    ServiceCoreGate gate;
    gate.open();
    QObject core;
    std::atomic<bool> served{false};
    std::atomic<bool> left{false};
    QSemaphore inside;
    std::thread caller([&] {
        ASSERT_TRUE(gate.enter());
        inside.release();
        QMetaObject::invokeMethod(
            &core, [&] { served = true; }, Qt::BlockingQueuedConnection);
        left = true;
        gate.leave();
    });
    ASSERT_TRUE(inside.tryAcquire(1, 5000));

    gate.close();
    gate.waitUntilEmpty();
    EXPECT_TRUE(served);
    EXPECT_TRUE(left);
    EXPECT_FALSE(gate.enter());
    caller.join();
}

TEST(ServiceCoreGateTest, WaitOutlastsAQuitOfTheEventLoops)
{
    // A second "terminate" quits every event loop of the main thread while the first one waits.
    ServiceCoreGate gate;
    gate.open();
    QObject core;
    QSemaphore inside;
    std::thread caller([&] {
        ASSERT_TRUE(gate.enter());
        inside.release();
        QMetaObject::invokeMethod(
            &core, [] { QCoreApplication::quit(); }, Qt::BlockingQueuedConnection);
        QMetaObject::invokeMethod(
            &core, [] {}, Qt::BlockingQueuedConnection);
        gate.leave();
    });
    ASSERT_TRUE(inside.tryAcquire(1, 5000));
    gate.close();
    gate.waitUntilEmpty();
    caller.join();
}

} // namespace
