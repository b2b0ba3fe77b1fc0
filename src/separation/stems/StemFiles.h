#pragma once
// The stem files of one split: one 16-bit PCM WAV file per source, named after the source, in
// the split's own folder under the stems root; and that folder itself.
//
// Writing and discarding only touch the file system and may run on any thread (the split job
// writes a split's stems on a worker, so the window stays responsive). A split's stems are
// written into a hidden staging folder beside the split folder and appear there all at once, so
// a folder never holds the stems of an unfinished run; what a killed run left behind is removed
// at the next start. They never delete a finished stem folder or a stem file in one, except
// `discardCancelledStemFolder` for the folder of a cancelled split that nothing references.

#include "separation/common/DemucsAudio.h"
#include "separation/common/StemSeparationResult.h"

#include <QString>
#include <QStringList>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ostinel {

/// "<source name with every '/' replaced by '_'>.wav": "vocals" gives "vocals.wav".
std::string stemFileName(const std::string& sourceName);

/// Writes every stem as a 16-bit WAV file into `outputFolder`, in ascending source-name order,
/// and returns one entry per stem in that order. The files are written into
/// stemStagingFolder(outputFolder) first, which then replaces the (missing or empty) output
/// folder in one rename. Failures are DemucsError (audioIO with the cause's description, e.g.
/// "No space left on device", for anything else); the staging folder is removed then and the
/// output folder left as it was. `isCancelled`, when given, is asked before each stem and before
/// the final rename; once it says yes the staging folder is removed and DemucsError::cancelled
/// is thrown.
std::vector<StemSeparatedFile> writeStemFiles(const std::map<std::string, DemucsAudio>& stems,
                                              const std::filesystem::path& outputFolder,
                                              const std::function<bool()>& isCancelled = {});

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
/// hex digits of a new UUID, lower case>".
QString stemOutputFolderName(const QString& songFilePath);

/// Creates a new split folder inside the stems root ("Stems" in the application folder),
/// creating the application data folder and the stems root as needed, and returns its path.
/// Throws StemPlatformError when a folder cannot be made.
std::filesystem::path makeStemOutputDirectory(const std::filesystem::path& songFile);

}  // namespace ostinel
