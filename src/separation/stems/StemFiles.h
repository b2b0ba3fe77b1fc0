#pragma once
// The stem files of one split: one 16-bit PCM WAV file per source, named after the source, in
// the split's own folder under the stems root; and that folder itself.
//
// Main thread (the split job calls these after the separation finished); they only touch the
// file system. They never delete a stem folder or a stem file.

#include "separation/common/DemucsAudio.h"
#include "separation/common/StemSeparationResult.h"

#include <QString>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace ostinel {

/// "<source name with every '/' replaced by '_'>.wav": "vocals" gives "vocals.wav".
std::string stemFileName(const std::string& sourceName);

/// Writes every stem as a 16-bit WAV file into `outputFolder`, in ascending source-name order,
/// and returns one entry per stem in that order. Failures are DemucsError (audioIO with the
/// cause's description for anything else); files written before a failure stay on disk.
std::vector<StemSeparatedFile> writeStemFiles(const std::map<std::string, DemucsAudio>& stems,
                                              const std::filesystem::path& outputFolder);

/// The name of one split's folder: "<song file name without extension>-<unix seconds>-<first 8
/// hex digits of a new UUID, lower case>".
QString stemOutputFolderName(const QString& songFilePath);

/// Creates a new split folder inside the stems root ("Stems" in the application folder),
/// creating the application data folder and the stems root as needed, and returns its path.
/// Throws StemPlatformError when a folder cannot be made.
std::filesystem::path makeStemOutputDirectory(const std::filesystem::path& songFile);

}  // namespace ostinel
