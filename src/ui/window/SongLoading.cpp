/*
 * Holds the window's song-intake rules as free functions: the open dialog's name filters, the
 * folder the dialog starts in (read from and written to QSettings under one key), the choice of
 * files from a drop using the MIME database, practice settings clamped to a song's duration,
 * conversion of song identifiers between QUuid and Uuid bytes, and the wording of the delete
 * confirmation. The functions do not call one another except through that shared settings key and
 * the private plural helper.
 */
#include "ui/window/SongLoading.h"

#include <QDir>
#include <QFileInfo>
#include <QMimeData>
#include <QMimeDatabase>
#include <QSettings>
#include <QStandardPaths>
#include <QUrl>

#include <algorithm>
#include <cstring>

namespace ostinel::ui {

QStringList audioFileNameFilters() {
    // What FFmpeg and libsndfile here read as audio, by the names such files go by: plain and
    // compressed audio, the containers audio comes in, and tracker modules. The dialog matches
    // them in any case (".FLAC" too).
    static const char* const extensions[] = {
        // plain and lossless
        "wav", "wave", "bwf", "rf64", "w64", "aif", "aiff", "aifc", "caf", "au", "snd", "flac", "ape", "wv",
        "tta", "tak", "shn", "voc", "ircam", "sf", "svx", "8svx", "iff", "sd2",
        // compressed
        "mp3", "mp2", "mp1", "mpa", "m4a", "m4b", "aac", "adts", "ogg", "oga", "opus", "spx", "wma", "ac3",
        "eac3", "dts", "mpc", "amr", "awb", "ra",
        // containers
        "mp4", "mka", "mkv", "webm", "weba", "asf", "3gp", "3ga", "mov", "qt",
        // tracker modules
        "mod", "s3m", "xm", "it", "mptm", "mtm", "669", "stm", "okt", "ult", "med", "far", "amf", "dsm", "umx",
    };
    QStringList patterns;
    // Each extension becomes a glob, so "wav" gives "*.wav".
    for (const char* extension : extensions) patterns << QStringLiteral("*.") + QLatin1String(extension);
    // Gives two filters: "Audio files (*.wav *.wave …)" with the patterns separated by spaces,
    // then the catch-all.
    return {QStringLiteral("Audio files (%1)").arg(patterns.join(QLatin1Char(' '))), QStringLiteral("All files (*)")};
}

namespace {
// The single key that addSongStartFolder reads and rememberAddSongFolder writes.
const QString addSongFolderKey = QStringLiteral("addSongFolder");
}  // namespace

QString addSongStartFolder() {
    const QString kept = QSettings().value(addSongFolderKey).toString();
    // A remembered folder that was deleted or renamed since is skipped rather than opening the
    // dialog on a missing path.
    if (!kept.isEmpty() && QFileInfo(kept).isDir()) return kept;
    const QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    // writableLocation can return an empty string when the platform has no music folder, hence the
    // emptiness check before the home-folder fallback.
    if (!music.isEmpty() && QFileInfo(music).isDir()) return music;
    return QDir::homePath();
}

void rememberAddSongFolder(const QStringList& chosen) {
    if (chosen.isEmpty()) return;
    // Uses the folder of the last chosen file.
    const QString folder = QFileInfo(chosen.constLast()).absolutePath();
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) return;
    QSettings().setValue(addSongFolderKey, folder);
}

bool isAudioFileType(const QString& path) {
    const QMimeDatabase database;
    const QMimeType type = database.mimeTypeForFile(path);
    auto isAudio = [](const QString& name) {
        // Ogg is accepted under its application/ types as well, because those names do not start
        // with "audio/".
        return name.startsWith(QLatin1String("audio/")) || name == QLatin1String("application/ogg") ||
               name == QLatin1String("application/x-ogg");
    };
    if (isAudio(type.name())) return true;
    // A type that is not itself audio still counts when one of its parent types is, so subtypes of
    // an audio type are accepted.
    const QStringList ancestors = type.allAncestors();
    return std::any_of(ancestors.begin(), ancestors.end(), isAudio);
}

QStringList droppedAudioFiles(const QMimeData* data) {
    if (!data || !data->hasUrls()) return {};
    QStringList files;
    bool anyAudio = false;
    for (const QUrl& url : data->urls()) {
        // Remote URLs are skipped; only local files can be imported.
        if (!url.isLocalFile()) continue;
        const QFileInfo info(url.toLocalFile());
        files << info.absoluteFilePath();
        // A folder or an unknown file is kept in the list but does not count as audio; at least
        // one real audio file must make the drop worth accepting.
        anyAudio = anyAudio || (info.isFile() && isAudioFileType(info.absoluteFilePath()));
    }
    return anyAudio ? files : QStringList();
}

PracticeSettings trustedSettings(const Song& song, double duration) {
    // The stored settings are clamped against the song's real length before they reach playback.
    return clampedForPlayback(PracticeSettings::of(song), duration);
}

Uuid toUuid(const QUuid& id) {
    Uuid out;
    const QByteArray bytes = id.toRfc4122();
    // toRfc4122 gives the bytes in RFC 4122 order. The std::min keeps the copy within 16 bytes
    // even if a shorter array were returned.
    std::memcpy(out.bytes.data(), bytes.constData(), std::min<std::size_t>(16, static_cast<std::size_t>(bytes.size())));
    return out;
}

QUuid toQUuid(const Uuid& id) {
    // Reads exactly the 16 bytes of the Uuid in the same RFC 4122 order, so toQUuid(toUuid(x))
    // gives back x.
    return QUuid::fromRfc4122(QByteArrayView(reinterpret_cast<const char*>(id.bytes.data()), 16));
}

QString deleteSongTitle(const QString& songTitle) {
    return QStringLiteral("Delete “%1”?").arg(songTitle);
}

namespace {
QString savedPatternsText(std::size_t count) {
    // A count of 1 gives "1 saved pattern" and a count of 3 gives "3 saved patterns".
    return count == 1 ? QStringLiteral("1 saved pattern") : QStringLiteral("%1 saved patterns").arg(count);
}
}  // namespace

// The sentences come in a fixed order: patterns, transcription, split, stems. With 2 patterns,
// saved stems and nothing running, the text is "Its 2 saved patterns are deleted too. Stem files
// stay in the Stems folder."
QString deleteSongText(std::size_t patternCount, bool hasSavedStems, bool splitRunning, bool unsavedTranscription) {
    QStringList sentences;
    // Each sentence only where it is true: no patterns, no split and no saved stems say nothing.
    if (patternCount > 0) {
        sentences << QStringLiteral("Its %1 %2 deleted too.")
                         .arg(savedPatternsText(patternCount),
                              patternCount == 1 ? QStringLiteral("is") : QStringLiteral("are"));
    }
    if (unsavedTranscription) sentences << QStringLiteral("Its unsaved transcription is discarded too.");
    if (splitRunning) sentences << QStringLiteral("Its running stem split stops and its unfinished stems are removed.");
    if (hasSavedStems) {
        // When a split runs, its unfinished stems are named in the sentence before, so the saved
        // ones are set apart with "Its saved".
        sentences << (splitRunning ? QStringLiteral("Its saved stem files stay in the Stems folder.")
                                   : QStringLiteral("Stem files stay in the Stems folder."));
    }
    return sentences.join(QLatin1Char(' '));
}

}  // namespace ostinel::ui
