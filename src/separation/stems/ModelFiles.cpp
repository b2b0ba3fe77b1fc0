/*
 * Finds, checks and replaces model weight folders under a versioned folder of the models
 * directory. An install writes the verified marker into a staging folder, renames any old install
 * aside under a ".name-replaced-UUID" name, moves the staging folder in and then removes the old
 * copy, reporting each stage to afterStep. recoverInterruptedInstalls looks for leftovers named by
 * that scheme (and "-download-" ones), removes them, and brings a set-aside copy back when the
 * install itself is gone. A model counts as installed when the marker and every file of its
 * catalog entry are readable. verifyModelBundle also compares each file's SHA-256 with the
 * catalog.
 */
#include "separation/stems/ModelFiles.h"

#include "platform/AppPaths.h"
#include "platform/Console.h"
#include "platform/FileSaving.h"
#include "separation/stems/StemPlatformError.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUuid>

#include <algorithm>
#include <array>
#include <map>

namespace ostinel {

namespace {

bool isReadableFile(const QString& path) {
    const QFileInfo info(path);
    return info.isFile() && info.isReadable();
}

const std::vector<VeskitRemoteFile>* catalogEntry(const RemoteCatalog& catalog, DemucsStemSeparationModel model) {
    const auto entry = catalog.find(rawValue(model));
    // A model absent from the catalog yields null, which the callers treat as not installed and
    // not verified.
    return entry == catalog.end() ? nullptr : &entry->second;
}

// Removes a folder with its content, or a file or link of that name.
bool removeEntry(const QString& path) {
    const QFileInfo info(path);
    // A symlink to a folder is removed as a link, so the content of its target is left alone.
    if (info.isDir() && !info.isSymLink()) return QDir(path).removeRecursively();
    return QFile::remove(path);
}

}  // namespace

QString modelVersionDirectory() {
    return AppPaths::modelsDirectory() + "/veskit/" +
           QString::fromUtf8(stemModelWeightsVersion.data(), static_cast<qsizetype>(stemModelWeightsVersion.size()));
}

void installStagedBundle(const QString& stagingFolder, const QString& installFolder,
                         const std::function<void(InstallStep)>& afterStep) {
    const auto reached = [&afterStep](InstallStep step) {
        if (afterStep) afterStep(step);
    };
    // The empty marker goes into the staging folder before any move, so the folder is already
    // marked when it lands at the install path. If this write fails, nothing has moved yet.
    if (const auto failure = replaceFile(stagingFolder + "/" + modelVerifiedMarkerName, {})) {
        throw StemPlatformError(*failure);
    }
    reached(InstallStep::markerWritten);

    // The old install stays whole until the new one is in place, and comes back if the move fails.
    QString setAside;
    const QFileInfo install(installFolder);
    // QFileInfo::exists follows links and is false for a dangling one, so isSymLink is tested too.
    // Otherwise such a link would block the rename.
    if (install.exists() || install.isSymLink()) {
        // The uppercase UUID matches the [0-9A-F] pattern in recoverInterruptedInstalls, so a copy
        // left here by a killed process is found later.
        setAside = install.path() + "/." + install.fileName() + "-replaced-" +
                   QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        renameOrThrow(installFolder, setAside);
        reached(InstallStep::oldSetAside);
    }
    try {
        renameOrThrow(stagingFolder, installFolder);
    } catch (...) {
        // The rename result of the rollback is not checked. The original failure is rethrown
        // either way.
        if (!setAside.isEmpty()) QDir().rename(setAside, installFolder);
        throw;
    }
    reached(InstallStep::newInPlace);
    if (!setAside.isEmpty()) {
        // A copy that fails to be removed keeps its leftover name, and a later
        // recoverInterruptedInstalls removes it.
        removeEntry(setAside);
        reached(InstallStep::oldRemoved);
    }
}

QStringList recoverInterruptedInstalls(const QString& versionFolder, const QString& onlyInstallName) {
    static const QRegularExpression leftover(QStringLiteral(
        "^\\.(.+)-(download|replaced)-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
    struct Leftovers {
        QStringList downloads;
        QStringList replaced;
    };
    std::map<QString, Leftovers> byName;
    const QDir folder(versionFolder);
    // Hidden is needed because every leftover name starts with a dot. Sorting by name puts each
    // install's leftovers in name order.
    for (const QString& entry : folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                                 QDir::Name)) {
        const auto match = leftover.match(entry);
        if (!match.hasMatch()) continue;
        const QString name = match.captured(1);
        // An empty onlyInstallName means every install in the folder is handled.
        if (!onlyInstallName.isEmpty() && name != onlyInstallName) continue;
        Leftovers& found = byName[name];
        (match.captured(2) == QLatin1String("download") ? found.downloads : found.replaced)
            .push_back(folder.filePath(entry));
    }

    QStringList changed;
    for (auto& [name, found] : byName) {
        // Download leftovers never became an install, so they are always removed.
        for (const QString& staging : found.downloads) {
            if (removeEntry(staging)) changed.push_back(staging);
        }
        const QString install = folder.filePath(name);
        const QFileInfo installInfo(install);
        // A restore happens only when nothing, not even a dangling link, occupies the install
        // path. An existing install means the move finished, and every set-aside copy below is
        // removed.
        if (!installInfo.exists() && !installInfo.isSymLink() && !found.replaced.isEmpty()) {
            // Killed between setting the old copy aside and moving the new one in: the old copy
            // was a working install, so it comes back (a marked one first).
            auto chosen = std::find_if(found.replaced.begin(), found.replaced.end(), [](const QString& path) {
                return isReadableFile(path + "/" + modelVerifiedMarkerName);
            });
            // With no marked copy, the first in name order is restored.
            if (chosen == found.replaced.end()) chosen = found.replaced.begin();
            if (QDir().rename(*chosen, install)) {
                consoleLine("Restored the model folder " + install + " left aside by an interrupted update.");
                changed.push_back(install);
                found.replaced.erase(chosen);
            }
        }
        for (const QString& replaced : found.replaced) {
            if (removeEntry(replaced)) changed.push_back(replaced);
        }
    }
    // Holds every path removed or restored. A failed removal or rename is simply left out.
    return changed;
}

QString modelInstallDirectory(DemucsStemSeparationModel model) {
    // This can throw StemPlatformError when the data home cannot be made. installedModels turns
    // that into "not installed".
    makeFolderOrThrow(AppPaths::dataHome());
    return AppPaths::modelsDirectory() + "/veskit/" + QString::fromUtf8(stemModelWeightsVersion.data(),
                                                                         stemModelWeightsVersion.size()) +
           "/" + QString::fromUtf8(rawValue(model).data(), static_cast<qsizetype>(rawValue(model).size()));
}

bool catalogFilesReadable(const QString& folder, DemucsStemSeparationModel model, const RemoteCatalog& catalog) {
    const auto* files = catalogEntry(catalog, model);
    if (files == nullptr) return false;
    for (const VeskitRemoteFile& file : *files) {
        if (!isReadableFile(folder + "/" + QString::fromStdString(file.name))) return false;
    }
    return true;
}

bool isModelInstalled(const QString& folder, DemucsStemSeparationModel model, const RemoteCatalog& catalog) {
    return isReadableFile(folder + "/" + modelVerifiedMarkerName) && catalogFilesReadable(folder, model, catalog);
}

bool isSha256Digest(const std::string& text) {
    // Only lowercase hex passes, which is the form sha256Hex produces through QByteArray::toHex.
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

QString sha256Hex(const QString& filePath) {
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly)) throw StemPlatformError(file.errorString());
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // The file is hashed in 1 MiB pieces, so a large weight file is never read whole. read returns
    // -1 on error and 0 at end of file.
    std::vector<char> chunk(1 << 20);
    for (;;) {
        const qint64 count = file.read(chunk.data(), static_cast<qint64>(chunk.size()));
        if (count < 0) throw StemPlatformError(file.errorString());
        if (count == 0) break;
        hash.addData(QByteArrayView(chunk.data(), static_cast<qsizetype>(count)));
    }
    return QString::fromLatin1(hash.result().toHex());
}

bool verifyModelBundle(const QString& folder, DemucsStemSeparationModel model, const RemoteCatalog& catalog) {
    const auto* files = catalogEntry(catalog, model);
    if (files == nullptr) return false;
    for (const VeskitRemoteFile& file : *files) {
        const QString path = folder + "/" + QString::fromStdString(file.name);
        // A catalog entry without a digest fails verification instead of being skipped.
        if (!isReadableFile(path) || file.sha256.empty()) return false;
        try {
            // A file that cannot be opened or read counts as a mismatch, not an error for the
            // caller.
            if (sha256Hex(path) != QString::fromStdString(file.sha256)) return false;
        } catch (const StemPlatformError&) {
            return false;
        }
    }
    return true;
}

std::vector<DemucsStemSeparationModel> installedModels(const std::vector<DemucsStemSeparationModel>& models,
                                                       const RemoteCatalog& catalog) {
    std::vector<DemucsStemSeparationModel> installed;
    for (const auto model : models) {
        try {
            if (isModelInstalled(modelInstallDirectory(model), model, catalog)) installed.push_back(model);
        } catch (const StemPlatformError&) {
            // An unresolvable folder means "not installed" at start-up.
        }
    }
    return installed;
}

std::vector<DemucsStemSeparationModel> installedModels(const std::vector<DemucsStemSeparationModel>& models) {
    return installedModels(models, remoteCatalog());
}

}  // namespace ostinel
