#include "library/SplitDescription.h"

#include "library/StemPaths.h"
#include "platform/CanonicalText.h"
#include "platform/FileSaving.h"
#include "platform/StrictJson.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <exception>

namespace ostinel {

namespace {

// A description is a few hundred bytes; anything far larger was not written by a split.
constexpr qint64 largestDescription = 64 * 1024;

}  // namespace

QString splitDescriptionFileName() { return QStringLiteral("split.json"); }

QByteArray encodeSplitDescription(const SongStemReference& reference) {
    return QByteArray::fromStdString(encodeJsonCompact(reference.toJson()));
}

SplitDescription readSplitDescription(const QString& folder) {
    SplitDescription read;
    const QString path = QDir(folder).filePath(splitDescriptionFileName());
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink()) return read;
    read.state = SplitDescription::State::Unreadable;
    if (info.isSymLink() || !info.isFile()) {
        read.problem = QStringLiteral("not a plain file");
        return read;
    }
    if (info.size() > largestDescription) {
        read.problem = QStringLiteral("too large");
        return read;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        read.problem = file.errorString();
        return read;
    }
    const QByteArray bytes = file.read(largestDescription + 1);
    if (file.error() != QFileDevice::NoError || bytes.size() > largestDescription) {
        read.problem = file.errorString();
        return read;
    }
    try {
        SongStemReference reference =
            SongStemReference::fromJson(parseJsonDocument(std::string_view(bytes.constData(), std::size_t(bytes.size()))), {});
        if (reference.stems.empty()) throw JsonDecodeError("stems", "no stems");
        const QString folderName = QFileInfo(QDir::cleanPath(folder)).fileName();
        for (std::size_t i = 0; i < reference.stems.size(); ++i) {
            StemFile& stem = reference.stems[i];
            const std::string where = jsonElementPath("stems", i);
            // "<folder>/<file>": a stem lies in the folder itself, never beside or below it.
            const QStringList parts = stem.relativePath.split(QLatin1Char('/'));
            if (parts.size() != 2 || parts[1].isEmpty() || parts[1] == QStringLiteral(".") ||
                parts[1] == QStringLiteral("..") || parts[1] == splitDescriptionFileName()) {
                throw JsonDecodeError(where + ".relativePath", "not a file of the split's folder");
            }
            if (!(stem.volume >= 0.0f && stem.volume <= 1.0f)) throw JsonDecodeError(where + ".volume", "out of range");
            for (std::size_t j = 0; j < i; ++j) {
                if (textEquals(reference.stems[j].name, stem.name)) throw JsonDecodeError(where + ".name", "listed twice");
            }
            stem.relativePath = folderName + QLatin1Char('/') + parts[1];
        }
        read.reference = std::move(reference);
        read.state = SplitDescription::State::Read;
    } catch (const std::exception& error) {
        read.problem = QString::fromUtf8(error.what());
    }
    return read;
}

std::optional<QString> writeSplitDescription(const QString& folder, const SongStemReference& reference) {
    QByteArray bytes;
    try {
        bytes = encodeSplitDescription(reference);
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    }
    return replaceFile(QDir(folder).filePath(splitDescriptionFileName()), bytes);
}

std::optional<QString> splitFolderOf(const SongStemReference& reference) {
    std::optional<QString> folder;
    const QString root = QDir::cleanPath(resolvingSymlinks(stemsRootDirectory()));
    for (const StemFile& stem : reference.stems) {
        const std::optional<QString> location = stemFileLocation(stem.relativePath);
        if (!location) return std::nullopt;
        const QString parent = QDir::cleanPath(QFileInfo(*location).absolutePath());
        if (folder && *folder != parent) return std::nullopt;
        folder = parent;
    }
    if (!folder || QDir::cleanPath(QFileInfo(resolvingSymlinks(*folder)).absolutePath()) != root) return std::nullopt;
    return folder;
}


SplitDescriptionWrite writeSplitDescriptionOf(const SongStemReference& reference) {
    SplitDescriptionWrite result;
    const std::optional<QString> folder = splitFolderOf(reference);
    if (!folder) return result;
    const QFileInfo info(*folder);
    // A folder the musician removed is not made again, and a link is never written through.
    if (info.isSymLink() || !info.isDir()) return result;
    result.folder = *folder;
    const SplitDescription read = readSplitDescription(*folder);
    result.before = read.state;
    SongStemReference wanted = reference;
    if (read.state == SplitDescription::State::Read) {
        const SongStemReference& described = read.reference;
        const bool otherRecording = reference.sourceAudioFingerprint && described.sourceAudioFingerprint &&
                                    !textEquals(*described.sourceAudioFingerprint, *reference.sourceAudioFingerprint);
        if (!described.matchesIdentity(reference) || otherRecording) {
            result.outcome = SplitDescriptionWrite::Outcome::NotThisSplit;
            return result;
        }
        // The same recording: the folder keeps the file's stamp from when the split was made
        // (a song whose file was touched since is stamped anew in the library only), and what
        // it knows of the recording that the library does not (a split saved before that was kept).
        if (!wanted.sourceAudioFingerprint) wanted.sourceAudioFingerprint = described.sourceAudioFingerprint;
        if (described.sourceFileSize) wanted.sourceFileSize = described.sourceFileSize;
        if (described.sourceFileModificationDate) wanted.sourceFileModificationDate = described.sourceFileModificationDate;
        // Volumes set later in the folder than in the library (a library.json restored from an
        // older backup) are the musician's: the folder is not written, and the library takes them.
        if (described.volumesSetAfter(reference)) {
            result.outcome = SplitDescriptionWrite::Outcome::NewerInFolder;
            result.newer = described;
            return result;
        }
        // Compared as the folder is called now: that is how it reads back.
        SongStemReference named = wanted;
        const QString folderName = QFileInfo(*folder).fileName();
        for (StemFile& stem : named.stems) {
            stem.relativePath = folderName + QLatin1Char('/') + stem.relativePath.section(QLatin1Char('/'), -1);
        }
        if (named == described) {
            result.outcome = SplitDescriptionWrite::Outcome::Same;
            return result;
        }
    }
    if (const std::optional<QString> failure = writeSplitDescription(*folder, wanted)) {
        result.outcome = SplitDescriptionWrite::Outcome::Failed;
        result.problem = *failure;
        return result;
    }
    result.outcome = SplitDescriptionWrite::Outcome::Written;
    return result;
}

}  // namespace ostinel
