#pragma once
// The stem files of one split: one 16-bit PCM WAV file per source, named after the source, in
// the split's own folder under the stems root; and that folder itself.
//
// Writing and discarding only touch the file system and may run on any thread (the split job
// writes a split's stems on the separation worker as they are made, so the window stays
// responsive and a long song's stems are never held whole). A split's stems are
// written into a hidden staging folder beside the split folder and appear there all at once, so
// a folder never holds the stems of an unfinished run; what a killed run left behind is removed
// at the next start. They never delete a finished stem folder or a stem file in one, except
// `discardCancelledStemFolder` for the folder of a cancelled split that nothing references.

#include "library/StemSeparationResult.h"
#include "platform/audio/AudioIO.h"
#include "separation/common/DemucsAudio.h"
#include "separation/runtime/StemSink.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QRegularExpression;

namespace ostinel {

/// "<source name with every '/' replaced by '_'>.wav": "vocals" gives "vocals.wav".
std::string stemFileName(const std::string& sourceName);

/// Writes every stem as a 16-bit WAV file into `outputFolder`, in ascending source-name order,
/// and returns one entry per stem in that order (a StemFileWriter given each stem whole). The
/// files are written into stemStagingFolder(outputFolder) first, which then replaces the
/// (missing or empty) output folder in one rename. Failures are DemucsError (audioIO with the cause's description, e.g.
/// "No space left on device", for anything else); the staging folder is removed then and the
/// output folder left as it was. `isCancelled`, when given, is asked before each stem and before
/// the final rename; once it says yes the staging folder is removed and DemucsError::cancelled
/// is thrown.
std::vector<StemSeparatedFile> writeStemFiles(const std::map<std::string, DemucsAudio>& stems,
                                              const std::filesystem::path& outputFolder,
                                              const std::function<bool()>& isCancelled = {});

/// The stem files of one split written as the separation makes them (a StemSink), so a long
/// song's stems never sit in memory whole; `writeStemFiles` writes stems held whole the same
/// way. The files go into stemStagingFolder(outputFolder) and appear in the output folder all at
/// once, at `commit`. Until then nothing is in the output folder, and a writer that fails, is
/// discarded or goes away uncommitted removes its staging folder. A failed write (a full disk)
/// throws at once, as DemucsError::audioIO with the cause's description. The files are the
/// same, byte for byte, however the samples were cut into pieces. A disk that fills is reported
/// as StemSeparationError with the figures, worded as the check before a split words it.
///
///     auto files = std::make_shared<StemFileWriter>(outputFolder);
///     separator->separateFileAsync(song, token, true, progress, completion, files);
///     ... once the separation has succeeded, on any thread:
///     std::vector<StemSeparatedFile> written = files->commit(isCancelled);
///
/// Used by one thread at a time (the separation worker, then the one that commits).
class StemFileWriter : public StemSink {
public:
    explicit StemFileWriter(std::filesystem::path outputFolder);
    ~StemFileWriter() override;
    StemFileWriter(const StemFileWriter&) = delete;
    StemFileWriter& operator=(const StemFileWriter&) = delete;

    /// One 16-bit WAV file per stem, opened in the staging folder.
    void begin(const std::vector<std::string>& sourceNames, std::int64_t channels, std::int64_t sampleRate,
               std::int64_t frames) override;
    void append(std::size_t source, const float* samples, std::int64_t frames, std::int64_t rowStride) override;
    /// Completes every file and waits until its bytes are on the disk.
    void finish() override;
    void discard() noexcept override;

    /// Makes the (fresh) staging folder; `begin` and `writeWhole` do so when needed.
    void prepare();
    /// One stem's file, written and completed in one go.
    void writeWhole(const std::string& source, const DemucsAudio& audio);
    /// What a split's folder says of itself (see SplitDescription), made from the stems as they
    /// will lie in the output folder.
    using Describe = std::function<QByteArray(const std::vector<StemSeparatedFile>& files)>;
    /// Once every file is complete: writes the description `describe` makes (when given) beside
    /// the stems, asks `isCancelled` (when given) one last time, then puts the staging folder in
    /// the output folder's place in one rename, so the folder appears with its stems and its
    /// description at once. Returns the stems in ascending source-name order. On cancel
    /// (DemucsError::cancelled) or failure the staging folder goes.
    std::vector<StemSeparatedFile> commit(const std::function<bool()>& isCancelled = {},
                                          const Describe& describe = {});

private:
    struct Stem {
        std::filesystem::path staged;
        std::unique_ptr<AudioIO::WAVFileWriter> writer;  // null once complete
    };
    Stem& open(const std::string& source, std::int64_t channels, std::int64_t sampleRate, std::int64_t frames);
    void close(Stem& stem);
    /// Rethrows the exception being handled; a full disk as the refusal before a split words it
    /// (StemSeparationError, with the room the stems need and what is free), this run's files gone.
    [[noreturn]] void rethrowWithRoom();

    std::filesystem::path outputFolder_;
    std::filesystem::path staging_;
    std::map<std::string, Stem> stems_;
    std::vector<Stem*> bySource_;  // the stem of each source index, or null when it is none
    std::uint64_t bytesNeeded_ = 0;  // of every stem file opened
    bool prepared_ = false;
    bool committed_ = false;
};

/// ".<folder name>.partial" beside `outputFolder`: where its stems are written first.
std::filesystem::path stemStagingFolder(const std::filesystem::path& outputFolder);

/// Clears what killed splits left in the stems root: staging folders, the empty split folders
/// they were meant for, and temporary files of the WAV writer inside split folders. Returns the
/// removed paths. Call at start-up, before any split runs.
QStringList removeInterruptedStemWrites();

/// Removes `outputFolder` when it is empty and `stemStagingFolder(outputFolder)` (a split that
/// failed or was cancelled leaves nothing behind). Like the function below, it removes nothing
/// unless `outputFolder` is an absolute path of a folder directly inside the stems root.
void discardUnfinishedStemFolder(const std::filesystem::path& outputFolder);

/// Removes `outputFolder` with whatever it holds, and its staging folder: only for the folder of
/// a split that was cancelled after its stems were written, before any reference named it.
void discardCancelledStemFolder(const std::filesystem::path& outputFolder);

/// The name of one split's folder: "<song file name without extension>-<unix seconds>-<first 8
/// hex digits of a new UUID, lower case>", the song's part cut (stemFolderTitle) so that the
/// name, and that of its staging folder, fit a file system's 255-byte limit.
QString stemOutputFolderName(const QString& songFilePath);

/// The song's part of a split folder's name for a file named `baseName` (without extension): the
/// name itself with each control character (a newline) made a space and each character FAT,
/// exFAT or NTFS refuse (< > : " / \\ | ? *) made "_", a device name of Windows ("CON", "aux.live")
/// given a "_" after it, and its start cut on a character boundary to 224 bytes of UTF-8.
QString stemFolderTitle(const QString& baseName);
/// The song's parts split folders of a file named `baseName` may have: as made now, and as
/// earlier versions made them (the name as it is but for control characters), when different.
QStringList stemFolderTitles(const QString& baseName);

/// Matches a name `stemOutputFolderName` makes; captures the song's file name (1) and the
/// seconds (2).
const QRegularExpression& stemOutputFolderPattern();

/// Creates a new split folder inside the stems root ("Stems" in the application folder),
/// creating the application data folder and the stems root as needed, and returns its path.
/// Throws StemPlatformError when a folder cannot be made.
std::filesystem::path makeStemOutputDirectory(const std::filesystem::path& songFile);

}  // namespace ostinel
