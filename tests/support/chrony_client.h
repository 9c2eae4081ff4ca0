#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QString>

#include <optional>

namespace orb::test {

// Starts chronyd (as unpacked by scripts/fetch-chrony) as a client of 127.0.0.1 at `port`, with
// its files in `folder`: it measures, prints its verdict and ends within 30 s, and never sets the
// clock (-Q).
inline bool startChronyClient(QProcess& process, const QString& chronyd, const QString& folder,
                              quint16 port)
{
    QDir().mkpath(folder);
    QFile config(folder + "/chrony.conf");
    if (!config.open(QIODevice::WriteOnly))
        return false;
    config.write(QString("server 127.0.0.1 port %1 iburst\n"
                         "pidfile %2/chronyd.pid\n"
                         "driftfile %2/drift\n"
                         "cmdport 0\n"
                         "bindcmdaddress /\n")
                     .arg(port)
                     .arg(folder)
                     .toUtf8());
    config.close();
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(chronyd, {"-Q", "-d", "-u", "root", "-t", "30", "-f", config.fileName()});
    return process.waitForStarted(5000);
}

// The offset of the clock that chronyd printed, in seconds, if it took the server.
inline std::optional<double> chronyVerdict(const QString& output)
{
    const QRegularExpressionMatch verdict =
        QRegularExpression("System clock wrong by (-?[0-9.]+) seconds").match(output);
    if (!verdict.hasMatch())
        return std::nullopt;
    return verdict.captured(1).toDouble();
}

} // namespace orb::test
