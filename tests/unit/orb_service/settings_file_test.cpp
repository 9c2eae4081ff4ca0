/*
 * Tests orb::SettingsFile, which reads a settings file into the values of its own section, names
 * the lines it cannot understand and, through textWith, builds the text of a save that keeps every
 * other line. The first tests compare its reading with QSettings' own reading and with forms
 * written by hand. Seeded generators check that values read back as written, that changing one
 * line leaves every other line's value alone, and that the lines of other or unreadable sections
 * survive a save byte for byte. The last tests run the reading constructor and write against the
 * file system: files that are not plain or too large, the size bound on saves, write and owner
 * checks through the FileSystem hooks, links, and temporary files left behind.
 */
#include "settings_file.h"

#include "folder_entries.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include <functional>
#include <iterator>
#include <random>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using orb::SettingsFile;
using orb::test::folderEntries;

namespace {

// Gives an empty array when the file cannot be opened, so a missing file and an empty one compare
// alike in the expectations below.
QByteArray fileText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A failed ASSERT_TRUE here returns only from this helper, not from the calling test, which then
// goes on with whatever the file holds.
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
    // For example QStringList{"one:123"} becomes the text "one:123", and QStringList{} becomes an
    // invalid QVariant, matching what the store gives back.
    if (value.userType() == QMetaType::QStringList) {
        const QStringList list = value.toStringList();
        return list.size() > 1 ? QVariant(list) : list.isEmpty() ? QVariant() : list.first();
    }
    // Flags and numbers become their text, so true compares as "true" and 120000 as "120000", as
    // they are read from the file.
    return value.isValid() ? QVariant(value.toString()) : QVariant();
}

// Every form the settings store writes reads as the store itself reads it: texts with escapes and
// quotes, '@' marks, lists, flags and numbers, no value.
TEST(SettingsFileTest, FilesTheSettingsStoreWroteReadAsTheStoreReadsThem)
{
    // Each value is stored under "key" plus its index, so key0 is "/dev/ttyS0" and key21 is the
    // invalid QVariant.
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
    // A fresh folder for each run, removed with its contents when the object goes out of scope.
    QTemporaryDir folder;
    const QString path = folder.filePath("ORB.conf");
    {
        QSettings store(path, QSettings::IniFormat);
        // The store is scoped so that it is destroyed, and its values flushed to the file, before
        // SettingsFile reads the path.
        for (int i = 0; i < int(std::size(values)); ++i)
            store.setValue(QString("key%1").arg(i), values[i]);
    }
    const SettingsFile read(path);
    ASSERT_FALSE(read.isUnreadable()) << read.error().toStdString();
    // Nothing the store wrote may be set aside as not understood, controls, NUL and '@' marks
    // included.
    EXPECT_TRUE(read.linesNotUnderstood().isEmpty());
    // The store's own reading of the file (in this process it gives back what it wrote).
    const QSettings store(path, QSettings::IniFormat);
    // Both readers are compared key by key after normalising, since the two sides give lists,
    // empty values and numbers in different types.
    for (int i = 0; i < int(std::size(values)); ++i) {
        const QString key = QString("key%1").arg(i);
        // The trace shows the store's reading of the key, so a failure names both the key and the
        // text it should have had.
        SCOPED_TRACE(key.toStdString() + ": " + store.value(key).toString().toStdString());
        ASSERT_TRUE(read.contains(key));
        // The comparison goes through normalised, so a one-item list and its single text count as
        // equal on either side.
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
    // Each hand-written line is read on its own as a one-line file whose only key is "a".
    for (const auto& form : written) {
        SCOPED_TRACE(form.line);
        // fromText reads bytes without a file, so these forms need no folder.
        const SettingsFile file = SettingsFile::fromText(QByteArray(form.line) + '\n');
        EXPECT_TRUE(file.linesNotUnderstood().isEmpty());
        EXPECT_EQ(normalised(file.value("a")), normalised(form.value));
    }
}

// Not-understood lines, given CRLF endings, must come back by line number and exact bytes, give no
// value, and survive a save.
TEST(SettingsFileTest, LinesNotUnderstoodAreNamedAndKeptByteForByte)
{
    // Each line here is one the reader must refuse: broken quoting or escapes, bytes that are not
    // UTF-8, a line with no '=', an empty key, or an '@Variant' value.
    const QByteArray lines[] = {
        "note=C:\\dir\\", "note=it's 2\" wide",   "note=\"unclosed",
        "aaa=x\\;c",      "gps_port=caf\xe9",     "just words",
        "=no key",        "a=@Variant(\x01\x02)", "a=\\x",
        "a=\\x10000",
    };
    QByteArray text = "offset_limit=5000\n";
    for (const QByteArray& line : lines)
        text += line + "\r\n";
    // The readable lines on either side check that refused lines in between do not stop reading or
    // shift what follows.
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
    // Only the two readable settings give values; even the refused "gps_port" line gives none.
    EXPECT_EQ(file.values().size(), 2);

    // A save writes its values and keeps every other line, and reads back the same.
    const QByteArray saved = file.textWith({{"offset_limit", 6000}, {"gps_port", "/dev/x"}});
    // Each refused line must still appear, unchanged, as a whole line of the saved text, even
    // though its key "gps_port" is now also written.
    for (const QByteArray& line : lines)
        EXPECT_TRUE(saved.split('\n').contains(line)) << line.constData();
    // Reading the save again finds the same refused lines plus the new values, so the added
    // gps_port line is not shadowed by the kept one.
    const SettingsFile again = SettingsFile::fromText(saved);
    EXPECT_EQ(again.linesNotUnderstood().size(), int(std::size(lines)));
    EXPECT_EQ(again.value("offset_limit").toString(), "6000");
    EXPECT_EQ(again.value("servers").toString(), "127.0.0.2");
    EXPECT_EQ(again.value("gps_port").toString(), "/dev/x");
}

// Only keys under the exact header "[General]" are settings; other sections and keys holding a '/'
// are listed as other keys and kept as written.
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
    // Other keys carry their section as a prefix; this file lists two such names.
    EXPECT_EQ(file.otherKeys(), (QStringList{"other/servers", "general/servers"}));
    // The expected save puts the service's section first, with "servers" rewritten in place as one
    // text for the one-item list and "unknown" kept with its quotes and spaces, then a blank line,
    // then the other sections in their order.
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

// A header that cannot be read may have been meant for any section: nothing under it is taken, and
// a save keeps it and its lines where they were.
TEST(SettingsFileTest, UnreadableSectionHeaderStartsASectionThatIsNotTheServices)
{
    // Headers that are not UTF-8, have text after the bracket, lack the closing bracket, or start
    // with blanks; none may be taken as "[General]".
    const QByteArray headers[] = {
        "[R\xe9glages]", "[Other] x", "[Other", "[General] x", "  [General", "[\xff]",
    };
    for (const QByteArray& header : headers) {
        SCOPED_TRACE(header.toStdString());
        const QByteArray theirs = header + "\noffset_limit=100\nservers = theirs ; kept\n";
        const SettingsFile file =
            SettingsFile::fromText("[General]\noffset_limit=7000\n" + theirs + "[General]\nx=1\n");
        // The "offset_limit=100" under the unreadable header must not replace the earlier 7000.
        EXPECT_EQ(file.value("offset_limit").toString(), "7000");
        EXPECT_FALSE(file.contains("servers"));
        EXPECT_EQ(file.value("x").toString(), "1");
        // Named once, by the header; its keys are not named again as keys of another section.
        ASSERT_EQ(file.linesNotUnderstood().size(), 1);
        EXPECT_EQ(file.linesNotUnderstood().first().number, 3);
        EXPECT_EQ(file.linesNotUnderstood().first().text, header);
        // Keys under the unreadable header are not listed as other keys either.
        EXPECT_TRUE(file.otherKeys().isEmpty());

        const QByteArray saved = file.textWith({{"offset_limit", 8000}});
        // The header and its two lines stay together after a line break, in the order they were
        // written.
        EXPECT_TRUE(saved.contains("\n" + theirs)) << saved.constData();
        const SettingsFile again = SettingsFile::fromText(saved);
        EXPECT_EQ(again.value("offset_limit").toString(), "8000");
        EXPECT_EQ(again.value("x").toString(), "1");
        // A second save of the same values gives the same bytes, so repeated saves do not move or
        // grow the file.
        EXPECT_EQ(again.textWith({{"offset_limit", 8000}}), saved);
    }
}

// Texts made of what quoting and escapes must get right.
QString randomText(std::mt19937& random)
{
    // Pieces are drawn with equal chance; a few of them are several characters long, so escapes
    // and '@' forms show up whole.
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
    // Between 0 and 11 pieces, so empty texts are among those generated.
    const int length = int(random() % 12);
    for (int i = 0; i < length; ++i)
        text += PIECES[random() % std::size(PIECES)];
    return text;
}

// Each round writes every key with a random list, flag, number or text into an empty file and
// checks each value reads back from the saved text.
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
    // A fixed seed makes every run generate the same files, so a failure can be reproduced.
    std::mt19937 random(20261213);
    int checked = 0;
    for (int round = 0; round < 2000; ++round) {
        QList<QPair<QString, QVariant>> values;
        for (const QString& key : keys) {
            // The four cases draw a list of 0 to 3 texts, a flag, a number or a single text, with
            // equal chance.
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
                // random() % 2000001 lies in 0 to 2000000, so the number lies in -1000000 to
                // 1000000.
                values.append({key, int(random() % 2000001) - 1000000});
                break;
            default:
                values.append({key, randomText(random)});
            }
        }
        // textWith on an empty file writes only the given values, so the read below sees nothing
        // else.
        const QByteArray text = SettingsFile::fromText("").textWith(values);
        const SettingsFile read = SettingsFile::fromText(text);
        ASSERT_TRUE(read.linesNotUnderstood().isEmpty()) << text.constData();
        for (const auto& value : values) {
            SCOPED_TRACE(text.toStdString());
            const QVariant& written = value.second;
            const QVariant got = read.value(value.first);
            // A list of two or more must come back as that list; a one-item list as its text and
            // an empty list as the empty text, since the file keeps no list of fewer than two.
            if (written.userType() == QMetaType::QStringList) {
                const QStringList list = written.toStringList();
                if (list.size() > 1)
                    ASSERT_EQ(got.toStringList(), list);
                else
                    ASSERT_EQ(got.toString(), list.value(0));
            } else {
                // Flags and numbers compare by text, so a written false must read back as "false".
                ASSERT_EQ(got.toString(), written.toString());
            }
            ++checked;
        }
    }
    // 2000 rounds of 10 keys each give 20000 checks, which proves no round was skipped.
    EXPECT_EQ(checked, 20000);
}

// A random line: a setting of its own key with a value of random bytes, a comment, a blank line or
// one not understood. Never a section header, which is the one line that governs others.
QByteArray randomLine(std::mt19937& random, int key)
{
    // Pieces include bytes that are not UTF-8, broken escapes and '@' forms, so many lines built
    // from them are refused.
    static const QByteArray PIECES[] = {
        "a",        "1",    " ",    "\t",       "\"",         "\\",  ";",    "#",
        ",",        "=",    "@",    "[",        "]",          "\\x", "\\\\", "\\\"",
        "\xc3\xa9", "\xe9", "\xff", "@String(", "@Invalid()", "%",   "/",
    };
    QByteArray value;
    const int length = int(random() % 10);
    for (int i = 0; i < length; ++i)
        value += PIECES[random() % std::size(PIECES)];
    // Case 0 gives a comment (one in six), case 1 a blank or refused line (one in six), and cases
    // 2 to 5 a setting (four in six).
    switch (random() % 6) {
    case 0:
        return "# " + value;
    case 1: // blank, or no setting and no section
        // Starting with 'x' and having no '=' keeps the line from being a header or a setting.
        return value.isEmpty() ? QByteArray() : "x" + value.replace('=', ':');
    default:
        // The key is unique to the line, so each line's value can be told apart from every other
        // line's.
        return "k" + QByteArray::number(key) + (random() % 2 ? " = " : "=") + value;
    }
}

// Since no line is a header, each line's reading must depend only on itself, whatever the line
// endings.
TEST(SettingsFileTest, RemovingOrChangingALineLeavesEveryOtherLinesValue)
{
    // Endings are drawn per line and drawn again each time text runs, so the two files differ in
    // their endings as well.
    static const QByteArray ENDS[] = {"\n", "\r\n", "\r"};
    std::mt19937 random(1213);
    for (int round = 0; round < 3000; ++round) {
        QList<QByteArray> lines;
        // 2 to 13 lines, so there is always a line left besides the one changed.
        const int count = 2 + int(random() % 12);
        for (int i = 0; i < count; ++i)
            lines << randomLine(random, i);
        const auto text = [&](const QList<QByteArray>& of) {
            QByteArray bytes;
            for (const QByteArray& line : of)
                bytes += line + ENDS[random() % std::size(ENDS)];
            return bytes;
        };
        // Values read from the first file are the baseline for every untouched key.
        const SettingsFile before = SettingsFile::fromText(text(lines));
        const int changed = int(random() % count);
        QList<QByteArray> after_lines = lines;
        // Half the rounds drop the line and half replace it with a new line whose key, count plus
        // 1, no first-file line uses.
        if (random() % 2)
            after_lines.removeAt(changed);
        else
            after_lines[changed] = randomLine(random, count + 1);
        const SettingsFile after = SettingsFile::fromText(text(after_lines));

        // The changed line's key is removed from both sides, since its value may rightly differ or
        // be gone.
        const QString changed_key = QString("k%1").arg(changed);
        QVariantMap expected = before.values();
        expected.remove(changed_key);
        QVariantMap got = after.values();
        got.remove(changed_key);
        // The replacement line's key is removed from the second file only, since the first file
        // never had it.
        got.remove(QString("k%1").arg(count + 1));
        // On failure the message shows the first file and the changed line, numbered from 1.
        ASSERT_EQ(got, expected) << text(lines).toStdString() << "\nline " << changed + 1
                                 << " now: " << after_lines.value(changed).toStdString();
    }
}

// A header, readable or not, ours or not.
QByteArray randomHeader(std::mt19937& random, bool* ours)
{
    // Each entry says whether reading should take the lines under it as the service's settings.
    static const struct
    {
        QByteArray text;
        bool ours;
    } HEADERS[] = {
        {"[General]", true},  {" [General] ; again", true},
        {"[]", true},         {"[other]", false},
        {"[general]", false}, {"[General] x", false},
        {"[Other", false},    {"[R\xe9glages]", false},
        {"[a]b]", false},     {"[\xc3\xa9t\xc3\xa9]", false},
    };
    // One header is drawn with equal chance, and its flag is passed back through ours.
    const auto& header = HEADERS[random() % std::size(HEADERS)];
    *ours = header.ours;
    return header.text;
}

// Files of settings in sections, some of which cannot be read: every line of the service's sections
// is taken, no other line is, and a save writes the values given, keeps every other line as it was
// read and reads back the same.
TEST(SettingsFileTest, GeneratedFilesWithSectionHeadersReadBackTheSameAcrossASave)
{
    // Settings lines have keys k0 to k4 and number values; the expected values follow each
    // header's flag.
    std::mt19937 random(4812);
    for (int round = 0; round < 3000; ++round) {
        QByteArray text;
        QVariantMap ours;
        QList<QByteArray> theirs;
        // Lines before any header belong to the service's section.
        bool in_ours = true;
        const int count = 1 + int(random() % 16);
        for (int i = 0; i < count; ++i) {
            QByteArray line;
            // About one line in four is a header, which sets whether the following lines are the
            // service's.
            if (random() % 4 == 0) {
                line = randomHeader(random, &in_ours);
            } else {
                const QByteArray key = "k" + QByteArray::number(int(random() % 5));
                const QByteArray value = QByteArray::number(uint(random()));
                line = key + (random() % 2 ? " = " : "=") + value;
                // A later line with the same key overwrites the earlier, so the last value in the
                // service's sections is the expected one.
                if (in_ours)
                    ours.insert(QString::fromLatin1(key), QString::fromLatin1(value));
            }
            // A header that is not the service's is itself one of the lines a save must keep.
            if (!in_ours)
                theirs << line;
            text += line + '\n';
        }
        SCOPED_TRACE(text.toStdString());
        const SettingsFile read = SettingsFile::fromText(text);
        // Every line of the service's sections is taken and no other line is.
        ASSERT_EQ(read.values(), ours);

        QList<QPair<QString, QVariant>> written;
        QVariantMap expected = ours;
        // About half the keys get a new value; the rest keep what was read.
        for (int key = 0; key < 5; ++key) {
            if (random() % 2 == 0)
                continue;
            const QString value = QString::number(uint(random()));
            written.append({QString("k%1").arg(key), value});
            expected.insert(QString("k%1").arg(key), value);
        }
        const QByteArray saved = read.textWith(written);
        const SettingsFile again = SettingsFile::fromText(saved);
        ASSERT_EQ(again.values(), expected) << saved.constData();
        // The lines of the sections not ours, in their order.
        QList<QByteArray> kept = saved.split('\n');
        kept = kept.mid(kept.indexOf(QByteArray()) + 1);
        // Blank lines are dropped from the kept lines, since no generated line is empty and theirs
        // holds none.
        kept.removeAll(QByteArray());
        ASSERT_EQ(kept, theirs) << saved.constData();
        // Other keys listed before the save are listed again after it.
        ASSERT_EQ(again.otherKeys(), read.otherKeys());
        // Saving the reread file with the same values gives the same bytes.
        ASSERT_EQ(again.textWith(written), saved);
    }
}

// Each case builds something at the settings path that the reader must refuse, and the reason is
// checked word for word.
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
             // The FIFO gets its own name and the settings path is a link to it, so the reader
             // must look past the link.
             ASSERT_EQ(::mkfifo(QFile::encodeName(path + ".fifo"), 0600), 0);
             ASSERT_TRUE(QFile::link(path + ".fifo", path));
         },
         "it is not a plain file"},
        {"a sparse file of 512 MB",
         [](const QString& path) {
             writeText(path, "offset_limit=5000\n");
             // Resizing leaves the file 512 MB long past its first line, without those bytes being
             // written.
             ASSERT_TRUE(QFile::resize(path, 512LL * 1024 * 1024));
         },
         "it is larger than 1048576 bytes"},
        {"a file in UTF-16",
         [](const QString& path) {
             const QString text = "[General]\noffset_limit=5000\n";
             // The UTF-16 code units of ASCII text carry a NUL byte each, which is what the reader
             // refuses.
             writeText(path, QByteArray("\xff\xfe") +
                                 QByteArray(reinterpret_cast<const char*>(text.utf16()),
                                            text.size() * 2));
         },
         "it holds NUL bytes, as a UTF-16 or binary file does, and is no UTF-8 text"},
    };
    // Opening a FIFO for reading waits for a writer, so a reader that did so would leave this loop
    // hanging.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        const QString path = folder.filePath("ORB.conf");
        c.make(path);
        // A refused file gives no values.
        const SettingsFile file(path);
        EXPECT_TRUE(file.isUnreadable());
        EXPECT_EQ(file.error(), c.reason);
        EXPECT_TRUE(file.values().isEmpty());
    }
    QTemporaryDir folder;
    // A missing file is not unreadable; it gives no values.
    const SettingsFile absent(folder.filePath("ORB.conf"));
    EXPECT_FALSE(absent.isUnreadable());
    EXPECT_TRUE(absent.values().isEmpty());
}

// A save whose file the next start would refuse: that start would run on the defaults and refuse
// every later save.
TEST(SettingsFileTest, SaveTheReaderWouldRefuseIsNotWritten)
{
    // A file just under the size bound; saves that would carry it past the bound must be refused
    // with the file left as it was.
    QTemporaryDir folder;
    const QString path = folder.filePath("ORB.conf");
    // The head is 37 bytes; the rest lies in the "[other]" section, kept whole by every save.
    const QByteArray head = "[General]\noffset_limit=7000\n\n[other]\n";
    const QByteArray line = QByteArray(99, 'x') + '\n';
    // Just under the bound, as a file may be written by hand.
    QByteArray text = head + line.repeated(int((SettingsFile::MAX_SIZE - head.size()) / 100) - 2);
    // The last line makes up the rest, so the text ends exactly 100 bytes below MAX_SIZE, whatever
    // the count of 100-byte lines.
    text += QByteArray(int(SettingsFile::MAX_SIZE - text.size() - 101), 'y') + '\n';
    ASSERT_EQ(text.size(), SettingsFile::MAX_SIZE - 100);
    writeText(path, text);
    // A file under the bound must read, or the saves below test nothing.
    const SettingsFile read(path);
    ASSERT_FALSE(read.isUnreadable()) << read.error().toStdString();
    const struct
    {
        QList<QPair<QString, QVariant>> values;
        bool written;
    } cases[] = {
        {{{"offset_limit", 8000}}, true},
        // "gps_port=", the name and the line's end make the file 1 MiB, then one byte more.
        {{{"offset_limit", 8000}, {"gps_port", QString(90, 'p')}}, true},
        {{{"offset_limit", 8000}, {"gps_port", QString(91, 'p')}}, false},
        {{{"offset_limit", 8000}, {"gps_port", QString(1000, 'p')}}, false},
    };
    for (const auto& c : cases) {
        // "offset_limit=8000" has the length of "offset_limit=7000", so only the gps_port line
        // changes the size: "gps_port=", the value and a line end add 9, 90 and 1 bytes, which is
        // 100.
        const QByteArray saved = read.textWith(c.values);
        SCOPED_TRACE(saved.size());
        // The file is restored before each case, so a failed save can be checked against the
        // original bytes.
        writeText(path, text);
        QString error;
        EXPECT_EQ(SettingsFile::write(path, saved, &error), c.written);
        if (c.written) {
            EXPECT_EQ(fileText(path), saved);
            const SettingsFile again(path);
            EXPECT_FALSE(again.isUnreadable()) << again.error().toStdString();
        } else {
            EXPECT_EQ(error, "it would be larger than 1048576 bytes, which the next start refuses");
            EXPECT_EQ(fileText(path), text);
        }
        // Neither a written nor a refused save leaves its temporary file behind.
        EXPECT_FALSE(QFile::exists(SettingsFile::temporaryPath(path)));
    }
}

// Only a file this process could write in place is replaced, and only by one of the same owner,
// group and mode: a file given to root freezes the settings, and a group that reads the file keeps
// reading it. The file system says no here as it would to a process that is not root.
TEST(SettingsFileTest, SaveReplacesOnlyAFileItMayWriteAndKeepsItsOwnerAndGroup)
{
    // The FileSystem hooks let the test answer for the kernel, so the refused cases need no other
    // user or read-only mount.
    struct Case
    {
        const char* name;
        int may_write;    // errno, or 0
        int change_owner; // errno, or 0
        const char* error;
    };
    // The last error has %1 and %2 filled with the file's owner and group ids.
    const Case cases[] = {
        {"a file it may write, owner and group kept", 0, 0, ""},
        {"a file it may not write", EACCES, 0, "this process may not write it: Permission denied"},
        {"a file on a file system mounted read-only", EROFS, 0,
         "this process may not write it: Read-only file system"},
        {"a group it cannot give", 0, EPERM,
         "its owner and group (%1:%2) cannot be kept: "
         "Operation not permitted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        const QString path = folder.filePath("ORB.conf");
        writeText(path, "[General]\noffset_limit=7000\n");
        ASSERT_EQ(::chmod(QFile::encodeName(path), 0640), 0);
        struct stat before
        {
        };
        ASSERT_EQ(::stat(QFile::encodeName(path), &before), 0);
        QByteArray asked;
        std::vector<std::pair<uid_t, gid_t>> given;
        // The real file system, with two hooks replaced below.
        SettingsFile::FileSystem file_system = SettingsFile::realFileSystem();
        // The hook answers as access(2) does, -1 with errno set, and records the path write asked
        // about.
        file_system.may_write = [&](const char* name) {
            asked = name;
            errno = c.may_write;
            return c.may_write == 0 ? 0 : -1;
        };
        // The real owner change is kept so the one permitted case still changes the file.
        const auto change_owner = file_system.change_owner;
        // Every owner and group write asks for are recorded, so the test can check they are the
        // old file's.
        file_system.change_owner = [&](int fd, uid_t owner, gid_t group) {
            given.emplace_back(owner, group);
            errno = c.change_owner;
            return c.change_owner == 0 ? change_owner(fd, owner, group) : -1;
        };
        QString error;
        const bool written =
            SettingsFile::write(path, "[General]\noffset_limit=8000\n", &error, file_system);
        // write asks about the resolved path, not the one it was given.
        EXPECT_EQ(asked, QFile::encodeName(QFileInfo(path).canonicalFilePath()));
        struct stat after
        {
        };
        ASSERT_EQ(::stat(QFile::encodeName(path), &after), 0);
        // Owner, group and mode are the same after success and after refusal alike.
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(after.st_mode, before.st_mode);
        // An empty error marks the case in which the save must succeed.
        if (*c.error == '\0') {
            EXPECT_TRUE(written) << error.toStdString();
            EXPECT_EQ(fileText(path), "[General]\noffset_limit=8000\n");
            EXPECT_EQ(given,
                      (std::vector<std::pair<uid_t, gid_t>>{{before.st_uid, before.st_gid}}));
        } else {
            EXPECT_FALSE(written);
            // The refusal reason comes back through error, with the ids filled in for the owner
            // case.
            EXPECT_EQ(error, QString(c.error).arg(before.st_uid).arg(before.st_gid));
            // The same inode shows the file was left in place, not replaced.
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(fileText(path), "[General]\noffset_limit=7000\n");
        }
        // Only the settings file is in the folder afterwards: no temporary file, hidden ones
        // included.
        EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden),
                  QStringList{"ORB.conf"});
    }
}

// The file the reader reads, whatever links lead to it, is the one a save replaces: the links stay
// and nothing is made elsewhere.
TEST(SettingsFileTest, SaveReplacesTheFileTheKernelResolvesThePathToAndKeepsEveryLink)
{
    // Each case builds folders and links under a temporary root, then reads and saves through
    // "KARVO/ORB.conf".
    struct Case
    {
        const char* name;
        // Links and folders as `link=target` or `folder/`, under the test's folder; the settings
        // file is "KARVO/ORB.conf".
        std::vector<QByteArray> layout;
        QByteArray file; // the file that the path resolves to, or empty when there is none
        const char* error;
    };
    // Three cases resolve to a file that the save must rewrite; three resolve to nothing, a folder
    // or a loop and must be refused with the kernel's reason.
    const Case cases[] = {
        {"a relative link through a linked folder",
         {"real/", "real/KARVO/", "real/shared/", "KARVO=real/KARVO",
          "real/KARVO/ORB.conf=../shared/ORB.conf"},
         "real/shared/ORB.conf",
         ""},
        {"a link whose target is not UTF-8",
         {"KARVO/", "KARVO/t\xff/", "KARVO/ORB.conf=t\xff/ORB.conf"},
         "KARVO/t\xff/ORB.conf",
         ""},
        {"a chain of two links",
         {"KARVO/", "KARVO/etc/", "KARVO/ORB.conf=etc/ORB.conf", "KARVO/etc/ORB.conf=ORB.conf.v2"},
         "KARVO/etc/ORB.conf.v2",
         ""},
        {"a link to nothing",
         {"KARVO/", "KARVO/ORB.conf=gone/ORB.conf"},
         "",
         "it cannot be resolved to a file: No such file or directory"},
        {"a link to a folder",
         {"KARVO/", "KARVO/there/", "KARVO/ORB.conf=there"},
         "",
         "it is not a plain file"},
        {"a link loop",
         {"KARVO/", "KARVO/ORB.conf=ORB.conf"},
         "",
         "it cannot be resolved to a file: Too many levels of symbolic links"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir temporary;
        const QByteArray root = QFile::encodeName(temporary.path());
        for (const QByteArray& entry : c.layout) {
            // Entries without '=' are folders; the others make a link at the left side pointing to
            // the text on the right.
            const int equals = entry.indexOf('=');
            if (equals < 0)
                ASSERT_EQ(::mkdir((root + '/' + entry).constData(), 0755), 0);
            else
                ASSERT_EQ(::symlink(entry.mid(equals + 1).constData(),
                                    (root + '/' + entry.left(equals)).constData()),
                          0);
        }
        const QByteArray file = root + '/' + c.file;
        if (!c.file.isEmpty()) {
            // O_EXCL makes the test fail if the layout has already put something at the resolved
            // path.
            const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, "offset_limit=7000\n", 18), 18);
            ::close(fd);
        }
        // The listing taken before the save, to compare with the one after it.
        const QList<QByteArray> before = folderEntries(root);
        const QString path = QFile::decodeName(root + "/KARVO/ORB.conf");
        const SettingsFile read(path);
        // Where the path resolves to no file, the read gives no value, so the value's text is
        // empty.
        EXPECT_EQ(read.value("offset_limit").toString(), c.file.isEmpty() ? "" : "7000");
        QString error;
        // The save succeeds exactly when the case has no error.
        EXPECT_EQ(SettingsFile::write(path, read.textWith({{"offset_limit", 8000}}), &error),
                  *c.error == '\0');
        EXPECT_EQ(error, c.error);
        // The same entries afterwards show that links stay links and nothing new was made anywhere
        // under the root.
        EXPECT_EQ(folderEntries(root), before);
        if (!c.file.isEmpty()) {
            EXPECT_EQ(SettingsFile(path).value("offset_limit").toString(), "8000");
            struct stat info
            {
            };
            ASSERT_EQ(::stat(file.constData(), &info), 0);
            // The resolved file keeps its 0600 mode across the save.
            EXPECT_EQ(info.st_mode & 07777, 0600u);
        }
    }
}

// A save keeps the file's mode and, when this process may give it, another owner; a temporary file
// left by a crash is removed by the next read and the next save.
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
    // Reading the settings file removes the temporary file beside it.
    const SettingsFile read(path);
    EXPECT_FALSE(QFile::exists(SettingsFile::temporaryPath(path)));
    // The temporary file is put back so that the save must also cope with finding it there.
    writeText(SettingsFile::temporaryPath(path), "left by a crash");
    ASSERT_TRUE(SettingsFile::write(path, read.textWith({{"offset_limit", 7000}}), &error))
        << error.toStdString();
    EXPECT_EQ(fileText(path), "[General]\noffset_limit=7000\n");
    struct stat info
    {
    };
    ASSERT_EQ(::stat(QFile::encodeName(path), &info), 0);
    // Only the permission bits are compared, the file type bits being masked off.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(info.st_uid, 4321u);
        EXPECT_EQ(info.st_gid, 4322u);
    }
    // Hidden files are listed too, so a temporary file of any name left by the save would show.
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"ORB.conf"});
}

} // namespace
