#include "separation/stems/ModelFiles.h"

#include "platform/AppPaths.h"
#include "separation/stems/StemPlatformError.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <array>

namespace ostinel {

namespace {

bool isReadableFile(const QString& path) {
    const QFileInfo info(path);
    return info.isFile() && info.isReadable();
}

const std::vector<VeskitRemoteFile>* catalogEntry(const RemoteCatalog& catalog, DemucsStemSeparationModel model) {
    const auto entry = catalog.find(rawValue(model));
    return entry == catalog.end() ? nullptr : &entry->second;
}

}  // namespace

QString modelInstallDirectory(DemucsStemSeparationModel model) {
    const QString dataHome = AppPaths::dataHome();
    if (!QDir().mkpath(dataHome)) {
        throw StemPlatformError(QString("The folder \"%1\" could not be created.").arg(dataHome));
    }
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

QString sha256Hex(const QString& filePath) {
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly)) throw StemPlatformError(file.errorString());
    QCryptographicHash hash(QCryptographicHash::Sha256);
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
        if (!isReadableFile(path) || file.sha256.empty()) return false;
        try {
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
