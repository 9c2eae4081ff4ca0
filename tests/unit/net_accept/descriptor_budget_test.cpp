#include <net_accept/descriptor_budget.h>
#include <net_accept/listener_caps.h>

#include "descriptor_exhaustion.h"

#include <gtest/gtest.h>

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
    EXPECT_EQ(at256.httpConnectionsPerAddress, 64);
    EXPECT_EQ(at256.monitorKeyed, 20);
    EXPECT_EQ(at256.controlConnections, 10);
    EXPECT_TRUE(at256.describe().contains(QLatin1String("HTTP 129 (64 per address)")));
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

} // namespace
