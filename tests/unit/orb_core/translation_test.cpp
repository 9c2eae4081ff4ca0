/*
 * Tests translation loading against a temporary folder of .qm files. For the length of each test,
 * the fixture captures every Qt log message into g_messages. Afterwards it deletes the translators
 * parented to the application, so each test starts with none installed. Each test can then check
 * both the single summary message and the translator count.
 */
#include <orb_core/translation.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTranslator>

#include <algorithm>

namespace {

struct LoggedMessage
{
    QtMsgType type;
    QString text;
};

// Shared between collectMessage and the tests. SetUp empties it, so only messages from the running
// test remain.
QList<LoggedMessage> g_messages;

void collectMessage(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    g_messages.append({type, text});
}

class TranslationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        g_messages.clear();
        // The previous handler is kept so that TearDown can put it back. Without that, later tests
        // would keep writing into g_messages.
        m_previous = qInstallMessageHandler(collectMessage);
    }

    void TearDown() override
    {
        qInstallMessageHandler(m_previous);
        // Deleting a translator takes it out of the application again.
        qDeleteAll(QCoreApplication::instance()->findChildren<QTranslator*>(
            QString(), Qt::FindDirectChildrenOnly));
    }

    // Writes the content under the given name in the temporary folder. A failed open records a
    // fatal failure and returns from this helper.
    void writeFile(const QString& name, const QByteArray& content)
    {
        QFile file(m_dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    // The smallest file the application accepts: the magic number and a message block holding
    // only its end mark (a translator without any block counts as empty and is refused).
    static QByteArray minimalQm()
    {
        return QByteArray::fromHex("3cb86418caef9c95cd211cbf60a1bddd"
                                   "69"
                                   "00000001"
                                   "01");
    }

    // Removed with its contents when the fixture is destroyed after each test.
    QTemporaryDir m_dir;
    QtMessageHandler m_previous = nullptr;
};

TEST_F(TranslationTest, ListsOnlyQmFilesOfTheFolder)
{
    writeFile("a.qm", minimalQm());
    writeFile("b.qm", "junk");
    writeFile("notes.txt", "text");
    writeFile("qm", "no suffix");
    ASSERT_TRUE(QDir(m_dir.path()).mkdir("folder.qm"));

    QStringList names;
    for (const orb::TranslationFile& file : orb::getTranslationFiles(m_dir.path())) {
        EXPECT_EQ(file.directory, QDir(m_dir.path()).absolutePath());
        names.append(file.filename);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (QStringList{"a.qm", "b.qm"}));
}

// A missing folder still produces the debug summary, with no file names after its prefix.
TEST_F(TranslationTest, MissingFolderInstallsNothingAndNamesNoFile)
{
    const QString missing = m_dir.filePath("missing");
    EXPECT_TRUE(orb::getTranslationFiles(missing).isEmpty());

    orb::loadTranslation(missing);

    ASSERT_EQ(g_messages.size(), 1);
    EXPECT_EQ(g_messages.at(0).type, QtDebugMsg);
    EXPECT_EQ(g_messages.at(0).text, QString("All the translation files have been loaded:\n\t"));
    EXPECT_TRUE(QCoreApplication::instance()->findChildren<QTranslator*>().isEmpty());
}

// The listing order is free, so both orders of the two paths are accepted. Each loaded file
// becomes one translator child of the application.
TEST_F(TranslationTest, AllFilesLoadedGivesADebugListOfThem)
{
    writeFile("a.qm", minimalQm());
    writeFile("b.qm", minimalQm());

    orb::loadTranslation(m_dir.path());

    ASSERT_EQ(g_messages.size(), 1);
    EXPECT_EQ(g_messages.at(0).type, QtDebugMsg);
    const QString dir = QDir(m_dir.path()).absolutePath();
    const QString a = dir + "/a.qm";
    const QString b = dir + "/b.qm";
    const QString prefix = "All the translation files have been loaded:\n\t";
    EXPECT_TRUE(g_messages.at(0).text == prefix + a + "\n\t" + b ||
                g_messages.at(0).text == prefix + b + "\n\t" + a)
        << g_messages.at(0).text.toStdString();
    EXPECT_EQ(QCoreApplication::instance()->findChildren<QTranslator*>().size(), 2);
}

// A file that cannot be loaded is named in the not-loaded part of a single warning and gets no
// translator, while the good file is still installed.
TEST_F(TranslationTest, UnreadableFileGivesAWarningAndIsNotInstalled)
{
    writeFile("good.qm", minimalQm());
    writeFile("bad.qm", "not a translation");

    orb::loadTranslation(m_dir.path());

    ASSERT_EQ(g_messages.size(), 1);
    EXPECT_EQ(g_messages.at(0).type, QtWarningMsg);
    const QString dir = QDir(m_dir.path()).absolutePath();
    EXPECT_EQ(g_messages.at(0).text,
              QString("Not all the translation files have been loaded.\n\tNot loaded files:\n\t\t"
                      "%1/bad.qm\n\tLoaded files:\n\t\t%1/good.qm")
                  .arg(dir));
    EXPECT_EQ(QCoreApplication::instance()->findChildren<QTranslator*>().size(), 1);
}

} // namespace
