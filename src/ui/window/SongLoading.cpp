#include "ui/window/SongLoading.h"

#include <QFileInfo>
#include <QMimeData>
#include <QMimeDatabase>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ostinel::ui {

QStringList audioFileNameFilters() {
    return {QStringLiteral("Audio files (*.mp3 *.wav *.wave *.aif *.aiff *.aifc *.flac *.m4a *.aac *.mp4 "
                           "*.alac *.ogg *.oga *.opus *.caf *.wma *.MP3 *.WAV *.AIF *.AIFF *.FLAC *.M4A)"),
            QStringLiteral("All files (*)")};
}

bool isAudioFileType(const QString& path) {
    const QMimeDatabase database;
    const QMimeType type = database.mimeTypeForFile(path);
    auto isAudio = [](const QString& name) {
        return name.startsWith(QLatin1String("audio/")) || name == QLatin1String("application/ogg") ||
               name == QLatin1String("application/x-ogg");
    };
    if (isAudio(type.name())) return true;
    const QStringList ancestors = type.allAncestors();
    return std::any_of(ancestors.begin(), ancestors.end(), isAudio);
}

std::optional<QString> singleLocalAudioFile(const QMimeData* data) {
    if (!data || !data->hasUrls()) return std::nullopt;
    const QList<QUrl> urls = data->urls();
    if (urls.size() != 1 || !urls.front().isLocalFile()) return std::nullopt;
    const QString path = urls.front().toLocalFile();
    const QFileInfo info(path);
    if (!info.isFile()) return std::nullopt;
    if (!isAudioFileType(path)) return std::nullopt;
    return info.absoluteFilePath();
}

QString importTitle(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == name.size() - 1) return name;
    return name.left(dot);
}

TrustedSettings trustedSettings(const Song& song, double duration) {
    TrustedSettings out;
    const double length = std::isfinite(duration) && duration > 0 ? duration : 0.0;

    out.playbackSpeed = std::isfinite(song.playbackSpeed)
                            ? std::clamp(song.playbackSpeed, minimumPlaybackSpeed, maximumPlaybackSpeed)
                            : 1.0;
    out.bpm = std::isfinite(song.bpm) && song.bpm >= 10.0 && song.bpm <= 500.0 ? song.bpm : 120.0;
    out.beatOffset = std::isfinite(song.beatOffset) ? song.beatOffset : 0.0;
    const std::int64_t beats = song.timeSignatureNumerator.value_or(4);
    out.beatsPerBar = beats >= 1 && beats <= 32 ? beats : 4;
    out.isMetronomeEnabled = song.isMetronomeEnabled;
    out.isCountInEnabled = song.isCountInEnabled;
    out.countInBeats = std::clamp<std::int64_t>(song.countInBeats, 0, 32);

    if (song.loopStart && song.loopEnd && std::isfinite(*song.loopStart) && std::isfinite(*song.loopEnd)) {
        double start = std::min(*song.loopStart, *song.loopEnd);
        double end = std::max(*song.loopStart, *song.loopEnd);
        start = std::clamp(start, 0.0, length);
        end = std::clamp(end, 0.0, length);
        if (end - start > shortestLoop) out.loopRegion = LoopRegion{start, end};
    }
    return out;
}

bool stemReferenceFitsDuration(const SongStemReference& reference, double duration) {
    if (!std::isfinite(reference.sampleRate) || reference.sampleRate <= 0 || reference.frameCount <= 0) return false;
    if (!std::isfinite(duration) || duration <= 0) return false;
    const double length = static_cast<double>(reference.frameCount) / reference.sampleRate;
    return std::abs(length - duration) <= 0.010;
}

Uuid toUuid(const QUuid& id) {
    Uuid out;
    const QByteArray bytes = id.toRfc4122();
    std::memcpy(out.bytes.data(), bytes.constData(), std::min<std::size_t>(16, static_cast<std::size_t>(bytes.size())));
    return out;
}

QUuid toQUuid(const Uuid& id) {
    return QUuid::fromRfc4122(QByteArrayView(reinterpret_cast<const char*>(id.bytes.data()), 16));
}

QString deleteSongTitle(const QString& songTitle) {
    return QStringLiteral("Delete “%1”?").arg(songTitle);
}

QString deleteSongText(std::size_t patternCount) {
    return QStringLiteral("Its %1 saved patterns are deleted too. Stem files stay in the Stems folder.")
        .arg(patternCount);
}

}  // namespace ostinel::ui
