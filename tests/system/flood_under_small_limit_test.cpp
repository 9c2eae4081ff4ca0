// The floods of flood_test under a descriptor limit of 256, smaller than the daemon's connection
// caps need together: the daemon refuses what it cannot hold, lives through each flood, keeps
// answering NTP and serves every port again afterwards. One detached daemon serves every case.

#include "port_flood.h"

namespace {

using orb::test::FloodFixture;

constexpr int DESCRIPTOR_LIMIT = 256;

class FloodUnderSmallLimitTest : public FloodFixture
{
protected:
    static void SetUpTestSuite() { startDaemon(DESCRIPTOR_LIMIT); }
};

TEST_P(FloodUnderSmallLimitTest, LivesThroughAndRecovers)
{
    checkFlood(DESCRIPTOR_LIMIT, false);
}

INSTANTIATE_TEST_SUITE_P(EachPort, FloodUnderSmallLimitTest,
                         ::testing::ValuesIn(orb::test::FLOOD_CASES), orb::test::floodCaseName);

} // namespace
