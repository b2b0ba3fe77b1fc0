/*
 * Implements the library's records: equality, hashing and the JSON form of Song, SongStemReference
 * and StemFile, plus the operations that keep a song's active stem reference and its history in
 * step. Reading runs decodeSongList → Song::fromJson → SongStemReference::fromJson →
 * StemFile::fromJson, and each level passes a coding path built from its parent's. Writing mirrors
 * this through toJson and encodeSongList. Texts are compared with textEquals and hashed with
 * textHash, and doubles go through hashNumber, so each qHash agrees with its operator==.
 * setActiveStemReference and removeStemReference each rewrite both reference fields together.
 */
#include "library/Song.h"

#include "library/StemPaths.h"
#include "platform/CanonicalText.h"
#include "platform/StrictEncoding.h"

#include <QFileInfo>
#include <QHashFunctions>
#include <QUrl>

#include <algorithm>
#include <cctype>
#include <cmath>

namespace ostinel {

namespace {

// Conversions between std::string and QString, used wherever a value crosses the JSON boundary.
std::string text(const QString& value) { return value.toStdString(); }
QString text(const std::string& value) { return QString::fromStdString(value); }

// An absent value stays absent. A present empty string becomes an empty QString, not none.
std::optional<QString> optionalText(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    return QString::fromStdString(*value);
}

// A weights digest is 64 hexadecimal characters. An empty one (the catalog listed no file) is no
// digest: it is left out of the file, and one read from an older file counts as none.
bool isWeightsDigest(const std::string& value) {
    // Example: a 63-character text fails on length, and 64 characters with one 'g' fail on
    // isxdigit. The lambda takes unsigned char so that bytes above 127 reach isxdigit as valid
    // arguments.
    return value.size() == 64 &&
           std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// Used only when reading. Unlike optionalText, it maps an empty stored digest to none, so
// isSavedReference never compares an empty text with the catalog's digest.
std::optional<QString> storedDigest(const std::optional<std::string>& value) {
    if (!value || value->empty()) return std::nullopt;
    return QString::fromStdString(*value);
}

bool finite(double value) { return std::isfinite(value); }

// Folds `value` into `seed` with shifts and an added constant, so the order in which values are
// combined changes the result.
std::size_t combine(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

std::size_t hashOptionalText(const std::optional<QString>& value, std::size_t seed) {
    // An absent text mixes in a fixed constant instead of a text hash, so none and a present text
    // normally hash differently.
    return value ? combine(seed, textHash(*value)) : combine(seed, 0x5bd1e995);
}

// Hash of a double that agrees with ==: 0.0 and -0.0 are equal.
std::size_t hashNumber(double value) { return value == 0 ? 0 : ::qHash(value); }

}  // namespace

// ---- StemFile -------------------------------------------------------------------------------

bool operator==(const StemFile& a, const StemFile& b) {
    // Volume is compared as an exact float, the same value that qHash feeds through hashNumber.
    return textEquals(a.name, b.name) && textEquals(a.relativePath, b.relativePath) && a.volume == b.volume;
}

OrderedJson StemFile::toJson() const {
    OrderedJson json = OrderedJson::object();
    json["name"] = text(name);
    json["relativePath"] = text(relativePath);
    json["volume"] = jsonNumberForFloat(volume);
    return json;
}

StemFile StemFile::fromJson(const OrderedJson& json, const std::string& codingPath) {
    const JsonObjectReader reader(json, codingPath);
    StemFile stem;
    stem.name = text(reader.requireString("name"));
    // A missing volume reads as 1.
    stem.volume = reader.optionalFloat("volume").value_or(1.0f);
    // When both keys are present, relativePath wins and fileURL is not read.
    if (const auto relativePath = reader.optionalString("relativePath")) {
        stem.relativePath = text(*relativePath);
        return stem;
    }
    const auto fileURL = reader.optionalString("fileURL");
    // With neither key present, reading fails at "relativePath".
    if (!fileURL) reader.fail("relativePath", "StemFile is missing both relativePath and fileURL");
    const QUrl url(text(*fileURL), QUrl::StrictMode);
    // Strict parsing: an empty or invalid URL fails at "fileURL". A valid one hands its local path
    // (or its path part, for a non-file URL) to stemRelativePath.
    if (fileURL->empty() || !url.isValid()) reader.fail("fileURL", "Invalid URL string.");
    stem.relativePath = stemRelativePath(url.isLocalFile() ? url.toLocalFile() : url.path());
    return stem;
}

// ---- SongStemReference ----------------------------------------------------------------------

bool operator==(const SongStemReference& a, const SongStemReference& b) {
    // Every field takes part here, unlike matchesIdentity. Optional texts go through textEquals
    // too.
    return textEquals(a.modelName, b.modelName) && textEquals(a.modelWeightsVersion, b.modelWeightsVersion) &&
           textEquals(a.modelWeightsSHA256, b.modelWeightsSHA256) && a.sampleRate == b.sampleRate &&
           a.channelCount == b.channelCount && a.frameCount == b.frameCount && a.stems == b.stems &&
           a.sourceFileSize == b.sourceFileSize && a.sourceFileModificationDate == b.sourceFileModificationDate &&
           textEquals(a.sourceAudioFingerprint, b.sourceAudioFingerprint) && a.volumesSetAt == b.volumesSetAt;
}

bool SongStemReference::volumesSetAfter(const SongStemReference& other) const {
    // Example: this at 100 and the other absent gives true, this at 100 and the other at 100 gives
    // false, and this absent gives false whatever the other holds.
    return volumesSetAt && (!other.volumesSetAt || *volumesSetAt > *other.volumesSetAt);
}

bool SongStemReference::matchesIdentity(const SongStemReference& other) const {
    // Only the three model fields are compared, so two splits with the same model, version and
    // digest count as the same entry even when they were made from different recordings.
    return textEquals(modelName, other.modelName) && textEquals(modelWeightsVersion, other.modelWeightsVersion) &&
           textEquals(modelWeightsSHA256, other.modelWeightsSHA256);
}

std::optional<QString> SongStemReference::firstMissingStemFile() const {
    // Returns an empty text rather than none, so a caller treats a stemless reference as missing
    // something.
    if (stems.empty()) return QString();
    for (const StemFile& stem : stems) {
        const std::optional<QString> location = stemFileLocation(stem.relativePath);
        // A path that stemFileLocation refuses counts as missing, just like an absent file.
        // Example: "split/drums.wav" reports "drums.wav".
        if (!location || !QFileInfo(*location).isFile()) return stem.relativePath.section(QLatin1Char('/'), -1);
    }
    return std::nullopt;
}

bool SongStemReference::fitsRecordingOf(double seconds) const {
    // A stored rate that is NaN, infinite or not positive, or a frame count of zero or less, never
    // fits. Neither does a bad `seconds`.
    if (!std::isfinite(sampleRate) || sampleRate <= 0 || frameCount <= 0) return false;
    if (!std::isfinite(seconds) || seconds <= 0) return false;
    const double length = static_cast<double>(frameCount) / sampleRate;
    // Example: 441000 frames at 44100 Hz is 10.000 s. This fits 9.995 (off by 0.005) but not 9.98
    // (off by 0.02).
    return std::abs(length - seconds) <= 0.010;
}

bool SongStemReference::fitsRecording(double seconds, const RecordingIdentity& loaded) const {
    // The length check runs first. agreesWith compares the stored identity with the loaded one
    // only when the length fits.
    return fitsRecordingOf(seconds) && sourceRecording().agreesWith(loaded);
}

RecordingIdentity SongStemReference::sourceRecording() const {
    RecordingIdentity identity;
    identity.fileSize = sourceFileSize;
    identity.fileModificationDate = sourceFileModificationDate;
    // An absent stored fingerprint stays absent in the identity.
    if (sourceAudioFingerprint) identity.audioFingerprint = text(*sourceAudioFingerprint);
    return identity;
}

bool SongStemReference::isSavedReference(DemucsStemSeparationModel model) const {
    // The name must equal the model's raw value exactly, under canonical text equality.
    if (!textEquals(modelName, text(std::string(rawValue(model))))) return false;
    // An absent version passes. A present one must equal stemModelWeightsVersion.
    if (modelWeightsVersion && !textEquals(*modelWeightsVersion, text(std::string(stemModelWeightsVersion)))) {
        return false;
    }
    // The catalog is consulted only for a reference that carries a digest.
    return !modelWeightsSHA256 || textEquals(*modelWeightsSHA256, text(weightsSHA256(model)));
}

SongStemReference SongStemReference::fromSeparationResult(const StemSeparationResult& result) {
    SongStemReference reference;
    reference.modelName = text(result.modelName);
    reference.modelWeightsVersion = optionalText(result.modelWeightsVersion);
    // A digest that is not 64 hexadecimal characters is not kept. The reference then carries none,
    // and isSavedReference accepts it without consulting the catalog.
    if (result.modelWeightsSHA256 && isWeightsDigest(*result.modelWeightsSHA256)) {
        reference.modelWeightsSHA256 = text(*result.modelWeightsSHA256);
    }
    reference.sampleRate = result.sampleRate;
    reference.channelCount = result.channelCount;
    reference.frameCount = result.frameCount;
    for (const StemSeparatedFile& file : result.stems) {
        // Every stem starts at volume 1, and volumesSetAt stays absent, so any volumes set later
        // count as newer.
        reference.stems.push_back({text(file.name), stemRelativePath(file.fileURL), 1.0f});
    }
    reference.sourceFileSize = result.recording.fileSize;
    reference.sourceFileModificationDate = result.recording.fileModificationDate;
    reference.sourceAudioFingerprint = optionalText(result.recording.audioFingerprint);
    return reference;
}

StemSeparationResult SongStemReference::toSeparationResult() const {
    StemSeparationResult result;
    result.modelName = text(modelName);
    if (modelWeightsVersion) result.modelWeightsVersion = text(*modelWeightsVersion);
    if (modelWeightsSHA256) result.modelWeightsSHA256 = text(*modelWeightsSHA256);
    result.sampleRate = sampleRate;
    result.channelCount = channelCount;
    result.frameCount = frameCount;
    for (const StemFile& stem : stems) {
        const auto location = stemFileLocation(stem.relativePath);
        result.stems.push_back({text(stem.name), location ? toFilesystemPath(*location) : std::filesystem::path()});
    }
    result.recording = sourceRecording();
    return result;
}

OrderedJson SongStemReference::toJson() const {
    OrderedJson json = OrderedJson::object();
    json["modelName"] = text(modelName);
    if (modelWeightsVersion) json["modelWeightsVersion"] = text(*modelWeightsVersion);
    // An empty digest is left out, which matches storedDigest's reading of an empty one as none.
    if (modelWeightsSHA256 && !modelWeightsSHA256->isEmpty()) json["modelWeightsSHA256"] = text(*modelWeightsSHA256);
    json["sampleRate"] = sampleRate;
    json["channelCount"] = channelCount;
    json["frameCount"] = frameCount;
    OrderedJson stemList = OrderedJson::array();
    for (const StemFile& stem : stems) stemList.push_back(stem.toJson());
    json["stems"] = std::move(stemList);
    // Each absent optional field is omitted from the object rather than written as null.
    if (sourceFileSize) json["sourceFileSize"] = *sourceFileSize;
    if (sourceFileModificationDate) json["sourceFileModificationDate"] = *sourceFileModificationDate;
    if (sourceAudioFingerprint) json["sourceAudioFingerprint"] = text(*sourceAudioFingerprint);
    if (volumesSetAt) json["volumesSetAt"] = *volumesSetAt;
    return json;
}

SongStemReference SongStemReference::fromJson(const OrderedJson& json, const std::string& codingPath) {
    const JsonObjectReader reader(json, codingPath);
    SongStemReference reference;
    reference.modelName = text(reader.requireString("modelName"));
    reference.modelWeightsVersion = optionalText(reader.optionalString("modelWeightsVersion"));
    reference.modelWeightsSHA256 = storedDigest(reader.optionalString("modelWeightsSHA256"));
    reference.sampleRate = reader.requireDouble("sampleRate");
    reference.channelCount = reader.requireInteger("channelCount");
    reference.frameCount = reader.requireInteger("frameCount");
    const OrderedJson& stems = reader.requireArray("stems");
    // Each stem is read with an element path made from the "stems" path and its index, so a fault
    // is reported against that element.
    const std::string stemsPath = reader.pathOf("stems");
    reference.stems.reserve(stems.size());
    for (std::size_t i = 0; i < stems.size(); ++i) {
        reference.stems.push_back(StemFile::fromJson(stems[i], jsonElementPath(stemsPath, i)));
    }
    reference.sourceFileSize = reader.optionalInteger("sourceFileSize");
    reference.sourceFileModificationDate = reader.optionalDouble("sourceFileModificationDate");
    reference.sourceAudioFingerprint = optionalText(reader.optionalString("sourceAudioFingerprint"));
    reference.volumesSetAt = reader.optionalDouble("volumesSetAt");
    return reference;
}

// ---- Song -----------------------------------------------------------------------------------

bool operator==(const Song& a, const Song& b) {
    // Every field is compared in declaration order. Texts use canonical equality, and the other
    // fields use ==.
    return a.id == b.id && textEquals(a.title, b.title) && a.bookmarkData == b.bookmarkData &&
           a.duration == b.duration && a.dateAdded == b.dateAdded && a.lastPlayed == b.lastPlayed &&
           a.stemReference == b.stemReference && a.stemReferenceHistory == b.stemReferenceHistory &&
           a.playbackSpeed == b.playbackSpeed && a.loopStart == b.loopStart && a.loopEnd == b.loopEnd &&
           a.bpm == b.bpm && a.beatOffset == b.beatOffset && a.timeSignatureNumerator == b.timeSignatureNumerator &&
           a.isMetronomeEnabled == b.isMetronomeEnabled && a.isCountInEnabled == b.isCountInEnabled &&
           a.countInBeats == b.countInBeats;
}

// Entries are deduplicated by matchesIdentity and the first one is kept. The active reference wins
// over any history entry of the same identity, and an earlier history entry wins over a later one.
std::vector<SongStemReference> Song::stemReferenceCandidates() const {
    std::vector<SongStemReference> candidates;
    if (stemReference) candidates.push_back(*stemReference);
    if (stemReferenceHistory) {
        for (const SongStemReference& entry : *stemReferenceHistory) {
            bool listed = false;
            for (const SongStemReference& candidate : candidates) {
                if (candidate.matchesIdentity(entry)) {
                    listed = true;
                    break;
                }
            }
            if (!listed) candidates.push_back(entry);
        }
    }
    return candidates;
}

// Because the active reference is listed first, an active reference saved for `model` is chosen
// over any history entry that also qualifies.
std::optional<SongStemReference> Song::savedStemReference(DemucsStemSeparationModel model) const {
    for (const SongStemReference& candidate : stemReferenceCandidates()) {
        if (candidate.isSavedReference(model)) return candidate;
    }
    return std::nullopt;
}

void Song::setActiveStemReference(const std::optional<SongStemReference>& reference) {
    stemReference = reference;
    // None clears only the active reference, and the history is kept as it is.
    if (!reference) return;
    // The new reference goes first, and each earlier entry of the same identity is dropped,
    // including a stale copy of itself. Other entries keep their order behind it.
    std::vector<SongStemReference> history{*reference};
    if (stemReferenceHistory) {
        for (const SongStemReference& entry : *stemReferenceHistory) {
            if (!entry.matchesIdentity(*reference)) history.push_back(entry);
        }
    }
    stemReferenceHistory = std::move(history);
}

void Song::removeStemReference(const SongStemReference& reference) {
    // The history is rebuilt without the entries identical to `reference`. An absent history gives
    // an empty list here.
    std::vector<SongStemReference> history;
    if (stemReferenceHistory) {
        for (const SongStemReference& entry : *stemReferenceHistory) {
            if (!entry.matchesIdentity(reference)) history.push_back(entry);
        }
    }
    // An empty history is stored as none, not as an empty list, so toJson leaves the key out.
    if (history.empty()) {
        stemReferenceHistory.reset();
    } else {
        stemReferenceHistory = history;
    }
    // An active reference of another identity is kept even when the history has just emptied. An
    // identical one falls back to the history's first entry, which setActiveStemReference keeps as
    // the most recently activated.
    if (stemReference && stemReference->matchesIdentity(reference)) {
        if (history.empty()) {
            stemReference.reset();
        } else {
            stemReference = history.front();
        }
    }
}

bool Song::hasOnlyFiniteNumbers() const {
    // Checks a reference's doubles and stem volumes. Its counts are integers and cannot be NaN or
    // infinite.
    const auto referenceIsFinite = [](const SongStemReference& reference) {
        if (!finite(reference.sampleRate)) return false;
        if (reference.sourceFileModificationDate && !finite(*reference.sourceFileModificationDate)) return false;
        if (reference.volumesSetAt && !finite(*reference.volumesSetAt)) return false;
        for (const StemFile& stem : reference.stems) {
            if (!std::isfinite(stem.volume)) return false;
        }
        return true;
    };
    // lastPlayed and these numbers are always present, so they are checked directly. dateAdded and
    // the loop bounds are checked only when stored.
    if (!finite(duration) || !finite(lastPlayed.secondsSinceReferenceDate) || !finite(playbackSpeed) ||
        !finite(bpm) || !finite(beatOffset)) {
        return false;
    }
    if (dateAdded && !finite(dateAdded->secondsSinceReferenceDate)) return false;
    if ((loopStart && !finite(*loopStart)) || (loopEnd && !finite(*loopEnd))) return false;
    if (stemReference && !referenceIsFinite(*stemReference)) return false;
    if (stemReferenceHistory) {
        for (const SongStemReference& entry : *stemReferenceHistory) {
            if (!referenceIsFinite(entry)) return false;
        }
    }
    return true;
}

OrderedJson Song::toJson() const {
    OrderedJson json = OrderedJson::object();
    // The id is written as UUID text, and the bookmark as Base64 text.
    json["id"] = text(uuidText(id));
    json["title"] = text(title);
    json["bookmarkData"] = base64Encode(bookmarkData).toStdString();
    json["duration"] = duration;
    if (dateAdded) json["dateAdded"] = dateAdded->secondsSinceReferenceDate;
    json["lastPlayed"] = lastPlayed.secondsSinceReferenceDate;
    if (stemReference) json["stemReference"] = stemReference->toJson();
    if (stemReferenceHistory) {
        OrderedJson history = OrderedJson::array();
        for (const SongStemReference& entry : *stemReferenceHistory) history.push_back(entry.toJson());
        json["stemReferenceHistory"] = std::move(history);
    }
    json["playbackSpeed"] = playbackSpeed;
    if (loopStart) json["loopStart"] = *loopStart;
    if (loopEnd) json["loopEnd"] = *loopEnd;
    json["bpm"] = bpm;
    json["beatOffset"] = beatOffset;
    if (timeSignatureNumerator) json["timeSignatureNumerator"] = *timeSignatureNumerator;
    json["isMetronomeEnabled"] = isMetronomeEnabled;
    json["isCountInEnabled"] = isCountInEnabled;
    json["countInBeats"] = countInBeats;
    return json;
}

// A malformed UUID fails at "id", and invalid Base64 fails at "bookmarkData".
Song Song::fromJson(const OrderedJson& json, const std::string& codingPath) {
    const JsonObjectReader reader(json, codingPath);
    Song song;
    const std::string idText = reader.requireString("id");
    const auto id = uuidFromText(idText);
    if (!id) reader.fail("id", "Attempted to decode a UUID from invalid UUID string.");
    song.id = *id;
    song.title = text(reader.requireString("title"));
    const auto bookmark = base64Decode(reader.requireString("bookmarkData"));
    if (!bookmark) reader.fail("bookmarkData", "Encountered Data is not valid Base64.");
    song.bookmarkData = *bookmark;
    song.duration = reader.requireDouble("duration");
    // A missing dateAdded stays none, while lastPlayed is required.
    if (const auto dateAdded = reader.optionalDouble("dateAdded")) song.dateAdded = Date{*dateAdded};
    song.lastPlayed = Date{reader.requireDouble("lastPlayed")};
    if (const OrderedJson* reference = reader.optionalObject("stemReference")) {
        song.stemReference = SongStemReference::fromJson(*reference, reader.pathOf("stemReference"));
    }
    // A present history, even an empty array, becomes an empty vector rather than none. == and
    // qHash both tell the two apart.
    if (const OrderedJson* history = reader.optionalArray("stemReferenceHistory")) {
        const std::string historyPath = reader.pathOf("stemReferenceHistory");
        std::vector<SongStemReference> entries;
        entries.reserve(history->size());
        for (std::size_t i = 0; i < history->size(); ++i) {
            entries.push_back(SongStemReference::fromJson((*history)[i], jsonElementPath(historyPath, i)));
        }
        song.stemReferenceHistory = std::move(entries);
    }
    song.playbackSpeed = reader.requireDouble("playbackSpeed");
    song.loopStart = reader.optionalDouble("loopStart");
    song.loopEnd = reader.optionalDouble("loopEnd");
    song.bpm = reader.requireDouble("bpm");
    song.beatOffset = reader.requireDouble("beatOffset");
    // A missing key yields none, replacing the default of 4 that a new Song has.
    // PracticeSettings::of reads none as 4 beats per bar.
    song.timeSignatureNumerator = reader.optionalInteger("timeSignatureNumerator");
    song.isMetronomeEnabled = reader.requireBool("isMetronomeEnabled");
    song.isCountInEnabled = reader.requireBool("isCountInEnabled");
    song.countInBeats = reader.requireInteger("countInBeats");
    return song;
}

// ---- The file -------------------------------------------------------------------------------

QString oneLineTitle(const QString& text) {
    QString line;
    // The result is never longer than the input, because each character maps to at most one.
    line.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        switch (c) {
        case u'\r':
            // CR followed by LF is consumed as one break, so "a\r\nb" becomes "a b" rather than "a
            // b". A lone CR also becomes one space.
            if (i + 1 < text.size() && text[i + 1] == u'\n') ++i;
            line.append(u' ');
            break;
        case u'\n':
        case u'\t':
        case u'\v':
        case u'\f':
        // Unicode line breaks are replaced like ASCII ones, so no title can span lines.
        case 0x0085:  // next line
        case 0x2028:  // line separator
        case 0x2029:  // paragraph separator
            line.append(u' ');
            break;
        default: line.append(text[i]);
        }
    }
    return line;
}

std::string encodeSongList(const QList<Song>& songs) {
    OrderedJson list = OrderedJson::array();
    // Songs are written in list order.
    for (const Song& song : songs) list.push_back(song.toJson());
    return encodeJsonCompact(list);
}

QList<Song> decodeSongList(std::string_view bytes) {
    const OrderedJson document = parseJsonDocument(bytes);
    // The top level must be an array. Each element is read with a path of its index under the
    // root, and the first fault rejects the whole list.
    requireJsonArray(document, {});
    QList<Song> songs;
    songs.reserve(static_cast<qsizetype>(document.size()));
    for (std::size_t i = 0; i < document.size(); ++i) {
        songs.append(Song::fromJson(document[i], jsonElementPath({}, i)));
    }
    return songs;
}

// ---- Hashing --------------------------------------------------------------------------------

std::size_t qHash(const StemFile& stem, std::size_t seed) {
    // Hashes the same fields that StemFile's == compares. The volume goes through hashNumber, so 0
    // and -0 hash alike.
    seed = combine(seed, textHash(stem.name));
    seed = combine(seed, textHash(stem.relativePath));
    return combine(seed, hashNumber(static_cast<double>(stem.volume)));
}

std::size_t qHash(const SongStemReference& reference, std::size_t seed) {
    seed = combine(seed, textHash(reference.modelName));
    seed = hashOptionalText(reference.modelWeightsVersion, seed);
    seed = hashOptionalText(reference.modelWeightsSHA256, seed);
    seed = combine(seed, hashNumber(reference.sampleRate));
    seed = combine(seed, ::qHash(reference.channelCount));
    seed = combine(seed, ::qHash(reference.frameCount));
    for (const StemFile& stem : reference.stems) seed = combine(seed, qHash(stem));
    // Each absent optional mixes in its own small constant (6, 7, 8), so absence in one field is
    // not confused with absence in another.
    seed = combine(seed, reference.sourceFileSize ? ::qHash(*reference.sourceFileSize) : 6);
    seed = combine(seed, reference.sourceFileModificationDate ? hashNumber(*reference.sourceFileModificationDate) : 7);
    seed = hashOptionalText(reference.sourceAudioFingerprint, seed);
    return combine(seed, reference.volumesSetAt ? hashNumber(*reference.volumesSetAt) : 8);
}

std::size_t qHash(const Song& song, std::size_t seed) {
    seed = combine(seed, ::qHash(song.id));
    seed = combine(seed, textHash(song.title));
    seed = combine(seed, ::qHash(song.bookmarkData));
    seed = combine(seed, hashNumber(song.duration));
    // The constants 1, 2 and 3 stand in for an absent dateAdded, stemReference and history.
    seed = combine(seed, song.dateAdded ? hashNumber(song.dateAdded->secondsSinceReferenceDate) : 1);
    seed = combine(seed, hashNumber(song.lastPlayed.secondsSinceReferenceDate));
    seed = combine(seed, song.stemReference ? qHash(*song.stemReference) : 2);
    // An empty history mixes in nothing, while an absent one mixes in 3, so the two hash
    // differently, matching ==.
    if (song.stemReferenceHistory) {
        for (const SongStemReference& entry : *song.stemReferenceHistory) seed = combine(seed, qHash(entry));
    } else {
        seed = combine(seed, 3);
    }
    // Absent loop bounds hash as 0. The presence bits below tell an absent bound from a stored 0.
    for (const double value : {song.playbackSpeed, song.loopStart.value_or(0), song.loopEnd.value_or(0), song.bpm,
                               song.beatOffset}) {
        seed = combine(seed, hashNumber(value));
    }
    // Packs the two loop-presence flags and the two switches into separate bits of one value.
    seed = combine(seed, (song.loopStart ? 4u : 0u) | (song.loopEnd ? 8u : 0u) |
                             (song.isMetronomeEnabled ? 16u : 0u) | (song.isCountInEnabled ? 32u : 0u));
    seed = combine(seed, song.timeSignatureNumerator ? ::qHash(*song.timeSignatureNumerator) : 5);
    return combine(seed, ::qHash(song.countInBeats));
}

}  // namespace ostinel
