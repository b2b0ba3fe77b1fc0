/*
 * Keeps stem models installed for the mixer. ensureModelInstalled answers at once from a user's
 * folder or a marked install folder, hashes unmarked files on a worker thread, or starts a
 * download. A download fetches each catalog file into a hidden staging folder through a ".part"
 * file, bounding its size and checking its digest, then installStaged verifies the whole bundle
 * and moves it into place. At most one Download runs per model and later callers join its waiters;
 * failDownload and finishDownload remove it and call every waiter, while cancel removes it and
 * queues a cancellation for each. The shared StemModelFields carry status, progress, error and
 * availability throughout.
 */
#include "separation/stems/ModelStore.h"

#include "platform/AppInfo.h"
#include "platform/FileSaving.h"
#include "separation/common/DemucsError.h"
#include "separation/common/StemSeparationError.h"
#include "separation/stems/ModelFiles.h"
#include "separation/stems/ModelLookup.h"
#include "separation/stems/StemPlatformError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>
#include <QUuid>

namespace ostinel {

namespace {

QString qstr(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The single-character ellipsis appended to every "…ing" status.
const QString ellipsis = QString(QChar(0x2026));

QString lowerDisplayName(DemucsStemSeparationModel model) { return qstr(displayName(model)).toLower(); }

// A catalog file name becomes a file name in the model folder: one plain component only.
bool isPlainFileName(const std::string& name) {
    // Rejects empty names, a leading '.', either separator and NUL, so each name stays one
    // component in the folder and cannot take the form of the marker or a ".part" file.
    return !name.empty() && name.front() != '.' && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

// A source fully pinned down: an https address and, for every file, a digest, a plain file name
// and a positive byte count (the most a download may write).
bool isVerifiedSource(const QUrl& base, const std::vector<VeskitRemoteFile>& files) {
    // Each file is folded into `ok` with &&, so one bad file fails the source; an empty file list
    // passes when the address does.
    bool ok = base.isValid() && base.scheme() == "https" && !base.host().isEmpty();
    for (const VeskitRemoteFile& file : files) {
        ok = ok && isSha256Digest(file.sha256) && isPlainFileName(file.name) && file.byteCount > 0;
    }
    return ok;
}

// Refuses a model whose source is not fully pinned down.
void requireVerifiedSource(const QUrl& base, const std::vector<VeskitRemoteFile>& files,
                           DemucsStemSeparationModel model) {
    if (!isVerifiedSource(base, files)) {
        throw StemSeparationError::invalidConfiguration("No verified download source is configured for the " +
                                                        lowerDisplayName(model).toStdString() + ".");
    }
}

// No fraction when nothing is expected, e.g. fractionOf(5, 0); 300 of 1200 bytes gives 0.25.
std::optional<double> fractionOf(std::int64_t done, std::int64_t total) {
    if (total < 1) return std::nullopt;
    return static_cast<double>(done) / static_cast<double>(total);
}

void writeEmptyFileAtomically(const QString& path) {
    // replaceFile with empty content yields the empty marker; its failure text is rethrown as
    // StemPlatformError.
    if (const auto failure = replaceFile(path, {})) throw StemPlatformError(*failure);
}

}  // namespace

bool hasVerifiedSource(const ModelDownloadSource& source, DemucsStemSeparationModel model) {
    const auto entry = source.catalog.find(rawValue(model));
    // A model needs both a catalog entry and a fully pinned source to count as downloadable.
    return entry != source.catalog.end() && isVerifiedSource(source.baseURL, entry->second);
}

QString modelSourcesDescription(const ModelDownloadSource& source) {
    QStringList downloaded, notDownloaded;
    // Sorts every model into two lists that select one of the three opening sentences below.
    for (const DemucsStemSeparationModel model : allDemucsStemSeparationModels()) {
        (hasVerifiedSource(source, model) ? downloaded : notDownloaded).push_back(lowerDisplayName(model));
    }
    QString text;
    const QString host = source.baseURL.host();
    if (notDownloaded.isEmpty()) {
        text = "This build downloads the model files from " + host +
               " when a split first needs them, and checks each against its SHA-256 digest before it is used. ";
    } else if (downloaded.isEmpty()) {
        text = "This build downloads no model files: it was built without a download source and digests. ";
    } else {
        text = "This build downloads the " + downloaded.join(" and ") + " from " + host +
               " and checks it against its SHA-256 digests; it downloads no " + notDownloaded.join(" and ") + ". ";
    }
    text += "Ostinel looks for a model in " + folderForPeople(modelVersionDirectory()) +
            "/ followed by the model's name, then in the folder named by $VESKIT_MODEL_DIR (or its subfolder of "
            "that name). A model folder holds two files, the configuration and the weights: htdemucs_config.json "
            "and htdemucs.safetensors for the base model, htdemucs_6s_config.json and htdemucs_6s.safetensors for "
            "the 6-stem model. The stem mixer finds a model placed there without a restart.";
    return text;
}

ModelDownloadSource ModelDownloadSource::configured() {
    ModelDownloadSource source;
    source.baseURL = QUrl(qstr(AppInfo::modelDownloadBaseURL));
    source.catalog = remoteCatalog();
    return source;
}

// One model's running download: its files, where they go, and who waits for it.
struct ModelStore::Download {
    // `index` is the next file to fetch, `done` the catalog byte counts of finished files and
    // `total` their sum over all files, so progress is done/total; `waiters` all receive the one
    // result.
    DemucsStemSeparationModel model{};
    QString installFolder;
    QString stagingFolder;
    std::vector<VeskitRemoteFile> files;
    std::size_t index = 0;
    std::int64_t done = 0;
    std::int64_t total = 0;
    std::vector<InstallCompletion> waiters;

    // The file being fetched.
    QNetworkReply* reply = nullptr;
    QFile partFile;
    // Bytes written for the current file; this and the flags below are reset by startNextFile for
    // each file.
    std::int64_t written = 0;
    bool stopped = false;
    bool tooLarge = false;
    QString writeError;
};

ModelStore::ModelStore(StemModelFields& fields, ModelDownloadSource source, QObject* parent)
    : QObject(parent), fields_(fields), source_(std::move(source)) {
    // Qt's NoLessSafeRedirectPolicy follows redirects except from https to http.
    network_.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    // A download or update that was killed left its folders behind; an update killed halfway
    // may even have left the model only in its set-aside copy.
    recoverInterruptedInstalls(modelVersionDirectory());
}

// The Download is moved out of the map first, so a late fileFinished or failDownload finds nothing
// and does nothing.
void ModelStore::cancel(DemucsStemSeparationModel model) {
    const auto found = downloads_.find(model);
    if (found == downloads_.end()) return;
    std::unique_ptr<Download> download = std::move(found->second);
    downloads_.erase(found);
    if (download->reply != nullptr) {
        // Disconnecting before the abort keeps the reply's finished signal from reaching
        // fileFinished.
        download->reply->disconnect(this);
        download->reply->abort();
        download->reply->deleteLater();
        download->reply = nullptr;
    }
    download->partFile.close();
    QDir(download->stagingFolder).removeRecursively();
    // The user asked for it: no error to show.
    fields_.setStemModelDownloadError(std::nullopt);
    fields_.setStemModelDownloadStatus(std::nullopt);
    fields_.setStemModelDownloadProgress(std::nullopt);
    // The previous install may still be in place, so availability is read again from disk rather
    // than set to false.
    refreshModelAvailability(model);
    fields_.setIsDownloadingStemModel(false);
    const auto cancelled = AsyncResult<QString>::failure(std::make_exception_ptr(DemucsError::cancelled()));
    // Waiters are queued rather than called, so none runs inside cancel.
    for (auto& waiter : download->waiters) deliverLater(std::move(waiter), cancelled);
}

ModelStore::~ModelStore() {
    // Pending waiters are not called here; only the replies, part files and staging folders are
    // dealt with.
    for (auto& [model, download] : downloads_) {
        if (download->reply != nullptr) {
            download->reply->disconnect(this);
            download->reply->abort();
            delete download->reply;
        }
        download->partFile.close();
        QDir(download->stagingFolder).removeRecursively();
    }
}

void ModelStore::deliverLater(InstallCompletion completion, AsyncResult<QString> result) {
    // With `this` as context, the call runs on a later event-loop turn and is dropped if the store
    // is destroyed first.
    QTimer::singleShot(0, this, [completion = std::move(completion), result = std::move(result)] {
        if (completion) completion(result);
    });
}

void ModelStore::ensureModelInstalled(DemucsStemSeparationModel model, InstallCompletion completion) {
    // A download already running for this model takes the caller as one more waiter.
    if (const auto running = downloads_.find(model); running != downloads_.end()) {
        running->second->waiters.push_back(std::move(completion));
        return;
    }
    try {
        const QString folder = modelInstallDirectory(model);
        // The folder the checkpoint loader would take: the install folder, else $VESKIT_MODEL_DIR.
        const std::optional<QString> located = locateModelFolder(model, folder);
        // A located folder without catalog digests is handed over as it is; the loader judges it
        // when the split starts.
        if (located && !catalogHasDigests(source_.catalog, model)) {
            // The user's own model: the loader checks it when the split starts. One already found
            // unusable fails now, with the loader's reason.
            const auto known = rememberedModelVerdict(model, folder, source_.catalog);
            if (known && known->state == ModelFolderVerdict::State::unusable) {
                throw StemSeparationError::invalidConfiguration(unusableModelText(model, *known).toStdString());
            }
            deliverLater(std::move(completion), AsyncResult<QString>::success(*located));
            return;
        }
        // A marked install folder with readable files is used without any hashing.
        if (isModelInstalled(folder, model, source_.catalog)) {
            deliverLater(std::move(completion), AsyncResult<QString>::success(folder));
            return;
        }
        const bool ownFiles = catalogFilesReadable(folder, model, source_.catalog);
        // Files elsewhere count only when the located folder is not the install folder itself.
        const bool otherFiles = located && QDir::cleanPath(*located) != QDir::cleanPath(folder) &&
                                catalogFilesReadable(*located, model, source_.catalog);
        if (!ownFiles && !otherFiles) {
            downloadModel(model, folder, std::move(completion));
            return;
        }
        // Files without the marker: their digests are checked on a worker (hashing a large
        // model takes seconds), then they are used, or the model is downloaded.
        QPointer<ModelStore> self(this);
        // The catalog is copied into the task so the worker never reads `source_`.
        QThreadPool::globalInstance()->start([self, model, folder, located, ownFiles, otherFiles,
                                              catalog = source_.catalog, completion = std::move(completion)]() mutable {
            std::optional<QString> ready;
            std::exception_ptr failure;
            try {
                // The install folder is tried first; the marker is written only after its digests
                // matched.
                if (ownFiles && verifyModelBundle(folder, model, catalog)) {
                    // Verified just now: marked, but the available set is left as it is.
                    writeEmptyFileAtomically(folder + "/" + modelVerifiedMarkerName);
                    ready = folder;
                } else if (otherFiles && verifyModelBundle(*located, model, catalog)) {
                    // Matching files in $VESKIT_MODEL_DIR are used where they are; that folder is not ours to mark.
                    ready = *located;
                }
            } catch (...) {
                failure = std::current_exception();
            }
            // Posted to the application object with a queued connection, so the completion and any
            // download start run on the main thread.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, model, folder, ready, failure, completion = std::move(completion)]() mutable {
                    if (!self) return;
                    if (failure) {
                        if (completion) completion(AsyncResult<QString>::failure(failure));
                    } else if (ready) {
                        if (completion) completion(AsyncResult<QString>::success(*ready));
                    } else {
                        // Neither folder verified, so the model is fetched and later replaces the
                        // install folder through staging.
                        self->downloadModel(model, folder, std::move(completion));
                    }
                },
                Qt::QueuedConnection);
        });
    } catch (...) {
        // Failures before the worker starts, such as an unresolvable install folder, reach the
        // caller on a later turn.
        deliverLater(std::move(completion), AsyncResult<QString>::failure(std::current_exception()));
    }
}

void ModelStore::downloadModel(DemucsStemSeparationModel model, const QString& installFolder,
                               InstallCompletion completion) {
    if (const auto running = downloads_.find(model); running != downloads_.end()) {
        running->second->waiters.push_back(std::move(completion));
        return;
    }
    const auto entry = source_.catalog.find(rawValue(model));
    try {
        // A model without a catalog entry or a fully pinned source fails before any folder or
        // field is touched.
        if (entry == source_.catalog.end()) throw StemSeparationError::noRemoteCatalogEntry(rawValue(model));
        requireVerifiedSource(source_.baseURL, entry->second, model);
    } catch (...) {
        deliverLater(std::move(completion), AsyncResult<QString>::failure(std::current_exception()));
        return;
    }

    // Only this model's leftovers: another model's download may be running now.
    recoverInterruptedInstalls(QFileInfo(QDir::cleanPath(installFolder)).path(),
                               QFileInfo(QDir::cleanPath(installFolder)).fileName());

    auto download = std::make_unique<Download>();
    download->model = model;
    download->installFolder = QDir::cleanPath(installFolder);
    download->files = entry->second;
    // The total is the sum of the catalog byte counts, not of any server-reported length.
    for (const VeskitRemoteFile& file : download->files) download->total += file.byteCount;
    download->waiters.push_back(std::move(completion));

    const QString name = lowerDisplayName(model);
    fields_.setIsDownloadingStemModel(true);
    fields_.setStemModelDownloadStatus("Preparing " + name + ellipsis);
    fields_.setStemModelDownloadProgress(0.0);
    fields_.setStemModelDownloadError(std::nullopt);

    try {
        const QFileInfo install(download->installFolder);
        makeFolderOrThrow(install.path());
        // A hidden sibling such as "/d/veskit/v1/.htdemucs-download-<UUID>", on the same parent as
        // the install folder; recoverInterruptedInstalls removes such folders.
        download->stagingFolder = install.path() + "/." + install.fileName() + "-download-" +
                                  QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        makeFolderOrThrow(download->stagingFolder);
    } catch (...) {
        fields_.setIsDownloadingStemModel(false);
        // At this point the new Download holds only the caller's completion, so just that one
        // waiter is told.
        deliverLater(std::move(download->waiters.front()), AsyncResult<QString>::failure(std::current_exception()));
        return;
    }

    // The reference stays valid after the move because the unique_ptr keeps the Download's
    // address.
    Download& running = *download;
    downloads_.emplace(model, std::move(download));
    startNextFile(running);
}

void ModelStore::startNextFile(Download& d) {
    // Every file has been fetched and renamed, so the bundle is verified and installed.
    if (d.index == d.files.size()) {
        installStaged(d);
        return;
    }
    const VeskitRemoteFile& file = d.files[d.index];
    const QString fileName = QString::fromStdString(file.name);
    fields_.setStemModelDownloadStatus("Downloading " + fileName + ellipsis);
    fields_.setStemModelDownloadProgress(fractionOf(d.done, d.total));

    d.written = 0;
    d.stopped = false;
    d.tooLarge = false;
    d.writeError.clear();
    // A hidden ".<name>.part" that only gets the catalog name once its digest matched.
    d.partFile.setFileName(d.stagingFolder + "/." + fileName + ".part");
    if (!d.partFile.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        failDownload(d.model, std::make_exception_ptr(StemPlatformError(d.partFile.errorString())));
        return;
    }

    QUrl url = source_.baseURL;
    url.setPath(source_.baseURL.path() + "/" + qstr(rawValue(d.model)) + "/" + qstr(stemModelWeightsVersion) + "/" +
                fileName);
    QNetworkRequest request(url);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Extra certificates are added to the defaults, not used instead of them, and the peer is
    // always verified.
    if (!source_.additionalCaCertificates.isEmpty()) tls.addCaCertificates(source_.additionalCaCertificates);
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    request.setSslConfiguration(tls);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    // A positive timeout aborts the reply when no data moves for that long; zero or less keeps
    // Qt's default.
    if (source_.stallTimeoutMilliseconds > 0) request.setTransferTimeout(source_.stallTimeoutMilliseconds);

    QNetworkReply* reply = network_.get(request);
    d.reply = reply;
    // `model` is captured by value so the finished handler can look the Download up again, since
    // it may have been removed.
    const std::int64_t limit = file.byteCount;
    const auto model = d.model;

    auto stop = [reply, &d] {
        d.stopped = true;
        // Aborting from inside the reply's own signal would finish it re-entrantly.
        QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
    };
    // Once stopped, incoming data is read and discarded so the reply keeps draining until it
    // finishes.
    auto take = [reply, &d, limit, stop] {
        if (d.stopped) {
            reply->readAll();
            return;
        }
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // A status outside 2xx is never written; a 3xx is drained but not stopped, since the
        // redirect may follow, while e.g. a 404 stops the reply.
        if (status.isValid() && (status.toInt() < 200 || status.toInt() > 299)) {
            reply->readAll();  // an error page is never written anywhere
            if (status.toInt() < 300 || status.toInt() > 399) stop();
            return;
        }
        const QByteArray bytes = reply->readAll();
        // Checked before writing: with limit 100, 90 bytes written and a 20-byte chunk, nothing of
        // the chunk is written and the file is too large.
        if (d.written + bytes.size() > limit) {
            d.tooLarge = true;
            stop();
            return;
        }
        if (d.partFile.write(bytes) != bytes.size()) {
            d.writeError = d.partFile.errorString();
            stop();
            return;
        }
        d.written += bytes.size();
    };
    // A declared Content-Length over the catalog size stops the reply before its body arrives.
    connect(reply, &QNetworkReply::metaDataChanged, this, [reply, &d, limit, stop] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (!d.stopped && length.isValid() && length.toLongLong() > limit) {
            d.tooLarge = true;
            stop();
        }
    });
    connect(reply, &QNetworkReply::readyRead, this, take);
    // Queued, and `take` runs once more to drain bytes that arrived with the finish before the
    // file is judged.
    connect(reply, &QNetworkReply::finished, this, [this, take, model] {
        take();
        fileFinished(model);
    }, Qt::QueuedConnection);
}

void ModelStore::fileFinished(DemucsStemSeparationModel model) {
    const auto found = downloads_.find(model);
    if (found == downloads_.end()) return;
    Download& d = *found->second;
    QNetworkReply* reply = d.reply;
    d.reply = nullptr;
    // deleteLater defers deletion, so the reply's status and error can still be read below.
    reply->disconnect(this);
    reply->deleteLater();
    d.partFile.close();
    // Buffered write errors may only surface when the file is closed.
    if (d.writeError.isEmpty() && d.partFile.error() != QFileDevice::NoError) d.writeError = d.partFile.errorString();

    const VeskitRemoteFile& file = d.files[d.index];
    try {
        // An error status comes first: Qt reports e.g. a 404 as a content error of its own.
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (status.isValid() && (status.toInt() < 200 || status.toInt() > 299)) {
            throw StemSeparationError::downloadFailed(file.name, status.toInt());
        }
        // A body longer than the catalog size is reported as a checksum mismatch.
        if (d.tooLarge) throw StemSeparationError::checksumMismatch(file.name);
        if (!d.writeError.isEmpty()) throw StemPlatformError(d.writeError);
        if (reply->error() != QNetworkReply::NoError) throw StemPlatformError(reply->errorString());

        const QString partPath = d.partFile.fileName();
        // The whole part file is hashed before it gets its final name.
        if (sha256Hex(partPath) != QString::fromStdString(file.sha256)) {
            throw StemSeparationError::checksumMismatch(file.name);
        }
        const QString finalPath = d.stagingFolder + "/" + QString::fromStdString(file.name);
        // A leftover file under the final name is removed first so the rename can take its place.
        if (QFile existing(finalPath); existing.exists() && !existing.remove()) {
            throw StemPlatformError(QString("\"%1\" could not be removed: %2.").arg(finalPath, existing.errorString()));
        }
        renameOrThrow(partPath, finalPath);
    } catch (...) {
        failDownload(model, std::current_exception());
        return;
    }
    // Progress advances by the catalog size of the file, which equals the bytes written once its
    // digest matched.
    d.done += file.byteCount;
    fields_.setStemModelDownloadProgress(fractionOf(d.done, d.total));
    ++d.index;
    startNextFile(d);
}

void ModelStore::installStaged(Download& d) {
    const DemucsStemSeparationModel model = d.model;
    try {
        fields_.setStemModelDownloadStatus("Verifying " + lowerDisplayName(model) + ellipsis);
        // Every staged file is hashed again as a whole bundle before anything is moved into place.
        if (!verifyModelBundle(d.stagingFolder, model, source_.catalog)) {
            throw StemSeparationError::bundleIncomplete(displayName(model));
        }
        // Writes the marker and swaps the staging folder in, keeping the previous install until
        // the new one is in place.
        installStagedBundle(d.stagingFolder, d.installFolder);
    } catch (...) {
        failDownload(model, std::current_exception());
        return;
    }
    fields_.setStemModelDownloadStatus(qstr(displayName(model)) + " ready");
    fields_.setStemModelDownloadProgress(1.0);
    fields_.setStemModelAvailable(model, true);
    finishDownload(model, AsyncResult<QString>::success(d.installFolder));
}

void ModelStore::failDownload(DemucsStemSeparationModel model, std::exception_ptr error) {
    const auto found = downloads_.find(model);
    if (found == downloads_.end()) return;
    Download& d = *found->second;
    const AsyncResult<QString> result = AsyncResult<QString>::failure(error);
    // The error text comes from the failure's own message.
    fields_.setStemModelDownloadError(QString::fromStdString(result.errorMessage()));
    fields_.setStemModelDownloadStatus(std::nullopt);
    fields_.setStemModelDownloadProgress(std::nullopt);
    refreshModelAvailability(model);
    d.partFile.close();
    // The partial files go with the staging folder; the install folder is left untouched.
    QDir(d.stagingFolder).removeRecursively();
    finishDownload(model, result);
}

// Callers must have checked that the model's Download is still in the map. Waiters are called
// synchronously here, unlike in cancel.
void ModelStore::finishDownload(DemucsStemSeparationModel model, const AsyncResult<QString>& result) {
    auto found = downloads_.find(model);
    std::unique_ptr<Download> download = std::move(found->second);
    downloads_.erase(found);
    fields_.setIsDownloadingStemModel(false);
    for (auto& waiter : download->waiters) {
        if (waiter) waiter(result);
    }
}

void ModelStore::refreshModelAvailability(DemucsStemSeparationModel model) {
    bool installed = false;
    try {
        // Quick: a judgement made earlier on the same files, else the marker. `judge` on a
        // worker gives the full answer.
        const QString folder = modelInstallDirectory(model);
        // A remembered verdict on unchanged files wins; otherwise the marker decides, with no
        // hashing and no loading.
        if (const auto known = rememberedModelVerdict(model, folder, source_.catalog)) {
            installed = known->state == ModelFolderVerdict::State::usable;
        } else {
            installed = isModelInstalled(folder, model, source_.catalog);
        }
    } catch (const StemPlatformError&) {
        installed = false;
    }
    fields_.setStemModelAvailable(model, installed);
}

ModelFolderVerdict ModelStore::judge(DemucsStemSeparationModel model) const {
    // May hash files or load the network on a first judgement, so it belongs on a worker thread.
    return judgeModelFolder(model, modelInstallDirectory(model), source_.catalog);
}

std::vector<DemucsStemSeparationModel> ModelStore::installedModels(
    const std::vector<DemucsStemSeparationModel>& models) const {
    // Delegates with this store's catalog rather than the configured one.
    return ostinel::installedModels(models, source_.catalog);
}

}  // namespace ostinel
