#pragma once

#include <QCoreApplication>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

namespace orb {

// The service's settings file in the settings store's INI form. Read once and whole, so that what
// an operator writes by hand and the store would misread is cleaned first: text from a '#' that
// follows a blank (or starts the line) is a comment, as text from a ';' is; a leading byte-order
// mark is dropped; a key given twice is noted. What the service wrote itself (quoted texts,
// "@String(...)", lists) reads as before.
class SettingsFile
{
    Q_DECLARE_TR_FUNCTIONS(orb::SettingsFile)

public:
    // A settings file is a few hundred bytes; a larger one is not the service's.
    static constexpr qint64 MAX_SIZE = 1024 * 1024;

    // Reads the file at `path`; a file that is not there reads as empty.
    explicit SettingsFile(const QString& path);

    QString path() const { return m_path; }
    // The file is there but could not be read; error() tells why. Such a file is never to be
    // overwritten: it may hold settings that are only not ours to read.
    bool isUnreadable() const { return !m_error.isEmpty(); }
    QString error() const { return m_error; }

    // Keys and values as the settings store reads them.
    QVariantMap values() const { return m_values; }
    bool contains(const QString& key) const { return m_values.contains(key); }
    QVariant value(const QString& key) const { return m_values.value(key); }
    // Values as they stand in the file, without their comments, by key: what a warning quotes,
    // and what is written back of the keys the service does not write itself.
    QString writtenText(const QString& key) const { return m_written.value(key); }
    QMap<QString, QString> writtenTexts() const { return m_written; }
    // The keys given more than once, each with the numbers of its lines.
    QMap<QString, QList<int>> duplicates() const;

    // A text, number, flag or list of texts in the INI form that the settings store reads back as
    // the same value and in which nothing reads as a comment.
    static QString iniText(const QVariant& value);
    // Replaces the file at `path` with one that holds `texts` only (values in INI form, by key;
    // "group/key" for a key of a group), through a new file in the same folder, flushed and renamed
    // over it, so that a failure (a full disk) leaves the old file whole. False, with the reason in
    // `error`, when it could not.
    static bool write(const QString& path, const QMap<QString, QString>& texts, QString* error);

private:
    void parse(const QByteArray& bytes);

    QString m_path;
    QString m_error;
    QVariantMap m_values;
    QMap<QString, QString> m_written;
    QMap<QString, QList<int>> m_lines;
};

} // namespace orb
