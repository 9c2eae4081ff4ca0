/*
 * Checks how the service base changes a name so it can name a record, and how it finds the
 * program's own path from the first argument. The name cases build a real service and read back
 * its name, its warning and the instance the base points to. The path cases build the private part
 * under a PATH and current folder set for each case and restored afterwards.
 */
#include "qt_service_base_p.h"

#include <service_framework/qt_service.h>

#include <message_capture.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <optional>

void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

class NamedService : public QtService<QCoreApplication>
{
public:
    explicit NamedService(const QString& name) : QtService(0, nullptr, name) {}

protected:
    void start() override {}
};

TEST(QtServiceBaseTest, MendsNamesThatCannotNameARecord)
{
    struct Case
    {
        QString name;
        QString mended;
        const char* warning;
    };
    // A 300-character name is cut to its first 255 characters. In "a\b\" each backslash becomes a
    // zero character, so the name keeps its four characters. "ORB" passes unchanged and logs
    // nothing.
    const Case cases[] = {
        {"ORB", "ORB", nullptr},
        {QString(300, 'a'), QString(255, 'a'), "QtService: 'name' is longer than 255 characters."},
        {"a\\b\\", QString("a") + QChar(0) + "b" + QChar(0),
         "QtService: 'name' contains backslashes '\\'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.left(20).toStdString());
        orb::test::MessageCapture messages;
        {
            NamedService service(c.name);
            EXPECT_EQ(service.serviceName(), c.mended);
            // The base points at the service only while it lives. Leaving the block destroys it,
            // and the instance is null again.
            EXPECT_EQ(QtServiceBase::instance(), &service);
        }
        EXPECT_EQ(QtServiceBase::instance(), nullptr);
        // ASSERT ends the case before front() is read, when a warning was expected but never came.
        ASSERT_EQ(messages.messages.size(), c.warning ? 1u : 0u);
        if (c.warning) {
            EXPECT_EQ(messages.messages.front().text, QLatin1String(c.warning));
        }
    }
}

TEST(QtServiceBaseTest, FindsTheProgramLikeAShell)
{
    QTemporaryDir root;
    ASSERT_TRUE(QDir(root.path()).mkpath("bin"));
    ASSERT_TRUE(QDir(root.path()).mkpath("work/relbin"));
    for (const char* file : {"bin/prog", "work/relbin/prog", "work/here"}) {
        QFile f(root.filePath(file));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const QString bin = root.filePath("bin");
    const QString work = root.filePath("work");

    struct Case
    {
        QString argv0;
        std::optional<QString> path;
        QString expected;
    };
    // Traced from work: "prog" under "relbin:<bin>" tries relbin against the current folder first
    // and finds work/relbin/prog. Under "/nonexistent" nothing matches, and the result is
    // work/prog although no such file exists. A name with a slash skips PATH, so "../bin/prog"
    // becomes bin/prog with the ".." removed.
    const Case cases[] = {
        {"/opt/orb/bin/orb_service", "/usr/bin", "/opt/orb/bin/orb_service"},
        {"prog", "/nonexistent:" + bin, bin + "/prog"},
        {"prog", QString("relbin:") + bin, work + "/relbin/prog"},
        {"prog", "/nonexistent", work + "/prog"},
        {"prog", std::nullopt, work + "/prog"},
        // An empty entry is the current folder.
        {"here", "/nonexistent::" + bin, work + "/here"},
        {"../bin/prog", "/usr/bin", bin + "/prog"},
        {"./relbin/prog", "/usr/bin", work + "/relbin/prog"},
    };

    const QByteArray savedPath = qgetenv("PATH");
    const QString savedCurrent = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(work));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv0.toStdString() + " with PATH " +
                     c.path.value_or("(unset)").toStdString());
        if (c.path)
            qputenv("PATH", c.path->toLocal8Bit());
        else
            qunsetenv("PATH");
        const QtServiceBasePrivate d(nullptr, QStringLiteral("ORB"), {c.argv0});
        EXPECT_EQ(d.filePath(), c.expected);
    }
    qputenv("PATH", savedPath);
    QDir::setCurrent(savedCurrent);

    // With no arguments there is nothing to search for, and the path is empty.
    const QtServiceBasePrivate noArguments(nullptr, QStringLiteral("ORB"), {});
    EXPECT_EQ(noArguments.filePath(), QString());
}

} // namespace
