#include "settings_file.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <QTemporaryFile>

#include <algorithm>
#include <cerrno>

#include <unistd.h>

namespace orb {

namespace {

const QByteArray BYTE_ORDER_MARK("\xEF\xBB\xBF");

// The line up to its comment: a ';', or a '#' at the start or after a blank, outside quotes.
QByteArray withoutComment(const QByteArray& line)
{
    bool quoted = false;
    for (int i = 0; i < line.size(); ++i) {
        const char c = line.at(i);
        if (quoted) {
            if (c == '\\')
                ++i; // an escaped character, a quote among them
            else if (c == '"')
                quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ';' ||
                   (c == '#' && (i == 0 || line.at(i - 1) == ' ' || line.at(i - 1) == '\t'))) {
            return line.left(i);
        }
    }
    return line;
}

} // namespace

SettingsFile::SettingsFile(const QString& path) : m_path(path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return;
    if (!info.isFile()) {
        m_error = tr("it is not a plain file");
        return;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        m_error = file.errorString();
        return;
    }
    const QByteArray bytes = file.read(MAX_SIZE + 1);
    if (file.error() != QFileDevice::NoError) {
        m_error = file.errorString();
        return;
    }
    if (bytes.size() > MAX_SIZE) {
        m_error = tr("it is larger than %1 bytes").arg(MAX_SIZE);
        return;
    }
    parse(bytes);
}

void SettingsFile::parse(const QByteArray& bytes)
{
    QByteArray cleaned;
    cleaned.reserve(bytes.size());
    QByteArray section;
    const QList<QByteArray> lines = bytes.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        QByteArray line = lines.at(i);
        if (i == 0 && line.startsWith(BYTE_ORDER_MARK))
            line.remove(0, BYTE_ORDER_MARK.size());
        line = withoutComment(line);
        const QByteArray text = line.trimmed();
        if (text.startsWith('[')) {
            section = text.mid(1, text.indexOf(']') - 1).trimmed();
        } else if (const int equals = text.indexOf('='); equals > 0) {
            QByteArray key = text.left(equals).trimmed();
            // The settings store reads the keys of "[General]" as keys without a group.
            if (!section.isEmpty() && section.toLower() != "general")
                key = section + '/' + key;
            const QString name = QString::fromUtf8(key);
            m_written.insert(name, QString::fromUtf8(text.mid(equals + 1).trimmed()));
            m_lines[name].append(i + 1);
        }
        cleaned += line;
        cleaned += '\n';
    }

    // The settings store's own reading of the cleaned text, so that every form it writes reads
    // as it always did.
    QTemporaryFile staged;
    const bool staged_whole =
        staged.open() && staged.write(cleaned) == cleaned.size() && staged.flush();
    if (!staged_whole)
        qWarning().noquote() << tr("The settings file cannot be read without its comments (%1); "
                                   "it is read as it stands.")
                                    .arg(staged.errorString());
    const QSettings settings(staged_whole ? staged.fileName() : m_path, QSettings::IniFormat);
    const QStringList keys = settings.allKeys();
    for (const QString& key : keys)
        m_values.insert(key, settings.value(key));
}

QMap<QString, QList<int>> SettingsFile::duplicates() const
{
    QMap<QString, QList<int>> found;
    for (auto it = m_lines.cbegin(); it != m_lines.cend(); ++it)
        if (it.value().size() > 1)
            found.insert(it.key(), it.value());
    return found;
}

QString SettingsFile::iniText(const QVariant& value)
{
    if (value.userType() == QMetaType::QStringList || value.userType() == QMetaType::QVariantList) {
        QStringList entries;
        const QStringList texts = value.toStringList();
        for (const QString& text : texts)
            entries << iniText(text);
        // One entry alone would read as a text: the settings store gives it back as a list of one.
        return entries.join(QStringLiteral(", "));
    }
    if (value.userType() == QMetaType::Bool)
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    QString text = value.toString();
    // A leading '@' marks a typed value to the settings store; a second one stands for itself.
    if (text.startsWith(QLatin1Char('@')))
        text.prepend(QLatin1Char('@'));
    // Plain when nothing in it is special; otherwise quoted, with escapes for what a quote does not
    // cover.
    static const QString SPECIAL = QStringLiteral(";,=#\"\\");
    const bool plain =
        std::none_of(text.cbegin(), text.cend(),
                     [](QChar c) {
                         return c.unicode() < 0x20 || c.unicode() >= 0x7f || SPECIAL.contains(c);
                     }) &&
        text.trimmed() == text;
    if (plain)
        return text;
    QString quoted = QStringLiteral("\"");
    bool after_hex_escape = false;
    for (const QChar c : qAsConst(text)) {
        const ushort code = c.unicode();
        // A hex escape takes every hex digit that follows it: a digit after one is escaped too.
        const bool hex_digit = (code >= '0' && code <= '9') || (code >= 'a' && code <= 'f') ||
                               (code >= 'A' && code <= 'F');
        if (code < 0x20 || code >= 0x7f || (after_hex_escape && hex_digit)) {
            quoted += QStringLiteral("\\x") + QString::number(code, 16);
            after_hex_escape = true;
            continue;
        }
        after_hex_escape = false;
        if (c == QLatin1Char('"') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    return quoted + QLatin1Char('"');
}

bool SettingsFile::write(const QString& path, const QMap<QString, QString>& texts, QString* error)
{
    const QFileInfo target(path);
    if (!QDir().mkpath(target.path())) {
        *error = tr("its folder cannot be made");
        return false;
    }
    QMap<QString, QByteArray> groups;
    for (auto it = texts.cbegin(); it != texts.cend(); ++it) {
        const int slash = it.key().indexOf(QLatin1Char('/'));
        const QString group = slash < 0 ? QStringLiteral("General") : it.key().left(slash);
        groups[group] += it.key().mid(slash + 1).toUtf8() + '=' + it.value().toUtf8() + '\n';
    }
    QByteArray text = "[General]\n" + groups.take(QStringLiteral("General"));
    for (auto it = groups.cbegin(); it != groups.cend(); ++it)
        text += "\n[" + it.key().toUtf8() + "]\n" + it.value();

    // A file of its own in the same folder, flushed to the disk and renamed over the old one.
    // Unbuffered and synced here: the save file takes a write that fails at its close, or a
    // failed sync, for a success and would rename a cut file over the whole one.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        *error = file.errorString();
        return false;
    }
    if (file.write(text) != text.size()) {
        *error = file.errorString();
        file.cancelWriting();
        return false;
    }
    if (::fsync(file.handle()) != 0) {
        *error = qt_error_string(errno);
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

} // namespace orb
