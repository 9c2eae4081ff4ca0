#include "settings_file.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include <iterator>

using orb::SettingsFile;

namespace {

QByteArray fileText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(SettingsFileTest, WrittenValuesReadBackTheSameHereAndThroughTheSettingsStore)
{
    const QVariant values[] = {
        "/dev/ttyS0",
        "/nonexistent/orb #2", // a '#' after a blank, which would read as a comment unquoted
        "a;b,c=d",
        " lead and trail ",
        "quote \" and back\\slash",
        "\xc3\xa9t\xc3\xa9 \t tab",
        "\x01"
        "f1", // a hex escape followed by hex digits
        "@at",
        "",
        QStringList{"127.0.0.2:123", "host:124"},
        QStringList{"one:123"},
        true,
        false,
        120000,
    };
    QTemporaryDir folder;
    const QString path = folder.filePath("KARVO/ORB.conf");
    QMap<QString, QString> texts;
    for (int i = 0; i < int(std::size(values)); ++i)
        texts.insert(QString("key%1").arg(i), SettingsFile::iniText(values[i]));
    texts.insert("group/key", SettingsFile::iniText("in a group"));
    QString error;
    ASSERT_TRUE(SettingsFile::write(path, texts, &error)) << error.toStdString();

    const SettingsFile read(path);
    EXPECT_FALSE(read.isUnreadable());
    const QSettings store(path, QSettings::IniFormat);
    for (int i = 0; i < int(std::size(values)); ++i) {
        const QVariant& value = values[i];
        SCOPED_TRACE(value.toString().toStdString());
        const QString key = QString("key%1").arg(i);
        const bool list = value.userType() == QMetaType::QStringList;
        EXPECT_EQ(list ? read.value(key).toStringList() : QVariant(read.value(key).toString()),
                  list ? QVariant(value.toStringList()) : QVariant(value.toString()));
        EXPECT_EQ(list ? store.value(key).toStringList() : QVariant(store.value(key).toString()),
                  list ? QVariant(value.toStringList()) : QVariant(value.toString()));
        EXPECT_TRUE(read.duplicates().isEmpty());
    }
    EXPECT_EQ(read.value("group/key").toString(), "in a group");
    EXPECT_EQ(store.value("group/key").toString(), "in a group");
}

TEST(SettingsFileTest, ReplacedFileKeepsItsPermissionsAndLeavesNothingBesideIt)
{
    QTemporaryDir folder;
    const QString path = folder.filePath("ORB.conf");
    QString error;
    ASSERT_TRUE(SettingsFile::write(path, {{"offset_limit", "5000"}}, &error));
    const QFileDevice::Permissions owner_only = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                QFileDevice::ReadUser | QFileDevice::WriteUser;
    ASSERT_TRUE(QFile::setPermissions(path, owner_only));

    ASSERT_TRUE(SettingsFile::write(path, {{"offset_limit", "7000"}}, &error));
    EXPECT_EQ(fileText(path), "[General]\noffset_limit=7000\n");
    EXPECT_EQ(QFileInfo(path).permissions(), owner_only);
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files), QStringList{"ORB.conf"});
}

} // namespace
