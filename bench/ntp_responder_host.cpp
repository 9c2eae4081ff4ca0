// Serves NTP on the given UDP port with an orb::NtpResponder, as the service does (its own
// thread, synchronized, stratum 1, identifier "GNSS"), until killed. For benchmarks and for
// trying NTP clients against the responder.

#include "ntp/threaded_responder.h"

#include <QCoreApplication>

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
    orb::test::ThreadedResponder responder(port);
    if (!responder.start()) {
        return 1;
    }
    return app.exec();
}
