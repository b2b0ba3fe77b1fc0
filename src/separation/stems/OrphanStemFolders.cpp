/*
 * Looks through the folders directly in the stems root for splits that no song names, and decides
 * which single song each one belongs to. referencedFolders gathers every folder named by any
 * song's current or earlier references. incompleteness checks a folder's description against its
 * model's stem list and each WAV header. splitsOfRecording uses both to offer one song the whole
 * splits of its recording, newest first, leaving out folders other songs name.
 * settleUnreferencedStemFolders matches unnamed whole folders to songs by file name, duration and
 * a freshly decoded fingerprint, and records each match only after its walk over the songs ends.
 */
#include "separation/stems/OrphanStemFolders.h"

#include "audio/FilePlayer.h"
#include "library/DemucsStemSeparationModel.h"
#include "library/RecordingIdentity.h"
#include "library/SplitDescription.h"
#include "library/StemPaths.h"
#include "platform/AppPaths.h"
#include "platform/Bookmark.h"
#include "platform/CanonicalText.h"
#include "platform/Console.h"
#include "platform/audio/AudioIO.h"
#include "separation/runtime/DemucsModelRegistry.h"
#include "separation/stems/StemFiles.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <exception>
#include <optional>

namespace ostinel {

namespace {

// Every folder a song's references name, as cleaned absolute paths.
QSet<QString> referencedFolders(const QList<Song>& songs) {
    QSet<QString> folders;
    // The root is cleaned so that paths built from it compare equal to the cleaned absolute paths
    // that callers take from folder entries.
    const QString root = QDir::cleanPath(AppPaths::stemsRootDirectory());
    const auto add = [&](const SongStemReference& reference) {
        for (const StemFile& stem : reference.stems) {
            // The first component of a relative path names the split folder under the root, e.g.
            // "a/b.wav" adds root + "/a".
            const QString first = stem.relativePath.section(QLatin1Char('/'), 0, 0);
            if (!first.isEmpty()) folders.insert(root + QLatin1Char('/') + first);
            // The folder that stemFileLocation resolves the path to is added as well, cleaned, so
            // a folder counts as referenced in either form.
            if (const auto location = stemFileLocation(stem.relativePath)) {
                folders.insert(QDir::cleanPath(QFileInfo(*location).absolutePath()));
            }
        }
    };
    for (const Song& song : songs) {
        if (song.stemReference) add(*song.stemReference);
        // History references count too, so a split that a song has moved away from is never
        // treated as unreferenced.
        if (song.stemReferenceHistory) {
            for (const SongStemReference& reference : *song.stemReferenceHistory) add(reference);
        }
    }
    return folders;
}

// Why the described split cannot be taken as it is, or nothing when it is whole: the model's
// every stem, each a plain WAV file in the folder of the described length and format.
std::optional<QString> incompleteness(const QString& folder, const SongStemReference& split) {
    // Without a fingerprint the folder cannot be tied to a recording, so it is never whole.
    if (!split.sourceAudioFingerprint) return QStringLiteral("its description names no recording");
    const auto model = demucsStemSeparationModelFromRawValue(split.modelName.toStdString());
    // An unknown model name, or one that isSavedReference rejects for that model, is not accepted.
    if (!model || !split.isSavedReference(*model)) return QStringLiteral("its model is not one this build offers");
    std::vector<std::string> expected = DemucsModelRegistry::descriptor(std::string(rawValue(*model))).sourceNames;
    std::vector<std::string> described;
    for (const StemFile& stem : split.stems) described.push_back(stem.name.toStdString());
    // Both name lists are sorted, so the comparison ignores order but still catches a missing,
    // extra or duplicated stem.
    std::sort(expected.begin(), expected.end());
    std::sort(described.begin(), described.end());
    if (expected != described) return QStringLiteral("it does not hold every stem of its model");
    for (const StemFile& stem : split.stems) {
        const QString file = stem.relativePath.section(QLatin1Char('/'), -1);
        // Only the last path component is compared. It must be exactly the name stemFileName gives
        // for the stem, and the file is then looked for in `folder` itself.
        if (file != QString::fromStdString(stemFileName(stem.name.toStdString()))) {
            return QStringLiteral("a stem is not in its file");
        }
        const QFileInfo info(QDir(folder).filePath(file));
        // Symbolic links are refused along with anything that is not a regular file.
        if (info.isSymLink() || !info.isFile()) return QStringLiteral("a stem file is missing: ") + file;
        AudioFileInfo audio;
        try {
            // Only header information is read, and a read failure becomes the reason text instead
            // of propagating.
            audio = AudioIO::readInfo(toFilesystemPath(info.filePath()));
        } catch (const std::exception& error) {
            return file + QStringLiteral(" cannot be read: ") + QString::fromUtf8(error.what());
        }
        // Frame count, sample rate and channel count must all equal the description, and any
        // mismatch is reported as a length difference.
        if (audio.frameCount != split.frameCount || audio.sampleRate != split.sampleRate ||
            audio.channels != split.channelCount) {
            return file + QStringLiteral(" is not as long as the split");
        }
    }
    return std::nullopt;
}

// The song has a split of this model whose files are all there: a folder found now does not
// push it aside.
bool hasPlayableSplitOfModel(const Song& song, const SongStemReference& split) {
    // Looks at every candidate reference of the song: one with the same model name whose
    // firstMissingStemFile is empty counts as a playable split.
    const auto candidates = song.stemReferenceCandidates();
    return std::any_of(candidates.begin(), candidates.end(), [&](const SongStemReference& reference) {
        return textEquals(reference.modelName, split.modelName) && !reference.firstMissingStemFile();
    });
}

// Pairs a song with its resolved file path; song points into the library's song list.
struct SongFile {
    const Song* song = nullptr;
    QString path;
};

}  // namespace

QString adoptedStemFolderNotice(const QString& title) {
    return QStringLiteral("Found the stems of \u201C") + title +
           QStringLiteral("\u201D from an earlier split and took them back");
}

QString interruptedSplitNotice(const Library& library, const QString& folderTitle) {
    QStringList titles;
    for (const Song& song : library.songs()) {
        try {
            // Each song's bookmark is resolved to its file's base name; a song whose bookmark
            // cannot be resolved is skipped silently.
            const QString base = QFileInfo(resolveBookmark(song.bookmarkData).path).completeBaseName();
            // Each title is listed once even when several songs share it; when no song matches,
            // the folder's own title is used.
            if (stemFolderTitles(base).contains(folderTitle) && !titles.contains(song.title)) titles << song.title;
        } catch (const std::exception&) {
        }
    }
    if (titles.isEmpty()) titles << folderTitle;
    return QStringLiteral("The split of \u201C") + titles.join(QStringLiteral("\u201D or \u201C")) +
           QStringLiteral("\u201D was interrupted before its stems were in place; split it again to have them.");
}

std::vector<SongStemReference> splitsOfRecording(const Library& library, const QUuid& songID, const QString& fileBaseName,
                                                 const QString& fingerprint) {
    // A split belongs to the song that made it: a folder another song names is never offered
    // (two songs of one folder would write each other's volumes into it, and removing one would
    // take the other's stems).
    QList<Song> others;
    // Only the other songs' folders are excluded, so folders this song names stay eligible.
    for (const Song& song : library.songs()) {
        if (song.id != songID) others.push_back(song);
    }
    const QSet<QString> named = referencedFolders(others);
    std::vector<std::pair<qint64, SongStemReference>> found;
    const QDir root(AppPaths::stemsRootDirectory());
    // An empty fingerprint, a missing root, or a root that is a symbolic link yields no splits.
    if (fingerprint.isEmpty() || !root.exists() || QFileInfo(root.path()).isSymLink()) return {};
    const QStringList bases = stemFolderTitles(fileBaseName);
    // NoSymLinks keeps links out and Hidden lets dot-named folders in; name order sets the order
    // that the stable sort keeps for ties.
    for (const QFileInfo& entry : root.entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name)) {
        // Capture 1 must be one of the file's possible folder titles, and capture 2 is read as the
        // start number used for ordering.
        const QRegularExpressionMatch name = stemOutputFolderPattern().match(entry.fileName());
        if (!name.hasMatch() || !bases.contains(name.captured(1))) continue;
        const QString path = QDir::cleanPath(entry.absoluteFilePath());
        if (named.contains(path)) continue;
        const SplitDescription description = readSplitDescription(path);
        // A folder is offered only when its description was read in full, names this exact
        // fingerprint, and passes incompleteness.
        if (description.state != SplitDescription::State::Read || !description.reference.sourceAudioFingerprint ||
            !textEquals(*description.reference.sourceAudioFingerprint, fingerprint) ||
            incompleteness(path, description.reference)) {
            continue;
        }
        found.push_back({name.captured(2).toLongLong(), description.reference});
    }
    // Sorted by start number, descending: starts 100 and 200 put the 200 split first, and equal
    // starts keep name order.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<SongStemReference> splits;
    for (auto& [startedAt, split] : found) splits.push_back(std::move(split));
    return splits;
}

std::vector<AdoptedStemFolder> settleUnreferencedStemFolders(Library& library) {
    std::vector<AdoptedStemFolder> adopted;
    // A library that was not read whole does not say which folders are someone's.
    if (!library.wasReadWhole()) return adopted;
    const QDir root(AppPaths::stemsRootDirectory());
    // The same guard as splitsOfRecording: no root, or a root that is a link, means nothing is
    // looked at.
    if (!root.exists() || QFileInfo(root.path()).isSymLink()) return adopted;

    // Split folders nothing names; most starts find none and look no further.
    const QSet<QString> referenced = referencedFolders(library.songs());
    struct Found {
        QString path;
        QString base;
        qint64 startedAt = 0;
        SongStemReference split;
    };
    std::vector<Found> described;
    for (const QFileInfo& entry : root.entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name)) {
        const QRegularExpressionMatch name = stemOutputFolderPattern().match(entry.fileName());
        const QString path = QDir::cleanPath(entry.absoluteFilePath());
        // Folders that do not match the split-folder pattern, or that some song already names, are
        // passed over.
        if (!name.hasMatch() || referenced.contains(path)) continue;
        const SplitDescription description = readSplitDescription(path);
        if (description.state == SplitDescription::State::Missing) continue;  // kept by hand, or from before
        if (description.state == SplitDescription::State::Unreadable) {
            // Its stems may well be a song's: the musician is told where they are.
            library.addFileNotice(QStringLiteral("The split folder ") + path + QStringLiteral(" is left as it is: its ") +
                                  splitDescriptionFileName() + QStringLiteral(" cannot be read (") + description.problem +
                                  QStringLiteral("), so whose stems it holds cannot be told."));
            continue;
        }
        // An incomplete folder is only logged to the console, not shown as a notice, and stays on
        // disk.
        if (const std::optional<QString> why = incompleteness(path, description.reference)) {
            consoleLine(QStringLiteral("Left the split folder as it is: ") + path + QStringLiteral(" (") + *why +
                        QStringLiteral(")"));
            continue;
        }
        described.push_back({path, name.captured(1), name.captured(2).toLongLong(), description.reference});
    }
    // Returning here, before any bookmark is resolved or file decoded, keeps a start with no
    // unnamed folders cheap.
    if (described.empty()) return adopted;

    std::vector<SongFile> files;
    for (const Song& song : library.songs()) {
        // A song whose bookmark cannot be resolved, or whose path is not a regular file, cannot
        // own a folder and is dropped.
        try {
            const QString path = resolveBookmark(song.bookmarkData).path;
            if (QFileInfo(path).isFile()) files.push_back({&song, path});
        } catch (const std::exception&) {
        }
    }
    // Each file is decoded once, and only when a described folder may be its song's.
    QHash<QString, std::optional<std::string>> fingerprints;
    // Results are memoised per path, failures included: a file that cannot be decoded is stored as
    // no fingerprint and never decoded again.
    const auto fingerprintOf = [&fingerprints](const QString& path) {
        const auto known = fingerprints.constFind(path);
        if (known != fingerprints.constEnd()) return *known;
        std::optional<std::string> fingerprint;
        try {
            // An empty decode result leaves the fingerprint unset, just as a thrown error does.
            if (const SharedPcmBuffer decoded = FilePlayer::decodeFile(toFilesystemPath(path))) {
                fingerprint = audioFingerprint(*decoded);
            }
        } catch (const std::exception&) {
        }
        fingerprints.insert(path, fingerprint);
        return fingerprint;
    };

    struct Adoption {
        QUuid songID;
        QString title;
        QString songPath;
        const Found* found = nullptr;
    };
    std::vector<Adoption> adoptions;
    for (const Found& found : described) {
        const SongStemReference& split = found.split;
        std::vector<const SongFile*> owners;
        for (const SongFile& file : files) {
            // The cheap tests come first: the file name must map to the folder's title, the
            // duration must fit, and the song must lack a playable split of that model. Only then
            // is the file decoded.
            if (!stemFolderTitles(QFileInfo(file.path).completeBaseName()).contains(found.base)) continue;
            if (!split.fitsRecordingOf(file.song->duration) || hasPlayableSplitOfModel(*file.song, split)) continue;
            const std::optional<std::string> fingerprint = fingerprintOf(file.path);
            if (fingerprint && textEquals(QString::fromStdString(*fingerprint), *split.sourceAudioFingerprint)) {
                owners.push_back(&file);
            }
        }
        // Of the same recording in several songs: whose it is cannot be told.
        if (owners.size() != 1) continue;
        const Song* song = owners.front()->song;
        // Adoptions are keyed by song and model name, so one song may take back one folder per
        // model.
        const auto same = std::find_if(adoptions.begin(), adoptions.end(), [&](const Adoption& a) {
            return a.songID == song->id && textEquals(a.found->split.modelName, split.modelName);
        });
        if (same == adoptions.end()) {
            adoptions.push_back({song->id, song->title, owners.front()->path, &found});
        } else if (same->found->startedAt < found.startedAt) {
            same->found = &found;  // the newer split; the other stays where it is
        }
    }

    // Recorded after the walk: the library's songs must not change under it.
    for (const Adoption& adoption : adoptions) {
        // Works on a copy, so the entry in described stays as it was read.
        SongStemReference reference = adoption.found->split;
        // Its fingerprint is the file's now; its stamp becomes the file's as it is now.
        const RecordingIdentity stamp = fileStamp(toFilesystemPath(adoption.songPath));
        reference.sourceFileSize = stamp.fileSize;
        reference.sourceFileModificationDate = stamp.fileModificationDate;
        adopted.push_back({adoption.found->path, adoption.songID, adoption.title});
        // Each adoption becomes its song's active reference, carrying the refreshed size and
        // modification date.
        library.setActiveStemReference(adoption.songID, reference);
    }
    return adopted;
}

}  // namespace ostinel
