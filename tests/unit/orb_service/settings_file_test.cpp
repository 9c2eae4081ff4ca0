#include "settings_file.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include <functional>
#include <iterator>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using orb::SettingsFile;

namespace {

QByteArray fileText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeText(const QString& path, const QByteArray& text)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

// A value as the file gives it: a list of two texts or more, a text, or none. The store writes a
// list of one as a text and an empty one as none; numbers and flags are texts in the file.
QVariant normalised(const QVariant& value)
{
    if (value.userType() == QMetaType::QStringList) {
        const QStringList list = value.toStringList();
        return list.size() > 1 ? QVariant(list) : list.isEmpty() ? QVariant() : list.first();
    }
    return value.isValid() ? QVariant(value.toString()) : QVariant();
}

// Every form the settings store writes reads as the store itself reads it: texts with escapes and
// quotes, '@' marks, lists, flags and numbers, no value.
TEST(SettingsFileTest, FilesTheSettingsStoreWroteReadAsTheStoreReadsThem)
{
    const QVariant values[] = {
        "/dev/ttyS0",
        "a;b,c=d",
        " lead and trail ",
        "quote \" and back\\slash",
        "C:\\dir\\",
        "\xc3\xa9t\xc3\xa9 \t tab \xe4\xb8\xad",
        QString::fromUtf8("\xf0\x9f\x98\x80 outside the BMP"),
        QString("\x01"
                "f1 a control character, then hex digits"),
        QString(QChar(0)) + "7 a NUL, then an octal digit",
        "line\nbreak\rand\vmore\a\b\f",
        "@at",
        "@@twice",
        "",
        QStringList{"127.0.0.2:123", "host:124"},
        QStringList{"one:123"},
        QStringList{"with, comma", " blank ", "\"q\""},
        QStringList{},
        true,
        false,
        120000,
        -5,
        QVariant(),
    };
    QTemporaryDir folder;
    const QString path = folder.filePath("ORB.conf");
    {
        QSettings store(path, QSettings::IniFormat);
        for (int i = 0; i < int(std::size(values)); ++i)
            store.setValue(QString("key%1").arg(i), values[i]);
    }
    const SettingsFile read(path);
    ASSERT_FALSE(read.isUnreadable()) << read.error().toStdString();
    EXPECT_TRUE(read.linesNotUnderstood().isEmpty());
    // The store's own reading of the file (in this process it gives back what it wrote).
    const QSettings store(path, QSettings::IniFormat);
    for (int i = 0; i < int(std::size(values)); ++i) {
        const QString key = QString("key%1").arg(i);
        SCOPED_TRACE(key.toStdString() + ": " + store.value(key).toString().toStdString());
        ASSERT_TRUE(read.contains(key));
        EXPECT_EQ(normalised(read.value(key)), normalised(store.value(key)));
    }

    // Forms that people and older versions wrote by hand.
    const struct
    {
        const char* line;
        QVariant value;
    } written[] = {
        {"a=\"@String(text, with comma)\"", "text, with comma"},
        {"a=@String(unclosed", "@String(unclosed"},
        {"a=\"quoted\" , plain , \"\"", QStringList{"quoted", "plain", ""}},
        {"a=\"caf\\xe9\"", QString::fromUtf8("caf\xc3\xa9")},
        {"a = spaced out\t", "spaced out"},
        {"a=x ; a comment", "x"},
        {"a=x # a comment", "x"},
        {"a=x#y", "x#y"},
        {"a=\"x # y ; z\" # comment", "x # y ; z"},
        {"a=", ""},
    };
    for (const auto& form : written) {
        SCOPED_TRACE(form.line);
        const SettingsFile file = SettingsFile::fromText(QByteArray(form.line) + '\n');
        EXPECT_TRUE(file.linesNotUnderstood().isEmpty());
        EXPECT_EQ(normalised(file.value("a")), normalised(form.value));
    }
}

TEST(SettingsFileTest, LinesNotUnderstoodAreNamedAndKeptByteForByte)
{
    const QByteArray lines[] = {
        "note=C:\\dir\\",       "note=it's 2\" wide",
        "note=\"unclosed",      "aaa=x\\;c",
        "gps_port=caf\xe9",     "[broken",
        "just words",           "=no key",
        "a=@Variant(\x01\x02)", "a=\\x",
        "a=\\x10000",           "[x] trailing",
    };
    QByteArray text = "offset_limit=5000\n";
    for (const QByteArray& line : lines)
        text += line + "\r\n";
    text += "servers=127.0.0.2\n";
    const SettingsFile file = SettingsFile::fromText(text);
    const QList<SettingsFile::Line> found = file.linesNotUnderstood();
    ASSERT_EQ(found.size(), int(std::size(lines)));
    for (int i = 0; i < found.size(); ++i) {
        SCOPED_TRACE(lines[i].constData());
        EXPECT_EQ(found.at(i).number, i + 2);
        EXPECT_EQ(found.at(i).text, lines[i]);
    }
    EXPECT_EQ(file.value("offset_limit").toString(), "5000");
    EXPECT_EQ(file.value("servers").toString(), "127.0.0.2");
    EXPECT_EQ(file.values().size(), 2);

    // A save writes its values and keeps every other line, and reads back the same.
    const QByteArray saved = file.textWith({{"offset_limit", 6000}, {"gps_port", "/dev/x"}});
    for (const QByteArray& line : lines)
        EXPECT_TRUE(saved.split('\n').contains(line)) << line.constData();
    const SettingsFile again = SettingsFile::fromText(saved);
    EXPECT_EQ(again.linesNotUnderstood().size(), int(std::size(lines)));
    EXPECT_EQ(again.value("offset_limit").toString(), "6000");
    EXPECT_EQ(again.value("servers").toString(), "127.0.0.2");
    EXPECT_EQ(again.value("gps_port").toString(), "/dev/x");
}

TEST(SettingsFileTest, OtherSectionsAndKeysStayAsWritten)
{
    const QByteArray text = "[other]\n"
                            "servers=127.0.0.9 ; theirs\n"
                            "[General]\n"
                            "servers=127.0.0.2\n"
                            "general/servers=127.0.0.8\n"
                            "unknown = \"kept\"  \n"
                            "[general]\n"
                            "servers=127.0.0.7\n";
    const SettingsFile file = SettingsFile::fromText(text);
    EXPECT_EQ(file.value("servers").toString(), "127.0.0.2");
    EXPECT_EQ(file.otherKeys(), (QStringList{"other/servers", "general/servers"}));
    EXPECT_EQ(file.textWith({{"servers", QStringList{"127.0.0.3:123"}}}),
              "[General]\n"
              "servers=127.0.0.3:123\n"
              "general/servers=127.0.0.8\n"
              "unknown = \"kept\"  \n"
              "\n"
              "[other]\n"
              "servers=127.0.0.9 ; theirs\n"
              "[general]\n"
              "servers=127.0.0.7\n");
}

// Texts made of what quoting and escapes must get right.
QString randomText(std::mt19937& random)
{
    static const QString PIECES[] = {
        "a",
        "Z",
        "0",
        "f",
        " ",
        "\t",
        "\"",
        "\\",
        ";",
        "#",
        ",",
        "=",
        "@",
        "[",
        "]",
        "\n",
        "\r",
        QString(QChar(0)),
        "\x01",
        "\x7f",
        QString::fromUtf8("\xc3\xa9"),
        QString::fromUtf8("\xe4\xb8\xad"),
        QString::fromUtf8("\xf0\x9f\x98\x80"),
        "\\x",
        "@String(",
        "@Invalid()",
        "%5F",
    };
    QString text;
    const int length = int(random() % 12);
    for (int i = 0; i < length; ++i)
        text += PIECES[random() % std::size(PIECES)];
    return text;
}

TEST(SettingsFileTest, GeneratedValuesOfEveryKeyReadBackAsWritten)
{
    const QString keys[] = {"gps_port",
                            "gps_port_baud_rate",
                            "gps_port_pps_pinout",
                            "gps_sender_port",
                            "gps_sender_port_baud_rate",
                            "offset_limit",
                            "correction_max_step_msecs",
                            "servers",
                            "debug_logging",
                            "adjtimex_tuning"};
    std::mt19937 random(20261213);
    int checked = 0;
    for (int round = 0; round < 2000; ++round) {
        QList<QPair<QString, QVariant>> values;
        for (const QString& key : keys) {
            switch (random() % 4) {
            case 0: {
                QStringList list;
                const int count = int(random() % 4);
                for (int i = 0; i < count; ++i)
                    list << randomText(random);
                values.append({key, list});
                break;
            }
            case 1:
                values.append({key, bool(random() % 2)});
                break;
            case 2:
                values.append({key, int(random() % 2000001) - 1000000});
                break;
            default:
                values.append({key, randomText(random)});
            }
        }
        const QByteArray text = SettingsFile::fromText("").textWith(values);
        const SettingsFile read = SettingsFile::fromText(text);
        ASSERT_TRUE(read.linesNotUnderstood().isEmpty()) << text.constData();
        for (const auto& value : values) {
            SCOPED_TRACE(text.toStdString());
            const QVariant& written = value.second;
            const QVariant got = read.value(value.first);
            if (written.userType() == QMetaType::QStringList) {
                const QStringList list = written.toStringList();
                if (list.size() > 1)
                    ASSERT_EQ(got.toStringList(), list);
                else
                    ASSERT_EQ(got.toString(), list.value(0));
            } else {
                ASSERT_EQ(got.toString(), written.toString());
            }
            ++checked;
        }
    }
    EXPECT_EQ(checked, 20000);
}

// A random line: a setting of its own key with a value of random bytes, a comment, a blank line or
// one not understood. Never a section header, which is the one line that governs others.
QByteArray randomLine(std::mt19937& random, int key)
{
    static const QByteArray PIECES[] = {
        "a",        "1",    " ",    "\t",       "\"",         "\\",  ";",    "#",
        ",",        "=",    "@",    "[",        "]",          "\\x", "\\\\", "\\\"",
        "\xc3\xa9", "\xe9", "\xff", "@String(", "@Invalid()", "%",   "/",
    };
    QByteArray value;
    const int length = int(random() % 10);
    for (int i = 0; i < length; ++i)
        value += PIECES[random() % std::size(PIECES)];
    switch (random() % 6) {
    case 0:
        return "# " + value;
    case 1: // blank, or no setting and no section
        return value.isEmpty() ? QByteArray() : "x" + value.replace('=', ':');
    default:
        return "k" + QByteArray::number(key) + (random() % 2 ? " = " : "=") + value;
    }
}

TEST(SettingsFileTest, RemovingOrChangingALineLeavesEveryOtherLinesValue)
{
    static const QByteArray ENDS[] = {"\n", "\r\n", "\r"};
    std::mt19937 random(1213);
    for (int round = 0; round < 3000; ++round) {
        QList<QByteArray> lines;
        const int count = 2 + int(random() % 12);
        for (int i = 0; i < count; ++i)
            lines << randomLine(random, i);
        const auto text = [&](const QList<QByteArray>& of) {
            QByteArray bytes;
            for (const QByteArray& line : of)
                bytes += line + ENDS[random() % std::size(ENDS)];
            return bytes;
        };
        const SettingsFile before = SettingsFile::fromText(text(lines));
        const int changed = int(random() % count);
        QList<QByteArray> after_lines = lines;
        if (random() % 2)
            after_lines.removeAt(changed);
        else
            after_lines[changed] = randomLine(random, count + 1);
        const SettingsFile after = SettingsFile::fromText(text(after_lines));

        const QString changed_key = QString("k%1").arg(changed);
        QVariantMap expected = before.values();
        expected.remove(changed_key);
        QVariantMap got = after.values();
        got.remove(changed_key);
        got.remove(QString("k%1").arg(count + 1));
        ASSERT_EQ(got, expected) << text(lines).toStdString() << "\nline " << changed + 1
                                 << " now: " << after_lines.value(changed).toStdString();
    }
}

TEST(SettingsFileTest, FileThatIsNoSettingsFileIsUnreadableAndReadWithoutBlocking)
{
    struct Case
    {
        const char* name;
        std::function<void(const QString& path)> make;
        QString reason;
    };
    const Case cases[] = {
        {"a folder", [](const QString& path) { QDir().mkpath(path); }, "it is not a plain file"},
        {"a FIFO",
         [](const QString& path) { ASSERT_EQ(::mkfifo(QFile::encodeName(path), 0600), 0); },
         "it is not a plain file"},
        {"a link to a FIFO",
         [](const QString& path) {
             ASSERT_EQ(::mkfifo(QFile::encodeName(path + ".fifo"), 0600), 0);
             ASSERT_TRUE(QFile::link(path + ".fifo", path));
         },
         "it is not a plain file"},
        {"a sparse file of 512 MB",
         [](const QString& path) {
             writeText(path, "offset_limit=5000\n");
             ASSERT_TRUE(QFile::resize(path, 512LL * 1024 * 1024));
         },
         "it is larger than 1048576 bytes"},
        {"a file in UTF-16",
         [](const QString& path) {
             const QString text = "[General]\noffset_limit=5000\n";
             writeText(path, QByteArray("\xff\xfe") +
                                 QByteArray(reinterpret_cast<const char*>(text.utf16()),
                                            text.size() * 2));
         },
         "it holds NUL bytes, as a UTF-16 or binary file does, and is no UTF-8 text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        const QString path = folder.filePath("ORB.conf");
        c.make(path);
        const SettingsFile file(path);
        EXPECT_TRUE(file.isUnreadable());
        EXPECT_EQ(file.error(), c.reason);
        EXPECT_TRUE(file.values().isEmpty());
    }
    QTemporaryDir folder;
    const SettingsFile absent(folder.filePath("ORB.conf"));
    EXPECT_FALSE(absent.isUnreadable());
    EXPECT_TRUE(absent.values().isEmpty());
}

TEST(SettingsFileTest, SaveKeepsOwnerAndModeAndLeavesNothingBesideIt)
{
    QTemporaryDir folder;
    const QString path = folder.filePath("ORB.conf");
    QString error;
    ASSERT_TRUE(SettingsFile::write(path, "[General]\noffset_limit=5000\n", &error));
    ASSERT_EQ(::chmod(QFile::encodeName(path), 0640), 0);
    // Another owner, where this process may give one (as root, as the daemon often runs).
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(QFile::encodeName(path), 4321, 4322), 0);
    }

    // What a save cut short by a crash left goes at the next start, and at the next save.
    writeText(SettingsFile::temporaryPath(path), "left by a crash");
    const SettingsFile read(path);
    EXPECT_FALSE(QFile::exists(SettingsFile::temporaryPath(path)));
    writeText(SettingsFile::temporaryPath(path), "left by a crash");
    ASSERT_TRUE(SettingsFile::write(path, read.textWith({{"offset_limit", 7000}}), &error))
        << error.toStdString();
    EXPECT_EQ(fileText(path), "[General]\noffset_limit=7000\n");
    struct stat info
    {
    };
    ASSERT_EQ(::stat(QFile::encodeName(path), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(info.st_uid, 4321u);
        EXPECT_EQ(info.st_gid, 4322u);
    }
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"ORB.conf"});
}

} // namespace
