// Runs the NMEA sender on a real serial port for a few ticks: nmea_output_run PORT TICKS.
// The position, solution and satellites are fixed; the clock is the host's.
#include <orb_gnss/nmea_gnss_sender.h>

#include <QCoreApplication>
#include <QSerialPort>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PORT TICKS\n", argv[0]);
        return 2;
    }
    auto port = QSharedPointer<QSerialPort>::create(QString::fromLocal8Bit(argv[1]));
    port->setBaudRate(4800);
    if (!port->open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "cannot open %s: %s\n", argv[1], qPrintable(port->errorString()));
        return 1;
    }

    orb::NmeaGnssSender sender(port);
    sender.setPosition(-33.8568, 151.2153);
    sender.setSolutionStatus(orb::NmeaGnssSender::SOLUTION_3D_AUTONOMUS);
    QList<orb::SatelliteInfo> satellites;
    for (int i = 0; i < 6; ++i)
        satellites << orb::SatelliteInfo(qint16(2 + i), qint16(10 * i), qint16(50 * i),
                                         qint16(30 + i), i < 3);
    satellites << orb::SatelliteInfo(70, 45, 300, 41, true);
    sender.setSatellites(satellites);
    sender.start();

    // Stop half a second after the last tick, once everything has gone out.
    const int ticks = QByteArray(argv[2]).toInt();
    QTimer::singleShot(ticks * 1000 + 500, &app, [&] {
        sender.stop();
        port->waitForBytesWritten(2000);
        app.quit();
    });
    return app.exec();
}
