#pragma once
// Where an offered stem model is installed and how its folder is judged, without any network.
//
// A model is installed in "<Models>/veskit/v1/<raw value>" when its empty ".verified" marker and
// every file of its catalog entry are readable there; the marker is written only after every
// file's SHA-256 matched the catalog, and digests are never recomputed for a marked folder.
// Functions of the main thread (or any thread: they touch only the file system); they never
// change a folder except where stated.

#include "library/DemucsStemSeparationModel.h"

#include <QString>
#include <QStringList>

#include <functional>

#include <vector>

namespace ostinel {

/// The name of the marker file of a verified install folder.
inline constexpr const char* modelVerifiedMarkerName = ".verified";

/// "<Models>/veskit/v1/<raw value>". Creates the application data folder when missing (and only
/// that); throws StemPlatformError when it cannot be had.
QString modelInstallDirectory(DemucsStemSeparationModel model);

/// True when every catalog file of the model is a readable file in `folder` (true for an empty
/// file list); false when the catalog has no entry for the model.
bool catalogFilesReadable(const QString& folder, DemucsStemSeparationModel model, const RemoteCatalog& catalog);

/// ".verified" readable in `folder` and catalogFilesReadable.
bool isModelInstalled(const QString& folder, DemucsStemSeparationModel model, const RemoteCatalog& catalog);

/// True for 64 lower-case hexadecimal characters: the form of every digest in the catalog.
bool isSha256Digest(const std::string& text);

/// The file's SHA-256 as 64 lower-case hex characters, read in 1 MiB pieces (never whole).
/// Throws StemPlatformError when the file cannot be opened or read.
QString sha256Hex(const QString& filePath);

/// True only when the catalog has an entry for the model and every catalog file is readable in
/// `folder` with the catalog's digest (true for an empty file list). A file whose digest cannot
/// be computed, or a catalog file without a digest, counts as a mismatch.
bool verifyModelBundle(const QString& folder, DemucsStemSeparationModel model, const RemoteCatalog& catalog);

/// The steps of moving a verified staging folder into place, in order. A process killed after
/// any of them leaves a state that `recoverInterruptedInstalls` turns back into an installed model.
enum class InstallStep {
    markerWritten,  // the staging folder holds the files and the marker
    oldSetAside,    // the previous install folder was renamed to ".<name>-replaced-<UUID>"
    newInPlace,     // the staging folder became the install folder
    oldRemoved,     // the set-aside copy is gone
};

/// Writes the marker into the verified `stagingFolder` and moves it to `installFolder`, keeping
/// the previous install folder whole (renamed aside) until the new one is in place and putting it
/// back when the move fails. `afterStep` (tests) runs after each step. Throws StemPlatformError
/// with the system's reason.
void installStagedBundle(const QString& stagingFolder, const QString& installFolder,
                         const std::function<void(InstallStep)>& afterStep = {});

/// Repairs what an interrupted download or install left in `versionFolder` (the folder holding
/// the install folders): a set-aside copy whose install folder is missing is put back, other
/// set-aside copies and every download staging folder are removed. With `onlyInstallName`, only
/// that model's folders are looked at (a download of another model may be running). Prints one
/// line per restored model; returns the paths it removed or restored.
QStringList recoverInterruptedInstalls(const QString& versionFolder, const QString& onlyInstallName = {});

/// "<Models>/veskit/v1": the folder holding every model's install folder. Creates nothing.
QString modelVersionDirectory();

/// The models of the list, in list order, that are installed. A model whose folder cannot be
/// resolved is skipped. No digest is computed; never throws, changes nothing.
std::vector<DemucsStemSeparationModel> installedModels(const std::vector<DemucsStemSeparationModel>& models,
                                                       const RemoteCatalog& catalog);
std::vector<DemucsStemSeparationModel> installedModels(const std::vector<DemucsStemSeparationModel>& models);

}  // namespace ostinel
