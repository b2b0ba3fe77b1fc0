#pragma once
// Installs the offered stem models: fetches every file of a model's catalog entry over HTTPS,
// checks each file's SHA-256 against the catalog, gathers them in a hidden staging folder beside
// the install folder, writes the ".verified" marker and only then moves the bundle into place.
//
//     ModelStore store(fields);                      // fields: the audio engine's download fields
//     store.ensureModelInstalled(DemucsStemSeparationModel::htdemucs,
//                                [](const AsyncResult<QString>& folder) { ... folder.get() ... });
//
// Threading: a QObject of the main thread. Every operation is called there and every completion
// is delivered there, always later through the event loop, never from inside the call. Files are
// hashed on the main thread between downloads, in 1 MiB reads.
//
// What it never does: download or install a file without a 64-character digest in the catalog,
// talk to anything but an https address with the peer's certificate verified (there is no switch
// to turn verification off; tests add their own certificate authority instead), write more bytes
// than the catalog's byte count for a file, leave partial files or staging folders behind after a
// failure, or remove an installed model before its replacement is complete and verified (the old
// folder is put back when the final move fails, and at the next start when the process was killed
// in between; leftover staging folders are removed then too). One download per model runs at a
// time: a second request for the same model shares the running one and gets the same outcome.

#include "library/DemucsStemSeparationModel.h"
#include "separation/stems/AsyncResult.h"
#include "separation/stems/ModelLookup.h"

#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace ostinel {

/// The observable download fields a model store writes; the audio engine provides them. Every
/// write is passed on, also when the value is unchanged.
class StemModelFields {
public:
    virtual ~StemModelFields() = default;
    virtual void setIsDownloadingStemModel(bool downloading) = 0;
    virtual void setStemModelDownloadStatus(const std::optional<QString>& status) = 0;
    virtual void setStemModelDownloadProgress(std::optional<double> progress) = 0;
    virtual void setStemModelDownloadError(const std::optional<QString>& error) = 0;
    /// Inserts the model into, or removes it from, the set of available models.
    virtual void setStemModelAvailable(DemucsStemSeparationModel model, bool available) = 0;
};

/// Where models come from: the download base address, the catalog, and (for tests serving their
/// own files) certificate authorities trusted in addition to the system's.
struct ModelDownloadSource {
    /// "https://<host>/build-assets/veskit": a file is base + "/<raw value>/v1/<file name>".
    QUrl baseURL;
    RemoteCatalog catalog;
    QList<QSslCertificate> additionalCaCertificates;
    /// A transfer that receives nothing for this long fails (0: no limit).
    int stallTimeoutMilliseconds = 60000;

    /// The build's settings: AppInfo's download address and remoteCatalog().
    static ModelDownloadSource configured();
};

/// True when the source pins the model's download down: an https address with a host and a
/// catalog entry whose every file has a 64-character lower-case hex digest, a plain file name
/// and a positive byte count. Exactly then does the model store download the model.
bool hasVerifiedSource(const ModelDownloadSource& source, DemucsStemSeparationModel model);

/// What this build does about models, for the About window: whether (and from which host) it
/// downloads each model, which folders are searched, and which files a model folder holds.
/// Paths under the home folder are written with "~".
QString modelSourcesDescription(const ModelDownloadSource& source);

class ModelStore : public QObject {
    Q_OBJECT
public:
    using InstallCompletion = std::function<void(const AsyncResult<QString>& installFolder)>;

    explicit ModelStore(StemModelFields& fields, ModelDownloadSource source = ModelDownloadSource::configured(),
                        QObject* parent = nullptr);
    /// Abandons running downloads (their staging folders are removed, completions not called).
    ~ModelStore() override;

    /// The folder of the model to hand to the separator, installing it first when needed.
    /// Without digests for the model in the catalog, the folder the loader would take (install
    /// folder, else $VESKIT_MODEL_DIR) is used as it is, unless it was already judged unusable
    /// (then it fails with that reason). With digests: an installed folder is used as it is; a
    /// folder whose files all match the catalog but lack the marker gets the marker (the
    /// available set is not changed on that path); matching files in $VESKIT_MODEL_DIR are used
    /// where they are; anything else is downloaded. Files are hashed on a pool worker, never on
    /// the main thread.
    void ensureModelInstalled(DemucsStemSeparationModel model, InstallCompletion completion);
    /// Downloads, verifies and installs the model into `installFolder`.
    void downloadModel(DemucsStemSeparationModel model, const QString& installFolder, InstallCompletion completion);
    /// Re-derives the model's membership of the available set from the disk, quickly: from an
    /// earlier judgement of the same files, else from the install folder's marker.
    void refreshModelAvailability(DemucsStemSeparationModel model);
    /// Locates and judges the model's folder with this store's catalog (ModelLookup.h). May
    /// take a second the first time a folder is seen: call it on a worker. Throws
    /// StemPlatformError when the data folder cannot be had.
    ModelFolderVerdict judge(DemucsStemSeparationModel model) const;
    /// The installed models of the list, in list order, judged with this store's catalog.
    std::vector<DemucsStemSeparationModel> installedModels(const std::vector<DemucsStemSeparationModel>& models) const;

    /// Stops the model's running download: the transfer is aborted, its staging folder removed,
    /// the download fields cleared (no error shown), and every waiter is told later, through the
    /// event loop, with DemucsError::cancelled. Nothing happens when no download of it runs.
    void cancel(DemucsStemSeparationModel model);

    bool isDownloading(DemucsStemSeparationModel model) const { return downloads_.count(model) != 0; }
    /// Whether this store will download the model at all (see the free function).
    bool hasVerifiedSource(DemucsStemSeparationModel model) const { return ostinel::hasVerifiedSource(source_, model); }
    const ModelDownloadSource& source() const { return source_; }

private:
    struct Download;

    void deliverLater(InstallCompletion completion, AsyncResult<QString> result);
    void startNextFile(Download& download);
    void fileFinished(DemucsStemSeparationModel model);
    void installStaged(Download& download);
    void failDownload(DemucsStemSeparationModel model, std::exception_ptr error);
    void finishDownload(DemucsStemSeparationModel model, const AsyncResult<QString>& result);

    StemModelFields& fields_;
    ModelDownloadSource source_;
    QNetworkAccessManager network_;
    std::map<DemucsStemSeparationModel, std::unique_ptr<Download>> downloads_;
};

}  // namespace ostinel
