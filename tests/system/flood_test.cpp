// Floods of 1100 connections on each port of the real daemon in turn. Under the descriptor limit
// that shells and system services get (1024), the daemon keeps well under the limit, answers NTP
// and HTTP from another address during the flood, and serves every port again afterwards. Under
// 256, smaller than its connection caps need together, it refuses what it cannot hold, lives
// through each flood, keeps answering NTP and serves every port again afterwards. One detached
// daemon serves every case of a limit.

#include "port_flood.h"

namespace {

using orb::test::FloodFixture;

template <int Limit> class FloodUnderLimit : public FloodFixture
{
protected:
    static void SetUpTestSuite() { startDaemon(Limit); }
};

using FloodTest = FloodUnderLimit<1024>;
using FloodUnderSmallLimitTest = FloodUnderLimit<256>;

TEST_P(FloodTest, StaysUnderItsDescriptorLimitServesOthersAndRecovers)
{
    checkFlood(1024, true);
}

TEST_P(FloodUnderSmallLimitTest, LivesThroughAndRecovers)
{
    checkFlood(256, false);
}

INSTANTIATE_TEST_SUITE_P(EachPort, FloodTest, ::testing::ValuesIn(orb::test::FLOOD_CASES),
                         orb::test::floodCaseName);
INSTANTIATE_TEST_SUITE_P(EachPort, FloodUnderSmallLimitTest,
                         ::testing::ValuesIn(orb::test::FLOOD_CASES), orb::test::floodCaseName);

} // namespace
