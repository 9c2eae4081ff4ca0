#include <orb_core/translation.h>

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <QTranslator>

namespace orb {

// Lists the compiled translation files (*.qm) in one directory and installs each as an application
// translator, then logs a single message naming the files that loaded and those that did not.
TranslationFileList getTranslationFiles(const QString& directory)
{
    TranslationFileList files;
    const QDir dir(directory);
    if (!dir.exists())
        return files;
    // Only plain files are listed, unsorted, so the install order follows the directory listing;
    // Qt searches the most recently installed translator first.
    const QFileInfoList entries = dir.entryInfoList(
        QStringList{QStringLiteral("*.qm")}, QDir::Files | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QFileInfo& entry : entries)
        files.append(TranslationFile{entry.absolutePath(), entry.fileName()});
    return files;
}

void loadTranslation(const QString& directory)
{
    QStringList loaded;
    QStringList not_loaded;
    for (const TranslationFile& file : getTranslationFiles(directory)) {
        const QString name = file.directory + QLatin1Char('/') + file.filename;
        // The application object parents the translator, so an installed one lives as long as the
        // application, while a failed one is deleted at once.
        auto* translator = new QTranslator(QCoreApplication::instance());
        if (translator->load(file.filename, file.directory) &&
            QCoreApplication::installTranslator(translator)) {
            loaded.append(name);
        } else {
            delete translator;
            not_loaded.append(name);
        }
    }
    // With no files found at all this branch still runs and logs an empty list.
    if (not_loaded.isEmpty()) {
        qDebug().noquote() << QStringLiteral("All the translation files have been loaded:\n\t%1")
                                  .arg(loaded.join(QStringLiteral("\n\t")));
        return;
    }
    qWarning().noquote() << QCoreApplication::translate("QObject",
                                                        "Not all the translation files have been "
                                                        "loaded.\n\tNot loaded files:\n\t\t%1\n\t"
                                                        "Loaded files:\n\t\t%2")
                                .arg(not_loaded.join(QStringLiteral("\n\t\t")),
                                     loaded.join(QStringLiteral("\n\t\t")));
}

} // namespace orb
