#pragma once
// The one answer to "is this model here, and may it be used?", shared by the mixer's
// availability, the installer and the checkpoint loader.
//
// A model's files are looked for where the checkpoint loader looks when it is handed the install
// folder, in the same order: "<install>/<name>", "<install>", then "$VESKIT_MODEL_DIR/<name>" and
// "$VESKIT_MODEL_DIR". The first of these holding both "<name>_config.json" and
// "<name>.safetensors" is the model's folder (existence only, as the loader decides), and that
// folder alone is judged:
//
// - When this build has digests for the model, its files must match them. A marked (".verified")
//   install folder is trusted as it is; any other folder is hashed.
// - When it has none, the folder is the user's own: it is usable once the real checkpoint loader
//   builds the network from it (configuration, network class, every weight's key and shape). A
//   folder it refuses is reported with the loader's reason.
//
//     const ModelFolderVerdict verdict = judgeModelFolder(model, modelInstallDirectory(model), remoteCatalog());
//     if (verdict.state == ModelFolderVerdict::State::usable) ... verdict.folder ...
//
// Judgements are remembered per folder until one of its files changes (size, time or marker), so
// asking again is a few stat calls; the first judgement of a folder can take a second (it loads
// the network) and belongs on a worker thread. Thread-safe; never writes anything.

#include "library/DemucsStemSeparationModel.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace ostinel {

struct ModelFolderVerdict {
    enum class State {
        absent,    // no candidate folder holds both files
        usable,    // `folder` may be handed to the separator
        unusable,  // `folder` holds the files, but they cannot be used: see `reason`
    };
    State state = State::absent;
    QString folder;
    QString reason;

    bool operator==(const ModelFolderVerdict&) const = default;
};

/// Throws with the loader's reason when the model in `folder` cannot be built; the default loads
/// it with the checkpoint loader and drops it.
using ModelStructureCheck = std::function<void(DemucsStemSeparationModel model, const QString& folder)>;
ModelStructureCheck checkpointLoaderCheck();

/// The folders searched for the model's files, in order (see above). `modelDirectoryVariable`
/// is $VESKIT_MODEL_DIR; empty adds nothing.
QStringList modelFolderCandidates(DemucsStemSeparationModel model, const QString& installFolder,
                                  const QString& modelDirectoryVariable);
QStringList modelFolderCandidates(DemucsStemSeparationModel model, const QString& installFolder);

/// The first candidate holding both model files, or none.
std::optional<QString> locateModelFolder(DemucsStemSeparationModel model, const QString& installFolder);

/// True when every catalog file of the model has a 64-character lower-case hex digest.
bool catalogHasDigests(const RemoteCatalog& catalog, DemucsStemSeparationModel model);

/// "htdemucs_config.json and htdemucs.safetensors".
QString modelFileNames(DemucsStemSeparationModel model);

/// "The base model in <folder> cannot be used: <reason>" for an unusable verdict.
QString unusableModelText(DemucsStemSeparationModel model, const ModelFolderVerdict& verdict);

/// The folder as people read it: cleaned, with the home folder written as "~".
QString folderForPeople(const QString& folder);

/// Locates the model and judges its folder (see above).
ModelFolderVerdict judgeModelFolder(DemucsStemSeparationModel model, const QString& installFolder,
                                    const RemoteCatalog& catalog,
                                    const ModelStructureCheck& check = checkpointLoaderCheck());

/// The remembered judgement of the model's folder when its files are unchanged since; never
/// judges. For callers on the main thread.
std::optional<ModelFolderVerdict> rememberedModelVerdict(DemucsStemSeparationModel model, const QString& installFolder,
                                                         const RemoteCatalog& catalog);

}  // namespace ostinel
