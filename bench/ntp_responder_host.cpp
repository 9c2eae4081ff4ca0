// Serves NTP on the given UDP port with an orb::NtpResponder, as the service does (its own
// thread, synchronized, stratum 1, identifier "GNSS"), until killed. For benchmarks and for
// trying NTP clients against the responder.

#include "ntp_responder.h"

#include <QCoreApplication>
#include <QThread>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    bool ok = false;
    const quint16 port = argc > 1 ? QString(argv[1]).toUShort(&ok) : 0;
    if (!ok || port == 0) {
        std::fprintf(stderr, "usage: %s <udp port>\n", argv[0]);
        return 2;
    }
    qRegisterMetaType<orb::TimePoint>("orb::TimePoint");
    auto* responder = new orb::NtpResponder(port);
    orb::NtpReferenceIdentifier id;
    id.setStringData("GNSS");
    responder->setReferenceId(id);
    responder->setStratum(1);
    responder->setSynchronized(true);
    responder->setRootDelay(0.0);
    responder->setRootDispersion(0.000001);
    responder->setReferenceTimePoint(orb::TimePoint::currentTime());
    QObject::connect(responder, &orb::NtpResponder::portBindResult, &app, [](quint16, bool bound) {
        if (!bound) {
            QCoreApplication::exit(1);
        }
    });
    QThread thread;
    thread.setObjectName(QString("ntp%1").arg(port));
    responder->moveToThread(&thread);
    QObject::connect(&thread, &QThread::started, responder, &orb::NtpResponder::start);
    QObject::connect(&thread, &QThread::finished, responder, &QObject::deleteLater);
    thread.start();
    const int code = app.exec();
    thread.quit();
    thread.wait();
    return code;
}
