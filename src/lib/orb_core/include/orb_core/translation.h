#pragma once

#include <QList>
#include <QString>

namespace orb {

// The folder the installed translations live in.
constexpr const char TRANSLATION_DIRECTORY[] = "/usr/local/Karvo/orb/translations/ru";

struct TranslationFile
{
    QString directory; // absolute path of the folder
    QString filename;  // file name without the folder
};

using TranslationFileList = QList<TranslationFile>;

// The ".qm" files of the folder; an empty list when the folder does not exist.
TranslationFileList
getTranslationFiles(const QString& directory = QString::fromLatin1(TRANSLATION_DIRECTORY));

// Installs every translation file of the folder into the application and logs which were loaded.
void loadTranslation(const QString& directory = QString::fromLatin1(TRANSLATION_DIRECTORY));

} // namespace orb
