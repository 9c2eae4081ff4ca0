/*
 * Entry point of the service. With --version or -v it prints the version and exits. Otherwise it
 * registers value types with Qt's meta-type system under their qualified names and runs the
 * service until it exits.
 */
#include "process_service.h"

#include <crash_logger/crash_logger.h>
#include <orb_types/config_data.h>
#include <orb_types/net_address_data.h>
#include <orb_types/ntp_reference_identifier.h>
#include <orb_types/state_data.h>
#include <orb_types/time_point.h>

#include <QCoreApplication>
#include <QMetaType>
#include <QString>

#include <chrono>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    initCrashlogger();

    // The version text is the version macro followed by the build number in brackets after '#'.
    const QString version = QStringLiteral("%1 [#%2]")
                                .arg(QStringLiteral(ORB_VERSION), QStringLiteral(ORB_BUILD_NUMBER));
    // The flag counts in any position. It is checked before the service is constructed, so asking
    // for the version starts nothing else.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-v") == 0) {
            std::printf("%s\n", version.toLocal8Bit().constData());
            return 0;
        }
    }

    qRegisterMetaType<orb::TimePoint>("orb::TimePoint");
    qRegisterMetaType<orb::NetAddressData>("orb::NetAddressData");
    qRegisterMetaType<orb::NtpReferenceIdentifier>("orb::NtpReferenceIdentifier");
    qRegisterMetaType<orb::ConfigData>("orb::ConfigData");
    qRegisterMetaType<orb::StateData>("orb::StateData");
    qRegisterMetaType<std::chrono::nanoseconds>("std::chrono::nanoseconds");

    int result = 0;
    {
        Service service(argc, argv);
        QCoreApplication::setApplicationVersion(version);
        result = service.exec();
    }
    return result;
}
