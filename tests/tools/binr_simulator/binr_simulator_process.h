#pragma once

#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace orb::test {

// The BINR receiver simulator on the far side of a pty, stopped at the latest when this ends.
class BinrSimulatorProcess
{
public:
    BinrSimulatorProcess(const QString& script, qint64 offsetNs)
    {
        // The pps shim preloaded into the test belongs to the test, not to the simulator.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove("LD_PRELOAD");
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start("/usr/bin/python3",
                        {script, "--offset-ns", QString::number(offsetNs), "--duration", "90"});
    }

    ~BinrSimulatorProcess() { stop(); }

    BinrSimulatorProcess(const BinrSimulatorProcess&) = delete;
    BinrSimulatorProcess& operator=(const BinrSimulatorProcess&) = delete;

    // It ends when its standard input closes.
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // The pty path the simulator announces, or an empty text.
    QString ptyPath()
    {
        const QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired()) {
            if (m_process.canReadLine()) {
                const QString line = QString::fromLocal8Bit(m_process.readLine()).trimmed();
                if (line.startsWith("PTY "))
                    return line.mid(4);
                continue;
            }
            if (!m_process.waitForReadyRead(int(deadline.remainingTime())))
                break;
        }
        return QString();
    }

private:
    QProcess m_process;
};

} // namespace orb::test
