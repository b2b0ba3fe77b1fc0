#pragma once
// The records of the song library: a song, the stem splits made from it, and their stems.
//
// Plain values, copied freely between the library, the views and the stem jobs; used on the
// main thread. Equality and hashing cover every field in order, texts compared by canonical
// equivalence. Each record has a JSON form (keys in field order, optional fields left out,
// strict types on reading) that library.json is made of; `encodeSongList` and `decodeSongList`
// read and write that whole file. The stem-reference operations keep the invariants a song's
// active reference and history rely on: after making a reference active it is both the active
// one and the first history entry, and no other history entry is identical to it.
//
//     Song song = ...;
//     for (const SongStemReference& reference : song.stemReferenceCandidates()) { ...try to load... }
//     song.setActiveStemReference(loaded);

#include "library/DemucsStemSeparationModel.h"
#include "library/StemSeparationResult.h"
#include "platform/Date.h"
#include "platform/StrictJson.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostinel {

/// The outcome of one stem split as stored with a song.
struct SongStemReference {
    /// One stem of a split.
    struct StemFile {
        QString name;          ///< the source name, e.g. "vocals"
        QString relativePath;  ///< below the stems root, components joined by "/"
        float volume = 1.0f;   ///< mixer volume; kept in 0...1 by Library::updateStemVolume

        OrderedJson toJson() const;
        /// Accepts the older form with "fileURL" (an absolute file URL) instead of "relativePath".
        static StemFile fromJson(const OrderedJson& json, const std::string& codingPath);
        friend bool operator==(const StemFile& a, const StemFile& b);
    };

    QString modelName;                          ///< "htdemucs", "htdemucs_6s" or another model's name
    std::optional<QString> modelWeightsVersion; ///< "v1" for splits made by the system
    std::optional<QString> modelWeightsSHA256;  ///< digest of the weights file used
    double sampleRate = 0;
    std::int64_t channelCount = 0;
    std::int64_t frameCount = 0;
    std::vector<StemFile> stems;
    /// The song file the split was made from, as it was when the song was loaded: its size in
    /// bytes, its modification time (seconds since 1 January 2001) and its audio's fingerprint.
    /// Absent in splits saved before they were kept, which are then told apart by length alone.
    std::optional<std::int64_t> sourceFileSize;
    std::optional<double> sourceFileModificationDate;
    std::optional<QString> sourceAudioFingerprint;
    /// When the stems' volumes were last set (seconds since 1 January 2001). library.json and
    /// the split's own split.json each keep one: of the two, the later setting is the musician's.
    /// Absent in references saved before it was kept, which count as older than any.
    std::optional<double> volumesSetAt;

    /// True when this reference's volumes were set after `other`'s (as above).
    bool volumesSetAfter(const SongStemReference& other) const;

    /// Same model name, weights version and digest (none equals none, never a text). Sample rate,
    /// counts and stems (volumes included) take no part.
    bool matchesIdentity(const SongStemReference& other) const;
    /// Name is the model's raw value, version none or "v1", digest none or the catalog's.
    bool isSavedReference(DemucsStemSeparationModel model) const;
    /// The stored name of the first stem whose file is not a regular file inside the stems
    /// folder ("drums.wav"); none when every stem file is there. A reference without stems
    /// answers with the empty text: it has nothing to play.
    std::optional<QString> firstMissingStemFile() const;
    /// True when the split was made from a recording of this length: its frame count at its
    /// sample rate is within 10 ms of `seconds`. A replaced file of the same name has another
    /// length, and stems of the old recording must never play over the new one.
    bool fitsRecordingOf(double seconds) const;
    /// True when the split was made from the loaded recording: of its length (above) and, for
    /// each part of the recording's identity stored with the split and known of the loaded file,
    /// the same. Another take of the same length differs in its file or its audio.
    bool fitsRecording(double seconds, const RecordingIdentity& loaded) const;
    /// The stored identity of the recording the split was made from.
    RecordingIdentity sourceRecording() const;

    /// Copies the model fields; each stem file becomes a StemFile with stemRelativePath of its
    /// location and volume 1.
    static SongStemReference fromSeparationResult(const StemSeparationResult& result);
    /// The reverse: each stem's file is the stems root with `relativePath` appended. A stored path
    /// that stemFileLocation refuses (absolute, "..", outside the root) gives an empty fileURL,
    /// which names no file: the stem counts as missing. Volumes are not carried.
    StemSeparationResult toSeparationResult() const;

    OrderedJson toJson() const;
    static SongStemReference fromJson(const OrderedJson& json, const std::string& codingPath);
    friend bool operator==(const SongStemReference& a, const SongStemReference& b);
};

using StemFile = SongStemReference::StemFile;

/// A loop region in song seconds, lower bound first.
struct LoopRegion {
    double lowerBound = 0;
    double upperBound = 0;
    bool operator==(const LoopRegion&) const = default;
};

/// One library entry.
struct Song {
    QUuid id;
    QString title;
    QByteArray bookmarkData;
    double duration = 0;
    std::optional<Date> dateAdded;
    Date lastPlayed;
    std::optional<SongStemReference> stemReference;
    std::optional<std::vector<SongStemReference>> stemReferenceHistory;
    double playbackSpeed = 1.0;
    std::optional<double> loopStart;
    std::optional<double> loopEnd;
    double bpm = 120.0;
    double beatOffset = 0;
    std::optional<std::int64_t> timeSignatureNumerator = 4;
    bool isMetronomeEnabled = false;
    bool isCountInEnabled = false;
    std::int64_t countInBeats = 4;

    /// The active reference first (if any), then each history entry not identical to one
    /// already listed.
    std::vector<SongStemReference> stemReferenceCandidates() const;
    /// The first candidate that is a saved reference of `model`.
    std::optional<SongStemReference> savedStemReference(DemucsStemSeparationModel model) const;
    /// Makes `reference` active and the first history entry (identical entries dropped); none
    /// clears the active reference and leaves the history alone.
    void setActiveStemReference(const std::optional<SongStemReference>& reference);
    /// Drops every identical history entry (an empty history becomes none); an identical active
    /// reference is replaced by the first remaining entry or none.
    void removeStemReference(const SongStemReference& reference);

    /// False when any number of the song or its references is NaN or infinite: such a song
    /// cannot be written to library.json.
    bool hasOnlyFiniteNumbers() const;

    OrderedJson toJson() const;
    static Song fromJson(const OrderedJson& json, const std::string& codingPath);
    friend bool operator==(const Song& a, const Song& b);
};

/// The title as one line: each line break (CR LF counting as one) and each tab becomes a space;
/// everything else is kept exactly. Typed, pasted and file-name titles all pass through it.
QString oneLineTitle(const QString& text);

/// library.json's bytes for `songs`. Throws JsonEncodeError (a non-finite number).
std::string encodeSongList(const QList<Song>& songs);
/// The songs of library.json's bytes. Throws JsonDecodeError: any fault rejects the whole file.
QList<Song> decodeSongList(std::string_view bytes);

std::size_t qHash(const SongStemReference::StemFile& stem, std::size_t seed = 0);
std::size_t qHash(const SongStemReference& reference, std::size_t seed = 0);
std::size_t qHash(const Song& song, std::size_t seed = 0);

}  // namespace ostinel
