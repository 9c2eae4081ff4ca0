#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QList>
#include <QMap>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <functional>

#include <sys/types.h>

namespace orb {

// The service's settings file, in the INI form the settings store has always written, read and
// written here alone, line by line: a line means what it says by itself and under its section
// header, and no quote, escape or backslash reaches past its end. Lines end at LF, CRLF or CR; the
// text is UTF-8. The keys of "[General]" and of the lines before any section are the service's;
// keys are taken as written. A line that is blank, a comment (starting with '#' or ';'), a section
// header or "key=value" is understood; any other line, or one that is not UTF-8, is kept as it
// stands and named by its number. A section header that cannot be read (not UTF-8, unclosed, text
// after its bracket) starts a section that is not the service's: whatever it was meant to name, the
// lines under it are not for the service to take.
//
// A value: blanks around it do not count; from a ';', or from a '#' at its start or after a blank,
// outside quotes, it is a comment; double quotes keep what they enclose, blanks and ",;#=" among
// it; "\"", "\\", "\xNNNN" (UTF-16), "\NNN" (octal) and the C escapes "\a\b\f\n\r\t\v\'\?" stand
// for their characters inside quotes or out; a ',' outside quotes makes a list; "@String(...)"
// is a text, "@Invalid()" no value, a leading "@@" a '@'.
class SettingsFile
{
    Q_DECLARE_TR_FUNCTIONS(orb::SettingsFile)

public:
    // A settings file is a few hundred bytes; a larger one is not the service's, and a save never
    // makes one.
    static constexpr qint64 MAX_SIZE = 1024 * 1024;
    // A line not understood is quoted in its warning up to this many bytes.
    static constexpr int LINE_EXCERPT_BYTES = 80;

    struct Line
    {
        int number = 0; // from 1
        QByteArray text;
    };

    // What a save asks of the file system that a test cannot arrange without being root: whether
    // this process may write a file in place, and giving a file its owner and group. Each as its
    // system call: 0, or -1 with errno set.
    struct FileSystem
    {
        std::function<int(const char* name)> may_write;
        std::function<int(int fd, uid_t owner, gid_t group)> change_owner;
    };
    // The real one, for this process's effective user.
    static FileSystem realFileSystem();

    // Reads the file at `path` once, through one descriptor opened without blocking; a file that
    // is not there reads as empty. A temporary file that a save cut short left beside the file
    // the path resolves to is removed.
    explicit SettingsFile(const QString& path);

    // The text of a settings file, read as the file would be; its path is empty.
    static SettingsFile fromText(const QByteArray& bytes);

    // The file the settings store would use by default for this application, found without
    // letting the store read it (a FIFO there would block the store for good).
    static QString defaultPath();
    // The fixed name of the file a save writes before it takes the place of `path`, a path
    // without links.
    static QString temporaryPath(const QString& path);

    QString path() const { return m_path; }
    // The file is there but could not be read; error() tells why. Such a file is never to be
    // overwritten: it may hold settings that are only not ours to read.
    bool isUnreadable() const { return !m_error.isEmpty(); }
    QString error() const { return m_error; }

    // The service's keys and their values: a text, a list of texts, or an invalid variant for
    // "@Invalid()". Of a key given more than once, the last.
    QVariantMap values() const { return m_values; }
    bool contains(const QString& key) const { return m_values.contains(key); }
    QVariant value(const QString& key) const { return m_values.value(key); }
    // A value as it stands in the file, without blanks and comment: what a warning quotes.
    QString writtenText(const QString& key) const { return m_written.value(key); }
    // The keys of the other sections, as "section/key", and of the lines understood.
    QStringList otherKeys() const { return m_other_keys; }
    // The service's keys given more than once, each with the numbers of its lines.
    QMap<QString, QList<int>> duplicates() const;
    // The lines not understood, as they stand.
    QList<Line> linesNotUnderstood() const { return m_not_understood; }

    // The file's text with `values` (settings key and value, in order) in "[General]" and every
    // other line as it was read, but for comments, blank lines and the lines of the keys given in
    // `values`: the service's other keys and the lines not understood after the values, byte for
    // byte, then the other sections whole.
    QByteArray textWith(const QList<QPair<QString, QVariant>>& values) const;
    // The INI form of a text, number, flag or list of texts that reads back as the same value.
    static QByteArray iniText(const QVariant& value);

    // Replaces the file that `path` resolves to, links followed by the kernel, with `text`: written
    // to temporaryPath() of that file, synced, renamed over it and its folder synced, so that once
    // this returns true the new file survives a power cut, and a failure (a full disk) leaves the
    // old file whole. Every link on the way stays. Only a file this process may write in place
    // is replaced, and only by one with the same owner, group and mode; a text the reader would
    // refuse (over MAX_SIZE) is never written. False, with the reason in `error`, when it could
    // not; nothing is changed then.
    static bool write(const QString& path, const QByteArray& text, QString* error,
                      const FileSystem& file_system = realFileSystem());

private:
    SettingsFile() = default;
    void parse(const QByteArray& bytes);

    QString m_path;
    QString m_error;
    QVariantMap m_values;
    QMap<QString, QString> m_written;
    QMap<QString, QList<int>> m_lines;
    QStringList m_other_keys;
    QList<Line> m_not_understood;
    // The lines a save keeps, by the service's key they give (none for a line not understood),
    // and the other sections whole.
    QList<QPair<QString, QByteArray>> m_general_lines;
    QByteArray m_other_sections;
};

} // namespace orb
