/*
 * Holds the library's patterns in memory and mirrors them to one JSON file in the save directory.
 * Construction makes the folder, removes stale temporaries and loads. Each mutating call changes
 * `patterns_`, emits `patternsChanged` and then saves the whole list. A failed save is remembered
 * in `saveFailure_`, with the pattern it concerned in `unsavedPatterns_`, until a later save
 * succeeds. An unreadable file found at load is moved aside; while that cannot be done,
 * `unreadableFileInPlace_` keeps every save from replacing it.
 */
#include "transcription/PatternStore.h"

#include "platform/AppPaths.h"
#include "platform/Console.h"
#include "platform/FileSaving.h"
#include "transcription/PatternJson.h"
#include "transcription/TranscriptionEngine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <utility>
#include <cmath>

namespace ostinel {

namespace {

const QString patternsFileName = QStringLiteral("patterns.json");

void printLine(const std::string& line) { consoleLine(QString::fromStdString(line)); }

}  // namespace

PatternStore::PatternStore(QObject* parent) : PatternStore(AppPaths::patternsDirectory(), parent) {}

PatternStore::PatternStore(const QString& directory, QObject* parent) : QObject(parent), saveDirectory_(directory) {
    // A folder that cannot be made shows up as a failed save, with the reason.
    QDir().mkpath(saveDirectory_);
    // Left by a save that was killed before its rename; never the patterns file itself.
    removeStaleTemporaryFiles(saveDirectory_, {patternsFileName});
    // Loading comes last, once the folder exists and no leftover temporary file remains.
    load();
}

QString PatternStore::fileName() const { return QDir(saveDirectory_).filePath(patternsFileName); }

void PatternStore::load() {
    const QString path = fileName();
    // No file yet means a fresh library, not a failure: the list stays empty and no notice is
    // made.
    if (!QFileInfo::exists(path)) return;
    QFile file(path);
    std::string failure;
    if (!file.open(QIODevice::ReadOnly)) {
        failure = file.errorString().toStdString();
    } else {
        const QByteArray bytes = file.readAll();
        if (file.error() != QFileDevice::NoError) {
            failure = file.errorString().toStdString();
        } else {
            try {
                // All or nothing: a single malformed pattern throws, and `patterns_` keeps its
                // empty starting value.
                patterns_ = decodePatternsFile(
                    std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
                emit patternsChanged();
                return;
            } catch (const PatternJsonError& error) {
                failure = error.what();
            }
        }
    }
    // A file that could not be opened or read in full takes the same path as bad JSON and is moved
    // aside.
    file.close();
    printLine("Failed to load patterns: " + failure);
    // Kept aside now, before anything can be saved in its place, so the window can say where.
    unreadableFileInPlace_ = !moveUnreadableFileAside(true);
}

void PatternStore::addFileNotice(const QString& line) {
    consoleLine(line);
    fileNotices_.push_back(line);
    emit fileNoticeAdded(line);
}

bool PatternStore::moveUnreadableFileAside(bool reportFailure) {
    const QFileInfo info(fileName());
    // `QFileInfo::exists` follows links, so a dangling symbolic link reports as missing; the
    // `isSymLink` test still moves such a link aside.
    if (!info.exists() && !info.isSymLink()) return true;  // gone meanwhile: nothing left to keep
    const MovedAside moved = ostinel::moveUnreadableFileAside(fileName());
    if (!moved.ok()) {
        // `save` passes false, so repeated failed attempts add no new notice each time; the reason
        // reaches `saveFailure` instead.
        if (reportFailure) {
            addFileNotice("The unreadable patterns file " + fileName() + " could not be moved aside (" +
                          moved.failure + "); it is left as it is and no save replaces it.");
        }
        return false;
    }
    addFileNotice("Moved the unreadable patterns file aside to: " + moved.path);
    return true;
}

void PatternStore::setSaveFailure(std::optional<QString> reason) {
    // The same reason twice emits nothing: three saves failing with one message signal the window
    // once.
    if (reason == saveFailure_) return;
    saveFailure_ = std::move(reason);
    emit saveFailureChanged();
}

void PatternStore::saveFailed(const QString& reason) {
    consoleLine("Failed to save patterns: " + reason);
    setSaveFailure(reason);
}

bool PatternStore::save(const std::optional<Uuid>& changed) {
    const auto failed = [&](const QString& reason) {
        // A pattern is added only if it is still in the store and not already listed, so the list
        // holds no duplicates and no deleted pattern.
        if (changed && contains(*changed) && !isUnsaved(*changed)) {
            unsavedPatterns_.push_back(*changed);
            emit patternsChanged();  // its row says it is not saved
        }
        saveFailed(reason);
        return false;
    };
    std::string bytes;
    try {
        // Encoded before anything touches the disk: a non-finite number fails here, and neither
        // the unreadable file is moved nor the good one replaced.
        bytes = encodePatternsFile(patterns_);
    } catch (const PatternJsonError& error) {
        return failed(QString::fromStdString(error.what()));
    }
    // While the unreadable file is still in place, no save may overwrite it. A save that now
    // manages to move it aside clears the flag for good.
    if (unreadableFileInPlace_) {
        if (!moveUnreadableFileAside(false)) {
            return failed(QStringLiteral("the unreadable patterns file in its place could not be moved aside"));
        }
        unreadableFileInPlace_ = false;
    }
    // `replaceFile` returns a reason only on failure; an empty optional means the new file is in
    // place.
    if (const auto failure = replaceFile(fileName(), QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())))) {
        return failed(*failure);
    }
    // A working save writes every listed pattern, so the list empties; rows redraw only if some
    // were marked.
    const bool rowsChange = !unsavedPatterns_.empty();
    unsavedPatterns_.clear();
    if (rowsChange) emit patternsChanged();
    setSaveFailure(std::nullopt);
    return true;
}

bool PatternStore::isUnsaved(const Uuid& patternID) const {
    return std::find(unsavedPatterns_.begin(), unsavedPatterns_.end(), patternID) != unsavedPatterns_.end();
}

bool PatternStore::retrySave() {
    // With no pending failure the file already matches memory, so nothing is written.
    if (!hasUnsavedChanges()) return true;
    return save();
}

bool PatternStore::contains(const Uuid& patternID) const { return pattern(patternID) != nullptr; }

// Linear search returning the first match; the pointer addresses an element of `patterns_` and is
// invalidated by any `push_back` or erase.
const Pattern* PatternStore::pattern(const Uuid& patternID) const {
    const auto it =
        std::find_if(patterns_.begin(), patterns_.end(), [&](const Pattern& p) { return p.id == patternID; });
    return it == patterns_.end() ? nullptr : &*it;
}

// Returns copies, so the result stays valid after later changes to the store.
std::vector<Pattern> PatternStore::patternsForSong(const Uuid& songID) const {
    std::vector<Pattern> result;
    for (const auto& pattern : patterns_) {
        if (pattern.songID == songID) result.push_back(pattern);
    }
    return result;
}

Pattern PatternStore::createPattern(TranscriptionEngine& engine, const QString& name, const Uuid& songID) {
    Pattern pattern;
    pattern.id = Uuid::random();
    pattern.songID = songID;
    pattern.name = name.toStdString();
    pattern.createdAt = secondsSinceReferenceDateNow();
    // The engine's content is copied, not linked: later engine edits reach the store only through
    // `updatePattern`.
    pattern.passes = engine.passes();
    pattern.interpretationConfig = engine.config();
    pattern.renderingDirectives = engine.renderingDirectives();
    pattern.editState = engine.editState();
    patterns_.push_back(pattern);
    // Emitted before the save so the new row appears even if writing fails.
    emit patternsChanged();
    // Not on disk when the save fails: it is listed as unsaved, quitting asks about it, and the
    // next save that works writes it.
    save(pattern.id);
    // The engine is marked saved whatever the save returned; whether the file holds the pattern is
    // tracked by the store's unsaved list.
    engine.markSavedAs(pattern.id);
    return pattern;
}

void PatternStore::updatePattern(const Uuid& patternID, TranscriptionEngine& engine) {
    Pattern* pattern = findPattern(patternID);
    if (!pattern) return;
    // An engine with no song, or with another song's transcription, never overwrites this pattern.
    if (!engine.songID() || *engine.songID() != pattern->songID) return;
    pattern->passes = engine.passes();
    pattern->interpretationConfig = engine.config();
    pattern->renderingDirectives = engine.renderingDirectives();
    pattern->editState = engine.editState();
    engine.markSavedAs(patternID);
    emit patternsChanged();
    save(patternID);
}

template <class Condition>
void PatternStore::removePatterns(Condition condition) {
    std::erase_if(patterns_, condition);
    // Unsaved entries whose pattern was just removed are dropped, so `unsavedPatterns_` names only
    // patterns in the store.
    std::erase_if(unsavedPatterns_, [this](const Uuid& id) { return !contains(id); });
    // Emits and saves even when the condition matched nothing.
    emit patternsChanged();
    save();
}

void PatternStore::deletePattern(const Uuid& patternID) {
    removePatterns([&](const Pattern& p) { return p.id == patternID; });
}

void PatternStore::deletePatternsOfSong(const Uuid& songID) {
    removePatterns([&](const Pattern& p) { return p.songID == songID; });
}

std::optional<PatternTag> PatternStore::addTag(const Uuid& patternID, double timestamp,
                                               std::optional<double> endTimestamp, std::optional<QString> label) {
    Pattern* pattern = findPattern(patternID);
    if (!pattern) return std::nullopt;
    PatternTag tag;
    tag.id = Uuid::random();
    tag.timestamp = timestamp;
    tag.endTimestamp = endTimestamp;
    if (label) tag.label = label->toStdString();
    pattern->tags.push_back(tag);
    // Stable sort: a tag added at the same time as an existing one lands after it.
    sortTags(*pattern);
    emit patternsChanged();
    save(patternID);
    // Returns a copy, since the stored tag may move within the vector at the next sort.
    return tag;
}

void PatternStore::removeTag(const Uuid& patternID, const Uuid& tagID) {
    Pattern* pattern = findPattern(patternID);
    if (!pattern) return;
    std::erase_if(pattern->tags, [&](const PatternTag& t) { return t.id == tagID; });
    emit patternsChanged();
    save(patternID);
}

void PatternStore::updateTag(const Uuid& patternID, const PatternTag& tag) {
    Pattern* pattern = findPattern(patternID);
    if (!pattern) return;
    const auto it = std::find_if(pattern->tags.begin(), pattern->tags.end(),
                                 [&](const PatternTag& t) { return t.id == tag.id; });
    if (it == pattern->tags.end()) return;
    *it = tag;
    sortTags(*pattern);
    emit patternsChanged();
    save(patternID);
}

Pattern* PatternStore::findPattern(const Uuid& patternID) {
    // Reuses the const lookup and returns a writable pointer to the same element, for the mutating
    // calls of a non-const store.
    return const_cast<Pattern*>(std::as_const(*this).pattern(patternID));
}

void PatternStore::sortTags(Pattern& pattern) {
    // A time that is not a number sorts after every other, so the order stays well defined.
    std::stable_sort(pattern.tags.begin(), pattern.tags.end(), [](const PatternTag& a, const PatternTag& b) {
        // Timestamps [NaN, 3, 1] sort to [1, 3, NaN]. Two NaNs compare as equivalent either way,
        // so the stable sort keeps their order.
        if (std::isnan(a.timestamp)) return false;
        if (std::isnan(b.timestamp)) return true;
        return a.timestamp < b.timestamp;
    });
}

}  // namespace ostinel
