// Floods of 1100 connections on each port of the real daemon in turn, under the descriptor limit
// that shells and system services get (1024): the daemon keeps well under the limit, answers NTP
// and HTTP from another address during the flood, and serves every port again afterwards. One
// detached daemon serves every case of this program.

#include "port_flood.h"

namespace {

using orb::test::FloodFixture;

constexpr int DESCRIPTOR_LIMIT = 1024;

class FloodTest : public FloodFixture
{
protected:
    static void SetUpTestSuite() { startDaemon(DESCRIPTOR_LIMIT); }
};

TEST_P(FloodTest, StaysUnderItsDescriptorLimitServesOthersAndRecovers)
{
    checkFlood(DESCRIPTOR_LIMIT, true);
}

INSTANTIATE_TEST_SUITE_P(EachPort, FloodTest, ::testing::ValuesIn(orb::test::FLOOD_CASES),
                         orb::test::floodCaseName);

} // namespace
