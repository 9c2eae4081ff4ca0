// chrony's own client, run against our responder on loopback, must take its replies as a
// usable time source. chronyd runs with -Q (measure and exit, never touch the clock), as root
// without dropping to its own user, with every file it writes in a temporary folder.

#include "chrony_client.h"
#include "ntp/threaded_responder.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <optional>

namespace {

quint16 freePort()
{
    QUdpSocket probe;
    probe.bind(QHostAddress(QHostAddress::AnyIPv4), 0);
    return probe.localPort();
}

TEST(NtpChronyInteropTest, ChronysClientAcceptsTheResponderAsATimeSource)
{
    const QString chronyd = ORB_CHRONYD;
    if (!QFileInfo(chronyd).isExecutable()) {
        GTEST_SKIP() << "chronyd is not unpacked at " << chronyd.toStdString()
                     << " (scripts/fetch-chrony could not download it)";
    }
    const quint16 port = freePort();
    orb::test::ThreadedResponder responder(port);
    ASSERT_TRUE(responder.start());

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QProcess chrony;
    ASSERT_TRUE(orb::test::startChronyClient(chrony, chronyd, dir.path(), port));
    ASSERT_TRUE(chrony.waitForFinished(40000));
    const QString output = QString::fromLocal8Bit(chrony.readAll());

    EXPECT_EQ(chrony.exitCode(), 0) << output.toStdString();
    const std::optional<double> offset = orb::test::chronyVerdict(output);
    ASSERT_TRUE(offset) << output.toStdString();
    // Both ends read the same clock: only the exchange itself can make them disagree.
    EXPECT_LT(std::abs(*offset), 0.001) << output.toStdString();
}

} // namespace
