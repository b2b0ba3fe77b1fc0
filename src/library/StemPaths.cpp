/*
 * Converts between the paths stored for stems and real file locations below the stems root,
 * comparing paths only after resolvingSymlinks has resolved links on both sides. stemRelativePath
 * turns a written file's path into the text to store, and stemFileLocation turns stored text back
 * into a path, refusing anything that resolves outside the root. Each call asks AppPaths for the
 * root afresh.
 */
#include "library/StemPaths.h"

#include "platform/AppPaths.h"
#include "platform/CanonicalText.h"

#include <QDir>
#include <QFile>

#include <system_error>

namespace ostinel {

std::filesystem::path toFilesystemPath(const QString& path) {
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

QString fromFilesystemPath(const std::filesystem::path& path) {
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
}

QString stemsRootDirectory() { return AppPaths::stemsRootDirectory(); }

QString resolvingSymlinks(const QString& path) {
    if (!QDir::isAbsolutePath(path)) return path;
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(toFilesystemPath(path), error);
    // When resolution fails, the path is only cleaned, so its links stay unresolved.
    if (error) return QDir::cleanPath(path);
    QString text = fromFilesystemPath(resolved);
    // weakly_canonical keeps a trailing separator of a missing tail; the comparisons want none.
    while (text.size() > 1 && text.endsWith('/')) text.chop(1);
    return text;
}

QString stemRelativePath(const QString& filePath) {
    if (QDir::isAbsolutePath(filePath)) {
        const QString root = resolvingSymlinks(stemsRootDirectory()) + "/";
        // The trailing "/" keeps a sibling folder such as "Stems2/x.wav" from matching the prefix
        // "Stems".
        if (const auto rest = textRemainderAfterPrefix(resolvingSymlinks(filePath), root)) return *rest;
    }
    const QStringList components = filePath.split('/', Qt::SkipEmptyParts);
    // For a file outside the root, "/tmp/song/vocals.wav" gives "song/vocals.wav", and
    // "vocals.wav" stays "vocals.wav".
    return components.mid(std::max<qsizetype>(0, components.size() - 2)).join('/');
}

QString stemRelativePath(const std::filesystem::path& filePath) {
    return stemRelativePath(fromFilesystemPath(filePath));
}

std::optional<QString> stemFileLocation(const QString& relativePath) {
    if (relativePath.isEmpty() || relativePath.startsWith('/')) return std::nullopt;
    if (relativePath.split('/').contains(QStringLiteral(".."))) return std::nullopt;
    const QString root = stemsRootDirectory();
    const QString location = root + "/" + relativePath;
    // Only the check uses resolved paths; the returned location is the root joined with the text
    // as stored, so a link inside the root that leads out is refused.
    const auto rest = textRemainderAfterPrefix(resolvingSymlinks(location), resolvingSymlinks(root) + "/");
    if (!rest || rest->isEmpty()) return std::nullopt;
    return location;
}

}  // namespace ostinel
