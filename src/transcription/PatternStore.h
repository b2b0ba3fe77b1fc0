#pragma once
// Every saved drum pattern of the library, kept in memory as an observable list and written
// whole to "patterns.json" after every change.
//
// The application makes one store at start-up; the main window creates patterns from a
// transcription engine, writes later edits back (through the engine's auto-save hook), tags,
// deletes and lists them. Main thread only: every operation, the file write included, runs
// synchronously. No operation reports failure to its caller; problems are printed as lines on
// standard output and the change stays in memory.
//
// Saving replaces the file atomically (a temporary file, checked to have reached the disk whole,
// renamed over it), so a kill or a full disk never leaves half a file and a failed save leaves
// the old one; the changes stay in memory (a new pattern is listed, marked unsaved) and the next
// save that works writes them. A file that cannot be read (bad JSON, a NUL byte, trailing
// content) is never overwritten: it is renamed aside as
// "patterns.unreadable-YYYYMMDD-HHMMSS.json" when it is loaded, and the new name is printed and
// kept as a file notice for the window; when it cannot be moved, no save replaces it until a
// later attempt has moved it. Temporary files a killed save left behind are removed when the
// store is made.

#include "transcription/Pattern.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace ostinel {

class TranscriptionEngine;

class PatternStore : public QObject {
    Q_OBJECT

public:
    /// The store of the application's "patterns" folder.
    explicit PatternStore(QObject* parent = nullptr);
    /// A store on `directory` (made if missing), for tests and tools.
    explicit PatternStore(const QString& directory, QObject* parent = nullptr);

    const std::vector<Pattern>& patterns() const { return patterns_; }
    const QString& saveDirectory() const { return saveDirectory_; }
    QString fileName() const;

    /// Every file notice since creation, oldest first: the console line of each unreadable file
    /// moved aside (naming the new file) or that could not be moved aside.
    const QStringList& fileNotices() const { return fileNotices_; }
    /// Why the last save failed; none once a save succeeded (or before any failed).
    const std::optional<QString>& saveFailure() const { return saveFailure_; }
    /// True while changes in memory have not reached the file.
    bool hasUnsavedChanges() const { return saveFailure_.has_value(); }
    /// Saves again when changes are waiting (quit calls it, and so does the window after any
    /// other save and now and then); true when nothing is left unsaved.
    bool retrySave();
    /// True when this pattern was made or changed since the last save that worked: it is in the
    /// list, but not yet (or not as it is) in the file.
    bool isUnsaved(const Uuid& patternID) const;
    /// True when the store holds a pattern with this identifier.
    bool contains(const Uuid& patternID) const;
    /// The pattern with this identifier; null when there is none. Valid until the store changes.
    const Pattern* pattern(const Uuid& patternID) const;

    std::vector<Pattern> patternsForSong(const Uuid& songID) const;
    /// Builds a pattern from the engine's transcription under the caller's song, appends, saves,
    /// and marks the engine saved as it. When the save fails the pattern stays in the list as
    /// unsaved (isUnsaved) and the next save that works writes it.
    Pattern createPattern(TranscriptionEngine& engine, const QString& name, const Uuid& songID);
    /// Copies the engine's transcription into the pattern when the engine belongs to its song,
    /// and marks the engine saved as it (a failed file write keeps the change in memory, and
    /// quitting asks about it).
    void updatePattern(const Uuid& patternID, TranscriptionEngine& engine);
    void deletePattern(const Uuid& patternID);
    void deletePatternsOfSong(const Uuid& songID);
    std::optional<PatternTag> addTag(const Uuid& patternID, double timestamp, std::optional<double> endTimestamp,
                                     std::optional<QString> label);
    void removeTag(const Uuid& patternID, const Uuid& tagID);
    void updateTag(const Uuid& patternID, const PatternTag& tag);

signals:
    void patternsChanged();
    /// A notice was appended to fileNotices().
    void fileNoticeAdded(const QString& message);
    /// saveFailure() changed: a save failed for a new reason, or one succeeded after a failure.
    void saveFailureChanged();

private:
    void load();
    /// Writes the file; when it fails, `changed` (a pattern made or edited just now) is kept
    /// as unsaved until a save works.
    bool save(const std::optional<Uuid>& changed = std::nullopt);
    bool moveUnreadableFileAside(bool reportFailure);
    void addFileNotice(const QString& line);
    void saveFailed(const QString& reason);
    void setSaveFailure(std::optional<QString> reason);
    template <class Condition>
    void removePatterns(Condition condition);
    Pattern* findPattern(const Uuid& patternID);
    static void sortTags(Pattern& pattern);

    std::vector<Pattern> patterns_;
    QString saveDirectory_;
    bool unreadableFileInPlace_ = false;
    QStringList fileNotices_;
    std::optional<QString> saveFailure_;
    std::vector<Uuid> unsavedPatterns_;  // made or edited while saving failed
};

}  // namespace ostinel
