// chrony's own client, run against our responder on loopback, must take its replies as a
// usable time source. chronyd runs with -Q (measure and exit, never touch the clock), as root
// without dropping to its own user, with every file it writes in a temporary folder.

#include "ntp/threaded_responder.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUdpSocket>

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
    QFile config(dir.filePath("chrony.conf"));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write(QString("server 127.0.0.1 port %1 iburst\n"
                         "pidfile %2/chronyd.pid\n"
                         "driftfile %2/drift\n"
                         "cmdport 0\n"
                         "bindcmdaddress /\n")
                     .arg(port)
                     .arg(dir.path())
                     .toUtf8());
    config.close();

    QProcess chrony;
    chrony.setProcessChannelMode(QProcess::MergedChannels);
    chrony.start(chronyd, {"-Q", "-d", "-u", "root", "-t", "30", "-f", config.fileName()});
    ASSERT_TRUE(chrony.waitForFinished(40000));
    const QString output = QString::fromLocal8Bit(chrony.readAll());

    EXPECT_EQ(chrony.exitCode(), 0) << output.toStdString();
    const QRegularExpressionMatch verdict =
        QRegularExpression("System clock wrong by (-?[0-9.]+) seconds").match(output);
    ASSERT_TRUE(verdict.hasMatch()) << output.toStdString();
    // Both ends read the same clock: only the exchange itself can make them disagree.
    EXPECT_LT(std::abs(verdict.captured(1).toDouble()), 0.001) << output.toStdString();
}

} // namespace
