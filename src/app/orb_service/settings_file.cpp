#include "settings_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orb {

namespace {

const QByteArray BYTE_ORDER_MARK("\xEF\xBB\xBF");
const QByteArray GENERAL_SECTION("General");
const QByteArray TEMPORARY_SUFFIX(".saving");

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

QByteArray trimmedBlanks(const QByteArray& bytes)
{
    int from = 0;
    int to = bytes.size();
    while (from < to && isBlank(bytes.at(from)))
        ++from;
    while (to > from && isBlank(bytes.at(to - 1)))
        --to;
    return bytes.mid(from, to - from);
}

void chopTrailingBlanks(QString& text, int limit)
{
    int end = text.size();
    while (end > limit &&
           (text.at(end - 1) == QLatin1Char(' ') || text.at(end - 1) == QLatin1Char('\t')))
        --end;
    text.truncate(end);
}

// Well-formed UTF-8: no stray continuation byte, no overlong form, no surrogate, nothing past
// U+10FFFF.
bool isUtf8(const QByteArray& bytes)
{
    const int size = bytes.size();
    for (int i = 0; i < size;) {
        const uchar c = uchar(bytes.at(i));
        if (c < 0x80) {
            ++i;
            continue;
        }
        int length = 0;
        uint code = 0;
        uint least = 0;
        if ((c & 0xE0) == 0xC0) {
            length = 2, code = c & 0x1F, least = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, code = c & 0x0F, least = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, code = c & 0x07, least = 0x10000;
        } else {
            return false;
        }
        if (i + length > size)
            return false;
        for (int k = 1; k < length; ++k) {
            const uchar next = uchar(bytes.at(i + k));
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

uint hexValue(char c)
{
    return c <= '9' ? uint(c - '0') : c <= 'F' ? uint(c - 'A' + 10) : uint(c - 'a' + 10);
}

// What ends a run of plain text in a value.
bool isValueSpecial(char c)
{
    return c == '\\' || c == '"' || c == ',' || c == ';' || c == '#';
}

// A value's text as the settings store marks its types: "@@" for a leading '@', "@String(...)"
// (a text that holds a NUL), "@Invalid()" for no value. "@Variant(...)" and "@DateTime(...)" hold
// binary data, which is no setting of ours.
QVariant typedValue(const QString& text, bool* ok)
{
    *ok = true;
    if (!text.startsWith(QLatin1Char('@')))
        return text;
    if (text.endsWith(QLatin1Char(')'))) {
        if (text == QLatin1String("@Invalid()"))
            return QVariant();
        for (const char* prefix : {"@String(", "@ByteArray("}) {
            const QLatin1String start(prefix);
            if (text.startsWith(start))
                return text.mid(start.size(), text.size() - start.size() - 1);
        }
        if (text.startsWith(QLatin1String("@Variant(")) ||
            text.startsWith(QLatin1String("@DateTime("))) {
            *ok = false;
            return QVariant();
        }
    }
    if (text.startsWith(QLatin1String("@@")))
        return text.mid(1);
    return text;
}

// The value that `text` (what follows a line's '=') gives; `end` is where its comment starts.
// Nothing is taken from beyond `text`: a quote left open or a backslash at its end makes it no
// value.
QVariant parseValueText(const QByteArray& text, int* end, bool* ok)
{
    *ok = false;
    const int size = text.size();
    QStringList items;
    QString current;
    bool is_list = false;
    bool quoted = false;
    bool current_quoted = false;
    int chop_limit = 0;
    int i = 0;
    const auto skipBlanks = [&] {
        while (i < size && isBlank(text.at(i)))
            ++i;
    };
    skipBlanks();
    const int start = i;
    while (i < size) {
        const char c = text.at(i);
        if (c == '\\') {
            if (i + 1 >= size)
                return QVariant();
            const char escape = text.at(i + 1);
            i += 2;
            static const char CODES[][2] = {{'a', '\a'}, {'b', '\b'},  {'f', '\f'}, {'n', '\n'},
                                            {'r', '\r'}, {'t', '\t'},  {'v', '\v'}, {'"', '"'},
                                            {'?', '?'},  {'\'', '\''}, {'\\', '\\'}};
            bool simple = false;
            for (const auto& code : CODES) {
                if (escape == code[0]) {
                    current += QLatin1Char(code[1]);
                    simple = true;
                    break;
                }
            }
            if (!simple) {
                uint code = 0;
                if (escape == 'x') {
                    if (i >= size || !isHexDigit(text.at(i)))
                        return QVariant();
                    for (; i < size && isHexDigit(text.at(i)); ++i) {
                        code = code * 16 + hexValue(text.at(i));
                        if (code > 0xFFFF)
                            return QVariant();
                    }
                } else if (escape >= '0' && escape <= '7') {
                    code = uint(escape - '0');
                    for (; i < size && text.at(i) >= '0' && text.at(i) <= '7'; ++i) {
                        code = code * 8 + uint(text.at(i) - '0');
                        if (code > 0xFFFF)
                            return QVariant();
                    }
                } else {
                    return QVariant(); // no escape of ours: the writer meant something else
                }
                current += QChar(ushort(code));
            }
            chop_limit = current.size();
        } else if (c == '"') {
            ++i;
            quoted = !quoted;
            current_quoted = true;
            if (!quoted) {
                skipBlanks();
                chop_limit = current.size();
            }
        } else if (!quoted && (c == ';' || (c == '#' && (i == start || isBlank(text.at(i - 1)))))) {
            break;
        } else if (!quoted && c == ',') {
            if (!current_quoted)
                chopTrailingBlanks(current, chop_limit);
            items << current;
            current.clear();
            current_quoted = false;
            is_list = true;
            chop_limit = 0;
            ++i;
            skipBlanks();
        } else {
            int j = i + 1;
            while (j < size && !isValueSpecial(text.at(j)))
                ++j;
            current += QString::fromUtf8(text.constData() + i, j - i);
            i = j;
        }
    }
    if (quoted)
        return QVariant();
    if (!current_quoted)
        chopTrailingBlanks(current, chop_limit);
    *end = i;
    if (!is_list)
        return typedValue(current, ok);
    items << current;
    QStringList list;
    for (const QString& item : qAsConst(items)) {
        const QVariant value = typedValue(item, ok);
        if (!*ok)
            return QVariant();
        list << value.toString();
    }
    return list;
}

// The text of `value` in a value, quoted when it must be. What is not printable ASCII goes as
// "\xNNNN", as the settings store has always written it, so that older versions read it too.
QByteArray textValue(QString text)
{
    if (text.startsWith(QLatin1Char('@')))
        text.prepend(QLatin1Char('@'));
    static const QByteArray SPECIAL(";,=#\"\\");
    bool plain = text == text.trimmed();
    for (const QChar c : qAsConst(text))
        plain = plain && c.unicode() >= 0x20 && c.unicode() < 0x7F &&
                !SPECIAL.contains(char(c.unicode()));
    if (plain)
        return text.toLatin1();
    QByteArray quoted = "\"";
    bool after_hex_escape = false;
    for (const QChar c : qAsConst(text)) {
        const ushort code = c.unicode();
        // A hex escape takes every hex digit that follows it: a digit after one is escaped too.
        if (code < 0x20 || code >= 0x7F || (after_hex_escape && isHexDigit(char(code)))) {
            quoted += "\\x" + QByteArray::number(code, 16);
            after_hex_escape = true;
            continue;
        }
        after_hex_escape = false;
        if (code == '"' || code == '\\')
            quoted += '\\';
        quoted += char(code);
    }
    return quoted + '"';
}

QString nulError()
{
    return SettingsFile::tr("it holds NUL bytes, as a UTF-16 or binary file does, and is no UTF-8 "
                            "text");
}

QString errnoText(int error)
{
    return qt_error_string(error);
}

// The path without links that the kernel makes of `name`, as bytes; empty, errno set, when there
// is none.
QByteArray realPath(const QByteArray& name)
{
    char* real = ::realpath(name.constData(), nullptr);
    if (real == nullptr)
        return QByteArray();
    const QByteArray result(real);
    ::free(real);
    return result;
}

QByteArray folderOf(const QByteArray& name)
{
    const int slash = name.lastIndexOf('/');
    return slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : name.left(slash);
}

// The file `name` stands for, every link resolved as the kernel resolves it when it opens the
// name; a file not there yet, through its folder. Empty, errno set, when there is none: a link to
// nothing, a loop, a folder that is not there.
QByteArray resolvedName(const QByteArray& name)
{
    struct stat seen
    {
    };
    if (::lstat(name.constData(), &seen) == 0)
        return realPath(name);
    if (errno != ENOENT)
        return QByteArray();
    const QByteArray folder = realPath(folderOf(name));
    if (folder.isEmpty())
        return QByteArray();
    return (folder == "/" ? QByteArray() : folder) + '/' + name.mid(name.lastIndexOf('/') + 1);
}

} // namespace

SettingsFile::SettingsFile(const QString& path) : m_path(path)
{
    const QByteArray name = QFile::encodeName(path);
    // A save cut short by a crash; its name is fixed, so there is never more than this one.
    const QByteArray resolved = resolvedName(name);
    if (!resolved.isEmpty()) {
        struct stat left
        {
        };
        const QByteArray temporary = resolved + TEMPORARY_SUFFIX;
        if (::lstat(temporary.constData(), &left) == 0 && S_ISREG(left.st_mode))
            ::unlink(temporary.constData());
    }

    // Non-blocking, so that a FIFO or a device in its place cannot hold the start.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // Not there, or a plain file stands where a folder of its path should be: no file to
        // keep, and a save tells why it cannot write one.
        if (errno != ENOENT && errno != ENOTDIR)
            m_error = errnoText(errno);
        return;
    }
    struct stat info
    {
    };
    QByteArray bytes;
    if (::fstat(fd, &info) != 0) {
        m_error = errnoText(errno);
    } else if (!S_ISREG(info.st_mode)) {
        m_error = tr("it is not a plain file");
    } else if (info.st_size > MAX_SIZE) {
        m_error = tr("it is larger than %1 bytes").arg(MAX_SIZE);
    } else {
        // One byte more than the bound tells a file that grew since.
        bytes.resize(int(MAX_SIZE + 1));
        int size = 0;
        while (size < bytes.size()) {
            const ssize_t got = ::read(fd, bytes.data() + size, size_t(bytes.size() - size));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                m_error = errnoText(errno);
                break;
            }
            if (got == 0)
                break;
            size += int(got);
        }
        bytes.truncate(size);
        if (m_error.isEmpty() && size > MAX_SIZE)
            m_error = tr("it is larger than %1 bytes").arg(MAX_SIZE);
    }
    ::close(fd);
    if (!m_error.isEmpty())
        return;
    if (bytes.contains('\0')) {
        m_error = nulError();
        return;
    }
    parse(bytes);
}

SettingsFile SettingsFile::fromText(const QByteArray& bytes)
{
    SettingsFile file;
    if (bytes.contains('\0'))
        file.m_error = nulError();
    else
        file.parse(bytes);
    return file;
}

QString SettingsFile::defaultPath()
{
    // Where the settings store puts the user-scope file of the application on this system.
    QString folder;
    const QByteArray config_home = qgetenv("XDG_CONFIG_HOME");
    if (config_home.isEmpty())
        folder = QDir::homePath() + QLatin1String("/.config");
    else if (config_home.startsWith('/'))
        folder = QFile::decodeName(config_home);
    else
        folder = QDir::homePath() + QLatin1Char('/') + QFile::decodeName(config_home);
    return folder + QLatin1Char('/') + QCoreApplication::organizationName() + QLatin1Char('/') +
           QCoreApplication::applicationName() + QLatin1String(".conf");
}

QString SettingsFile::temporaryPath(const QString& path)
{
    return path + QLatin1String(TEMPORARY_SUFFIX);
}

void SettingsFile::parse(const QByteArray& bytes)
{
    const int size = bytes.size();
    QByteArray section; // empty in the service's part: before any section and in "[General]"
    bool section_named = true;
    int number = 0;
    for (int from = 0; from < size;) {
        int to = from;
        while (to < size && bytes.at(to) != '\n' && bytes.at(to) != '\r')
            ++to;
        QByteArray line = bytes.mid(from, to - from);
        const bool crlf = to + 1 < size && bytes.at(to) == '\r' && bytes.at(to + 1) == '\n';
        from = crlf ? to + 2 : to + 1;
        ++number;
        if (number == 1 && line.startsWith(BYTE_ORDER_MARK))
            line.remove(0, BYTE_ORDER_MARK.size());

        const QByteArray text = trimmedBlanks(line);
        bool understood = isUtf8(line);
        if (text.startsWith('[')) {
            const int close = text.indexOf(']');
            const QByteArray rest = close < 0 ? QByteArray() : trimmedBlanks(text.mid(close + 1));
            understood = understood && close > 0 &&
                         (rest.isEmpty() || rest.startsWith('#') || rest.startsWith(';'));
            // A header that cannot be read may have been meant for any section: its lines are not
            // taken as the service's, and their keys are named by the warning on the header.
            const QByteArray name = understood ? trimmedBlanks(text.mid(1, close - 1)) : text;
            section = name == GENERAL_SECTION ? QByteArray() : name;
            section_named = understood;
            if (!understood)
                m_not_understood.append({number, line});
            if (!section.isEmpty())
                m_other_sections += line + '\n';
            continue;
        }
        QString key;
        QVariant value;
        QByteArray written;
        if (!understood || text.isEmpty() || text.startsWith('#') || text.startsWith(';')) {
            // a line not understood, a blank line or a comment
        } else if (const int equals = text.indexOf('='); equals > 0) {
            key = QString::fromUtf8(trimmedBlanks(text.left(equals)));
            const QByteArray rest = text.mid(equals + 1);
            int end = 0;
            value = parseValueText(rest, &end, &understood);
            written = trimmedBlanks(rest.left(end));
        } else {
            understood = false;
        }

        if (!understood)
            m_not_understood.append({number, line});
        if (!section.isEmpty()) {
            m_other_sections += line + '\n';
            if (understood && section_named && !key.isEmpty())
                m_other_keys << QString::fromUtf8(section) + QLatin1Char('/') + key;
        } else if (!understood) {
            m_general_lines.append({QString(), line});
        } else if (!key.isEmpty()) {
            m_values.insert(key, value);
            m_written.insert(key, QString::fromUtf8(written));
            m_lines[key].append(number);
            m_general_lines.append({key, line});
        }
    }
}

QMap<QString, QList<int>> SettingsFile::duplicates() const
{
    QMap<QString, QList<int>> found;
    for (auto it = m_lines.cbegin(); it != m_lines.cend(); ++it)
        if (it.value().size() > 1)
            found.insert(it.key(), it.value());
    return found;
}

QByteArray SettingsFile::textWith(const QList<QPair<QString, QVariant>>& values) const
{
    QSet<QString> written;
    QByteArray text = "[" + GENERAL_SECTION + "]\n";
    for (const auto& value : values) {
        written.insert(value.first);
        text += value.first.toUtf8() + '=' + iniText(value.second) + '\n';
    }
    for (const auto& line : m_general_lines)
        if (line.first.isEmpty() || !written.contains(line.first))
            text += line.second + '\n';
    if (!m_other_sections.isEmpty())
        text += '\n' + m_other_sections;
    return text;
}

QByteArray SettingsFile::iniText(const QVariant& value)
{
    if (value.userType() == QMetaType::QStringList || value.userType() == QMetaType::QVariantList) {
        QList<QByteArray> entries;
        const QStringList texts = value.toStringList();
        for (const QString& text : texts)
            entries << textValue(text);
        // One entry alone reads as a text, which the service takes as a list of one.
        return entries.join(", ");
    }
    if (value.userType() == QMetaType::Bool)
        return value.toBool() ? "true" : "false";
    return textValue(value.toString());
}

SettingsFile::FileSystem SettingsFile::realFileSystem()
{
    return {[](const char* name) { return ::faccessat(AT_FDCWD, name, W_OK, AT_EACCESS); },
            &::fchown};
}

bool SettingsFile::write(const QString& path, const QByteArray& text, QString* error,
                         const FileSystem& file_system)
{
    // The next start would run on the defaults and every later save would fail.
    if (text.size() > MAX_SIZE) {
        *error = tr("it would be larger than %1 bytes, which the next start refuses").arg(MAX_SIZE);
        return false;
    }
    const QByteArray given = QFile::encodeName(path);
    struct stat seen
    {
    };
    if (::lstat(given.constData(), &seen) != 0 && errno == ENOENT &&
        !QDir().mkpath(QFileInfo(path).path())) {
        *error = tr("its folder cannot be made");
        return false;
    }
    // The file the reader reads, whatever links lead to it: they all stay, and the new file is
    // made and renamed in the folder of the file it replaces.
    const QByteArray name = resolvedName(given);
    if (name.isEmpty()) {
        *error = tr("it cannot be resolved to a file: %1").arg(errnoText(errno));
        return false;
    }
    struct stat old
    {
    };
    const bool replaces = ::stat(name.constData(), &old) == 0;
    if (!replaces && errno != ENOENT) {
        *error = errnoText(errno);
        return false;
    }
    if (replaces && !S_ISREG(old.st_mode)) {
        *error = tr("it is not a plain file");
        return false;
    }
    // A file this process could not write in place (one given to root to freeze the settings) is
    // not for it to replace, however writable its folder.
    if (replaces && file_system.may_write(name.constData()) != 0) {
        *error = tr("this process may not write it: %1").arg(errnoText(errno));
        return false;
    }
    const QByteArray temporary = name + TEMPORARY_SUFFIX;
    const auto fail = [&](const QString& what, int code) {
        *error = what.isEmpty() ? errnoText(code) : what + QStringLiteral(": ") + errnoText(code);
        ::unlink(temporary.constData());
        return false;
    };

    // Whatever a crash left under the fixed name goes first: the new file is made afresh.
    if (::unlink(temporary.constData()) != 0 && errno != ENOENT)
        return fail(QString(), errno);
    const int fd =
        ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        *error = errnoText(errno);
        return false;
    }
    const auto failClosing = [&](const QString& what) {
        const int code = errno;
        ::close(fd);
        return fail(what, code);
    };
    if (replaces) {
        // A file handed to another owner or group would lock out those who read it, or give
        // back a file taken from the service.
        if (file_system.change_owner(fd, old.st_uid, old.st_gid) != 0)
            return failClosing(
                tr("its owner and group (%1:%2) cannot be kept").arg(old.st_uid).arg(old.st_gid));
        // After the owner, whose change may clear some of its bits.
        if (::fchmod(fd, old.st_mode & 07777) != 0)
            return failClosing(tr("its mode cannot be kept"));
    }
    for (int written = 0; written < text.size();) {
        const ssize_t put = ::write(fd, text.constData() + written, size_t(text.size() - written));
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            return failClosing(QString());
        written += int(put);
    }
    if (::fsync(fd) != 0)
        return failClosing(QString());
    if (::close(fd) != 0)
        return fail(QString(), errno);
    if (::rename(temporary.constData(), name.constData()) != 0)
        return fail(QString(), errno);
    // The rename itself is on the disk only once the folder is.
    const int folder_fd = ::open(folderOf(name).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A file system that cannot sync a folder (EINVAL) has nothing more to give.
    if (folder_fd < 0 || (::fsync(folder_fd) != 0 && errno != EINVAL)) {
        *error = tr("its folder could not be synced: %1").arg(errnoText(errno));
        if (folder_fd >= 0)
            ::close(folder_fd);
        return false;
    }
    ::close(folder_fd);
    return true;
}

} // namespace orb
