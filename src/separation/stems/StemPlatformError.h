#pragma once
// A failure of the platform under a stem job: a file or folder operation or the network.
// Carries the platform's own description (QFile::errorString, QNetworkReply::errorString),
// which is what the user sees; `what()` returns it unchanged.

#include "platform/FileSaving.h"

#include <QDir>

#include <cerrno>
#include <stdexcept>
#include <string>

#include <QString>

namespace ostinel {

class StemPlatformError : public std::runtime_error {
public:
    explicit StemPlatformError(const QString& description)
        : std::runtime_error(description.toStdString()) {}
};

/// Makes the folder (and the folders above it), or throws saying which folder and why:
/// "The folder "…" could not be created: Read-only file system."
inline void makeFolderOrThrow(const QString& path) {
    if (const auto failure = makeFolder(path)) {
        throw StemPlatformError(QString("The folder \"%1\" could not be created: %2.").arg(path, *failure));
    }
}

/// Renames a file or folder (never over an existing one), or throws saying what and why.
inline void renameOrThrow(const QString& from, const QString& to) {
    errno = 0;
    if (!QDir().rename(from, to)) {
        const int cause = errno;
        const QString why = cause != 0 ? ": " + systemErrorText(cause) : QString();
        throw StemPlatformError(QString("\"%1\" could not be moved to \"%2\"%3.").arg(from, to, why));
    }
}

}  // namespace ostinel
