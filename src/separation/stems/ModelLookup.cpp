/*
 * Finds the folder that holds a model's two files and judges whether it may be used, remembering
 * each verdict under the model, the cleaned folder and whether digests decided it, together with a
 * stamp of the configuration, weights and marker files. judgeModelFolder locates the folder first,
 * then tries the memory. On a miss, with digests it trusts a marked install folder or hashes every
 * file; without digests it runs the structure check and turns its exception into the reason. A
 * verdict is stored only when the stamp taken before judging still matches afterwards, and
 * rememberedModelVerdict only reads the memory. Every read and write of the memory holds
 * memoryLock.
 */
#include "separation/stems/ModelLookup.h"

#include "library/StemPaths.h"
#include "separation/network/CheckpointLoader.h"
#include "separation/runtime/DemucsModelRegistry.h"
#include "separation/stems/ModelFiles.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <exception>
#include <map>
#include <mutex>
#include <tuple>

namespace ostinel {

namespace {

// The length is passed explicitly, so the view needs no terminating NUL.
QString qstr(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The two file names the locator and stamp look for, e.g. "htdemucs" gives "htdemucs_config.json".
QString configName(DemucsStemSeparationModel model) { return qstr(rawValue(model)) + "_config.json"; }
QString weightsName(DemucsStemSeparationModel model) { return qstr(rawValue(model)) + ".safetensors"; }

// Compares after QDir::cleanPath, so "a/b/" equals "a/b"; symlinks are not resolved.
bool samePath(const QString& a, const QString& b) { return QDir::cleanPath(a) == QDir::cleanPath(b); }

// What a judgement depends on: both files and the marker, as the file system describes them.
struct FolderStamp {
    // A missing file stamps as all defaults, so it differs from an existing empty file by
    // `exists`; `modified` is milliseconds since the epoch.
    struct File {
        bool exists = false;
        qint64 size = 0;
        qint64 modified = 0;
        bool operator==(const File&) const = default;
    };
    File config, weights, marker;
    bool operator==(const FolderStamp&) const = default;
};

FolderStamp::File stampOf(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists()) return {};
    return {true, info.size(), info.lastModified().toMSecsSinceEpoch()};
}

// Only these three files are stamped: a change to any other file in the folder leaves the stamp
// equal and the remembered verdict in force.
FolderStamp stampOf(const QString& folder, DemucsStemSeparationModel model) {
    return {stampOf(folder + "/" + configName(model)), stampOf(folder + "/" + weightsName(model)),
            stampOf(folder + "/" + modelVerifiedMarkerName)};
}

struct Remembered {
    FolderStamp stamp;
    ModelFolderVerdict verdict;
};

// model, folder, whether the judgement was by digest
using MemoryKey = std::tuple<DemucsStemSeparationModel, QString, bool>;

std::mutex memoryLock;
// A function-local static, so the map is built on first use; it is only touched with memoryLock
// held.
std::map<MemoryKey, Remembered>& memory() {
    static std::map<MemoryKey, Remembered> remembered;
    return remembered;
}

// A stamp mismatch returns nothing but leaves the stale entry in place until judgeModelFolder
// overwrites it.
std::optional<ModelFolderVerdict> recall(const MemoryKey& key, const FolderStamp& stamp) {
    std::lock_guard<std::mutex> guard(memoryLock);
    const auto found = memory().find(key);
    if (found == memory().end() || !(found->second.stamp == stamp)) return std::nullopt;
    return found->second.verdict;
}

}  // namespace

// Any exception from the registry or the loader propagates to judgeModelFolder, which turns it
// into the reason; the loaded network is discarded.
ModelStructureCheck checkpointLoaderCheck() {
    return [](DemucsStemSeparationModel model, const QString& folder) {
        const DemucsModelDescriptor& descriptor = DemucsModelRegistry::descriptor(std::string(rawValue(model)));
        // The folder holds both files, so the loader takes it first; no other place is searched.
        loadDemucsModel(descriptor, toFilesystemPath(folder), ModelSearchRoots{});
    };
}

QStringList modelFolderCandidates(DemucsStemSeparationModel model, const QString& installFolder,
                                  const QString& modelDirectoryVariable) {
    const QString name = qstr(rawValue(model));
    // With install "/m", variable "/env" and name "htdemucs" the order is "/m/htdemucs", "/m",
    // "/env/htdemucs", "/env".
    QStringList candidates{installFolder + "/" + name, installFolder};
    if (!modelDirectoryVariable.isEmpty()) {
        candidates.push_back(modelDirectoryVariable + "/" + name);
        candidates.push_back(modelDirectoryVariable);
    }
    return candidates;
}

QStringList modelFolderCandidates(DemucsStemSeparationModel model, const QString& installFolder) {
    // The variable is read on every call, so a change takes effect on the next lookup.
    return modelFolderCandidates(model, installFolder, qEnvironmentVariable("VESKIT_MODEL_DIR"));
}

std::optional<QString> locateModelFolder(DemucsStemSeparationModel model, const QString& installFolder) {
    for (const QString& candidate : modelFolderCandidates(model, installFolder)) {
        // Existence only: an unreadable file still makes its candidate the model's folder.
        if (QFileInfo::exists(candidate) && QFileInfo::exists(candidate + "/" + weightsName(model)) &&
            QFileInfo::exists(candidate + "/" + configName(model))) {
            return candidate;
        }
    }
    return std::nullopt;
}

bool catalogHasDigests(const RemoteCatalog& catalog, DemucsStemSeparationModel model) {
    const auto entry = catalog.find(std::string(rawValue(model)));
    // A missing entry or an empty file list counts as no digests, so such a model is judged by the
    // loader instead.
    if (entry == catalog.end() || entry->second.empty()) return false;
    for (const VeskitRemoteFile& file : entry->second) {
        if (!isSha256Digest(file.sha256)) return false;
    }
    return true;
}

QString modelFileNames(DemucsStemSeparationModel model) { return configName(model) + " and " + weightsName(model); }

QString folderForPeople(const QString& folder) {
    const QString cleaned = QDir::cleanPath(folder);
    const QString home = QDir::homePath();
    // A home of "/" would turn every path into "~...", and the appended '/' keeps "/home/al" from
    // matching "/home/alice"; with home "/home/u", "/home/u/x/../y" becomes "~/y".
    if (home == QStringLiteral("/") || !(cleaned == home || cleaned.startsWith(home + QLatin1Char('/')))) return cleaned;
    return QStringLiteral("~") + cleaned.mid(home.size());
}

QString unusableModelText(DemucsStemSeparationModel model, const ModelFolderVerdict& verdict) {
    return "The " + qstr(displayName(model)).toLower() + " in " + verdict.folder + " cannot be used: " + verdict.reason;
}

ModelFolderVerdict judgeModelFolder(DemucsStemSeparationModel model, const QString& installFolder,
                                    const RemoteCatalog& catalog, const ModelStructureCheck& check) {
    const std::optional<QString> located = locateModelFolder(model, installFolder);
    if (!located) return {};
    // Being part of the key, a loader verdict is not reused once the catalog gains digests for the
    // model.
    const bool byDigest = catalogHasDigests(catalog, model);
    const MemoryKey key{model, QDir::cleanPath(*located), byDigest};
    const FolderStamp stamp = stampOf(*located, model);
    if (auto known = recall(key, stamp)) return *known;

    // The verdict starts usable and each branch below can only downgrade it.
    ModelFolderVerdict verdict{ModelFolderVerdict::State::usable, *located, {}};
    if (byDigest) {
        // A downloaded model carries the marker written after its digests matched.
        const bool marked = samePath(*located, installFolder) && isModelInstalled(*located, model, catalog);
        if (!marked && !verifyModelBundle(*located, model, catalog)) {
            verdict.state = ModelFolderVerdict::State::unusable;
            verdict.reason = "Its files do not match the checksums this build expects.";
        }
    } else {
        try {
            check(model, *located);
        } catch (const std::exception& error) {
            verdict.state = ModelFolderVerdict::State::unusable;
            verdict.reason = QString::fromStdString(error.what());
        } catch (...) {
            verdict.state = ModelFolderVerdict::State::unusable;
            verdict.reason = QStringLiteral("The model could not be loaded.");
        }
    }
    // Only what was judged on these very files is kept: a file that changed meanwhile is judged again.
    if (stampOf(*located, model) == stamp) {
        std::lock_guard<std::mutex> guard(memoryLock);
        memory()[key] = Remembered{stamp, verdict};
    }
    return verdict;
}

std::optional<ModelFolderVerdict> rememberedModelVerdict(DemucsStemSeparationModel model, const QString& installFolder,
                                                         const RemoteCatalog& catalog) {
    const std::optional<QString> located = locateModelFolder(model, installFolder);
    // No folder found yields an engaged absent verdict rather than nullopt, so callers learn of
    // absence without judging.
    if (!located) return ModelFolderVerdict{};
    const MemoryKey key{model, QDir::cleanPath(*located), catalogHasDigests(catalog, model)};
    return recall(key, stampOf(*located, model));
}

}  // namespace ostinel
