#include <net_accept/descriptor_budget.h>
#include <net_accept/listener_caps.h>

#include "descriptor_exhaustion.h"

#include <message_capture.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

using orb::DescriptorBudget;
using orb::ListenerCaps;
using orb::test::DescriptorExhaustion;

TEST(ListenerCapsTest, ScaleDownSoThatAllListenersFitBesideTheReserve)
{
    const ListenerCaps full;
    struct Case
    {
        int limit;
        bool full;
    };
    const Case cases[] = {
        {1048576, true},
        {1024, true},
        {full.total() + 64, true},
        {full.total() + 63, false},
        {256, false},
        {200, false},
        {128, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        const ListenerCaps caps = ListenerCaps::forLimit(c.limit, DescriptorBudget::MIN_RESERVE);
        EXPECT_LE(caps.total(), std::max(full.total(), c.limit - DescriptorBudget::MIN_RESERVE));
        EXPECT_EQ(caps.total() == full.total(), c.full);
        // Every port still takes someone, and one address never more than the whole.
        for (const int cap :
             {caps.httpConnections, caps.httpConnectionsPerAddress, caps.panelIdentified,
              caps.panelWaiting, caps.monitorKeyed, caps.monitorWaiting, caps.controlConnections})
            EXPECT_GE(cap, 1);
        EXPECT_LE(caps.httpConnectionsPerAddress, caps.httpConnections);
        EXPECT_LE(caps.httpConnections, full.httpConnections);
    }
    // In the same proportion: at 256 the 192 left take 192/296 of each cap.
    const ListenerCaps at256 = ListenerCaps::forLimit(256, 64);
    EXPECT_EQ(at256.httpConnections, 129);
    EXPECT_EQ(at256.httpConnectionsPerAddress, 10);
    EXPECT_EQ(at256.monitorKeyed, 20);
    EXPECT_EQ(at256.controlConnections, 10);
    EXPECT_TRUE(at256.describe().contains(QLatin1String("HTTP 129 (10 per address)")));
}

TEST(DescriptorBudgetTest, FollowsTheLimitAndTheOpenDescriptorsAsTheyAreNow)
{
    const DescriptorBudget budget;
    EXPECT_EQ(budget.reserve(), DescriptorBudget::MIN_RESERVE);
    EXPECT_EQ(DescriptorBudget(8).reserve(), DescriptorBudget::MIN_RESERVE);
    EXPECT_EQ(budget.openDescriptors(), orb::test::openDescriptorCount());

    DescriptorExhaustion exhaustion(DescriptorBudget::MIN_RESERVE + 10);
    ASSERT_TRUE(exhaustion.lowered());
    const int limit = budget.limit();
    EXPECT_EQ(limit, orb::test::openDescriptorCount() + DescriptorBudget::MIN_RESERVE + 10);
    EXPECT_TRUE(budget.listenersMayTake());
    EXPECT_TRUE(budget.canStartThread());

    // Listeners stop at the reserve; threads may still start within it.
    exhaustion.takeUntil(limit - DescriptorBudget::MIN_RESERVE);
    EXPECT_FALSE(budget.listenersMayTake());
    EXPECT_TRUE(budget.canStartThread());
    EXPECT_TRUE(budget.spare(DescriptorBudget::MIN_RESERVE));
    EXPECT_FALSE(budget.spare(DescriptorBudget::MIN_RESERVE + 1));

    exhaustion.takeUntil(limit - DescriptorBudget::THREAD_DESCRIPTORS + 1);
    EXPECT_FALSE(budget.canStartThread());
    EXPECT_TRUE(budget.spare(1));

    // With none left, not even the list of open ones can be read.
    ASSERT_TRUE(exhaustion.takeAll());
    EXPECT_EQ(budget.openDescriptors(), limit);
    EXPECT_FALSE(budget.spare(1));

    // A limit raised again counts at once.
    exhaustion.setHeadroom(DescriptorBudget::MIN_RESERVE + 10);
    EXPECT_TRUE(budget.listenersMayTake());
    EXPECT_TRUE(budget.canStartThread());
}

// Where /proc is missing (a chroot), counting every descriptor as open would refuse every peer
// and every thread for good: the budget asks each descriptor instead.
TEST(DescriptorBudgetTest, ProbesEachDescriptorWhenTheListOfOpenOnesCannotBeReadAndSaysSoOnce)
{
    orb::test::MessageCapture messages;
    const DescriptorBudget budget(DescriptorBudget::MIN_RESERVE, "/nonexistent/self/fd");
    EXPECT_EQ(budget.openDescriptors(), orb::test::openDescriptorCount());

    // Far above the others, past a gap, it is counted all the same.
    const int far = std::min(900, budget.limit() - 2);
    const int low = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int high = ::fcntl(low, F_DUPFD_CLOEXEC, far);
    ::close(low);
    ASSERT_GE(high, far);
    EXPECT_EQ(budget.openDescriptors(), orb::test::openDescriptorCount());
    ::close(high);

    DescriptorExhaustion exhaustion(DescriptorBudget::MIN_RESERVE + 10);
    ASSERT_TRUE(exhaustion.lowered());
    const int limit = budget.limit();
    EXPECT_TRUE(budget.listenersMayTake());
    EXPECT_TRUE(budget.canStartThread());
    exhaustion.takeUntil(limit - DescriptorBudget::MIN_RESERVE);
    EXPECT_EQ(budget.openDescriptors(), limit - DescriptorBudget::MIN_RESERVE);
    EXPECT_FALSE(budget.listenersMayTake());
    EXPECT_TRUE(budget.canStartThread());
    ASSERT_TRUE(exhaustion.takeAll());
    EXPECT_EQ(budget.openDescriptors(), limit);
    EXPECT_FALSE(budget.spare(1));
    exhaustion.giveBack();
    EXPECT_TRUE(budget.listenersMayTake());

    EXPECT_EQ(messages.count(QtWarningMsg, "counted by probing descriptors 0 to"), 1);
    EXPECT_EQ(messages.snapshot().size(), 1u);
}

} // namespace
