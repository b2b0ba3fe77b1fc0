#include "separation/stems/OrphanStemFolders.h"

#include "library/DemucsStemSeparationModel.h"
#include "library/RecordingIdentity.h"
#include "library/StemPaths.h"
#include "platform/AppPaths.h"
#include "platform/Bookmark.h"
#include "platform/audio/AudioIO.h"
#include "separation/runtime/DemucsModelRegistry.h"
#include "separation/stems/StemFiles.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <exception>
#include <optional>
#include <vector>

namespace ostinel {

namespace {

struct SongFile {
    const Song* song = nullptr;
    QString path;  // empty when the bookmark leads nowhere now
};

// Every folder a song's references name, as cleaned absolute paths.
QSet<QString> referencedFolders(const QList<Song>& songs) {
    QSet<QString> folders;
    const QString root = QDir::cleanPath(AppPaths::stemsRootDirectory());
    const auto add = [&](const SongStemReference& reference) {
        for (const StemFile& stem : reference.stems) {
            const QString first = stem.relativePath.section(QLatin1Char('/'), 0, 0);
            if (!first.isEmpty()) folders.insert(root + QLatin1Char('/') + first);
            if (const auto location = stemFileLocation(stem.relativePath)) {
                folders.insert(QDir::cleanPath(QFileInfo(*location).absolutePath()));
            }
        }
    };
    for (const Song& song : songs) {
        if (song.stemReference) add(*song.stemReference);
        if (song.stemReferenceHistory) {
            for (const SongStemReference& reference : *song.stemReferenceHistory) add(reference);
        }
    }
    return folders;
}

// The folder as the split of one model: exactly that model's stem files, all of one format and
// length. None for anything else.
std::optional<StemSeparationResult> completeSplit(const QDir& folder, const QFileInfoList& entries) {
    QStringList names;
    for (const QFileInfo& entry : entries) names << entry.fileName();
    names.sort();
    for (const DemucsStemSeparationModel model : allDemucsStemSeparationModels()) {
        const std::string modelName(rawValue(model));
        std::vector<std::string> sources = DemucsModelRegistry::descriptor(modelName).sourceNames;
        std::sort(sources.begin(), sources.end());
        QStringList expected;
        for (const std::string& source : sources) expected << QString::fromStdString(stemFileName(source));
        expected.sort();
        if (names != expected) continue;

        StemSeparationResult result;
        result.modelName = modelName;
        result.modelWeightsVersion = std::string(stemModelWeightsVersion);
        if (const std::string digest = weightsSHA256(model); !digest.empty()) result.modelWeightsSHA256 = digest;
        for (std::size_t i = 0; i < sources.size(); ++i) {
            const std::filesystem::path file = toFilesystemPath(folder.filePath(expected[qsizetype(i)]));
            AudioFileInfo info;
            try {
                info = AudioIO::readInfo(file);
            } catch (const std::exception&) {
                return std::nullopt;
            }
            if (info.frameCount <= 0 || !(info.sampleRate > 0)) return std::nullopt;
            if (i == 0) {
                result.sampleRate = info.sampleRate;
                result.channelCount = info.channels;
                result.frameCount = info.frameCount;
            } else if (info.sampleRate != result.sampleRate || info.channels != result.channelCount ||
                       info.frameCount != result.frameCount) {
                return std::nullopt;
            }
            result.stems.push_back({sources[i], file});
        }
        return result;
    }
    return std::nullopt;
}

// The split, made at `startedAt` (seconds since 1970), is of the song's file as it is now: the
// file was not changed after the split began and is as long as the stems.
bool isSplitOfCurrentRecording(const SongStemReference& split, const SongFile& file, qint64 startedAt) {
    const QFileInfo info(file.path);
    if (!info.isFile()) return false;
    if (info.lastModified().toSecsSinceEpoch() > startedAt + 1) return false;
    return split.fitsRecordingOf(file.song->duration);
}

// The song already has a split of this model that fits its recording as it is `now`.
bool hasSplitOfModel(const Song& song, const SongStemReference& split, const RecordingIdentity& now) {
    const auto candidates = song.stemReferenceCandidates();
    return std::any_of(candidates.begin(), candidates.end(), [&](const SongStemReference& reference) {
        return reference.modelName == split.modelName && reference.fitsRecording(song.duration, now);
    });
}

}  // namespace

SettledStemFolders settleUnreferencedStemFolders(Library& library) {
    SettledStemFolders settled;
    // A library that was not read whole does not say which folders are someone's.
    if (!library.fileNotices().isEmpty()) return settled;
    const QDir root(AppPaths::stemsRootDirectory());
    if (!root.exists() || QFileInfo(root.path()).isSymLink()) return settled;

    // Split folders nothing names; most starts find none and look no further.
    const QSet<QString> referenced = referencedFolders(library.songs());
    std::vector<std::pair<QString, QRegularExpressionMatch>> unreferenced;
    for (const QFileInfo& entry : root.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name)) {
        QRegularExpressionMatch name = stemOutputFolderPattern().match(entry.fileName());
        const QString path = QDir::cleanPath(entry.absoluteFilePath());
        if (name.hasMatch() && !referenced.contains(path)) {
            unreferenced.emplace_back(path, std::move(name));
        }
    }
    if (unreferenced.empty()) return settled;

    std::vector<SongFile> files;
    for (const Song& song : library.songs()) {
        SongFile file{&song, {}};
        try {
            const QString path = resolveBookmark(song.bookmarkData).path;
            if (QFileInfo(path).isFile()) file.path = path;
        } catch (const std::exception&) {
        }
        files.push_back(file);
    }

    struct Adoption {
        QUuid songID;
        SongStemReference reference;
        QString folder;
        qint64 startedAt = 0;
    };
    std::vector<Adoption> adoptions;
    for (const auto& [path, name] : unreferenced) {
        // Songs the folder is named after; one whose file cannot be found now might be one of them.
        const QString base = name.captured(1);
        std::vector<const SongFile*> named;
        bool unknown = false;
        for (const SongFile& file : files) {
            if (file.path.isEmpty()) {
                unknown = unknown || file.song->title == base || file.song->title.startsWith(base + QStringLiteral(" ("));
            } else if (QFileInfo(file.path).completeBaseName() == base) {
                named.push_back(&file);
            }
        }
        if (named.empty() || unknown) continue;

        // Plain WAV files only: anything else was not put there by a split.
        const QDir folder(path);
        const QFileInfoList content =
            folder.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        if (std::any_of(content.begin(), content.end(), [](const QFileInfo& item) {
                return item.isSymLink() || !item.isFile() || !item.fileName().endsWith(QStringLiteral(".wav"));
            })) {
            continue;
        }

        if (const std::optional<StemSeparationResult> result = completeSplit(folder, content)) {
            bool ok = false;
            const qint64 startedAt = name.captured(2).toLongLong(&ok);
            SongStemReference split = SongStemReference::fromSeparationResult(*result);
            std::vector<const SongFile*> fitting;
            for (const SongFile* file : named) {
                if (ok && isSplitOfCurrentRecording(split, *file, startedAt)) fitting.push_back(file);
            }
            if (fitting.size() > 1) continue;  // which song's it is cannot be told
            const RecordingIdentity recording =
                fitting.size() == 1 ? fileStamp(toFilesystemPath(fitting.front()->path)) : RecordingIdentity{};
            if (fitting.size() == 1 && !hasSplitOfModel(*fitting.front()->song, split, recording)) {
                split.sourceFileSize = recording.fileSize;
                split.sourceFileModificationDate = recording.fileModificationDate;
                const QUuid songID = fitting.front()->song->id;
                const auto same = std::find_if(adoptions.begin(), adoptions.end(), [&](const Adoption& a) {
                    return a.songID == songID && a.reference.modelName == split.modelName;
                });
                if (same == adoptions.end()) {
                    adoptions.push_back({songID, split, path, startedAt});
                    continue;
                }
                // Two unrecorded splits of one model: the newer is kept, the older goes.
                if (same->startedAt < startedAt) {
                    if (QDir(same->folder).removeRecursively()) settled.removed << same->folder;
                    *same = {songID, split, path, startedAt};
                    continue;
                }
            }
        }
        if (QDir(path).removeRecursively()) settled.removed << path;
    }
    // Recorded after the walk: the library's songs must not change under it.
    for (const Adoption& adoption : adoptions) {
        library.setActiveStemReference(adoption.songID, adoption.reference);
        settled.adopted << adoption.folder;
    }
    return settled;
}

}  // namespace ostinel
