/*
 * Installs and drives the sample service program through the controller, against a settings store
 * and an environment taken from the sample's temporary folder. One test reads back what install
 * recorded and checks that uninstall removes it. The other starts the program, sends it a command
 * and stops it, with the sample's event log showing what the program received.
 */
#include <service_framework/qt_service_controller.h>

#include <sample_service/sample_service_runner.h>

#include <gtest/gtest.h>

#include <QSettings>

void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

using orb::test::SampleServiceRunner;

class QtServiceControllerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The store of this process and of the sample programs it starts is the temporary one.
        QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope,
                           sample.settingsFolder());
        // The sample's variables are copied into this process as well, so the controller runs
        // under the same environment as the sample programs.
        const QProcessEnvironment& environment = sample.environment();
        for (const QString& key : environment.keys())
            qputenv(key.toLocal8Bit().constData(), environment.value(key).toLocal8Bit());
    }

    // Declared before the controller, which is built from the sample's name, so the sample must
    // exist first.
    SampleServiceRunner sample{QStringLiteral(ORB_SAMPLE_SERVICE)};
    QtServiceController controller{sample.name()};
};

TEST_F(QtServiceControllerTest, ReadsBackTheRecordThatInstallWrote)
{
    EXPECT_FALSE(controller.isInstalled());
    EXPECT_EQ(controller.serviceFilePath(), QString());
    EXPECT_EQ(controller.serviceDescription(), QString());
    EXPECT_EQ(controller.startupType(), QtServiceController::AutoStartup);

    // With this variable set, the record that install writes holds manual startup instead of the
    // default automatic one.
    qputenv("ORB_SAMPLE_STARTUP", "1");
    ASSERT_TRUE(QtServiceController::install(sample.program()));
    EXPECT_TRUE(controller.isInstalled());
    EXPECT_EQ(controller.serviceName(), sample.name());
    EXPECT_EQ(controller.serviceFilePath(), sample.program());
    EXPECT_EQ(controller.serviceDescription(),
              QStringLiteral("Sample service of the framework's tests"));
    EXPECT_EQ(controller.startupType(), QtServiceController::ManualStartup);
    // Names are matched exactly, so the lowercase form finds no record.
    EXPECT_FALSE(QtServiceController(sample.name().toLower()).isInstalled());

    EXPECT_TRUE(controller.uninstall());
    EXPECT_FALSE(controller.isInstalled());
    EXPECT_FALSE(QtServiceController::install(QStringLiteral("/nonexistent/program")));
}

TEST_F(QtServiceControllerTest, StartsTheInstalledProgramOnlyWhileItIsNotRunning)
{
    EXPECT_FALSE(controller.start());
    ASSERT_TRUE(QtServiceController::install(sample.program()));
    EXPECT_FALSE(controller.isRunning());
    EXPECT_FALSE(controller.stop());

    ASSERT_TRUE(controller.start({QStringLiteral("--flag")}));
    ASSERT_TRUE(sample.awaitDaemon());
    // The program receives its own path followed by the arguments given to start, logged as one
    // event line.
    EXPECT_EQ(sample.events(QStringLiteral("args")), QStringList{sample.program() + " --flag"});
    EXPECT_TRUE(controller.isRunning());
    EXPECT_FALSE(controller.start());

    EXPECT_TRUE(controller.sendCommand(5));
    // This sample refuses both pause and resume, while the numbered command goes through and
    // appears in the program's log once it has ended.
    EXPECT_FALSE(controller.pause());
    EXPECT_FALSE(controller.resume());
    EXPECT_TRUE(controller.stop());
    EXPECT_TRUE(sample.waitForDaemonEnd());
    EXPECT_EQ(sample.events(QStringLiteral("command")), QStringList{QStringLiteral("5")});
    EXPECT_FALSE(controller.isRunning());
}

} // namespace
