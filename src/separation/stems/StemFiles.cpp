#include "separation/stems/StemFiles.h"

#include "platform/AppPaths.h"
#include "platform/audio/AudioIO.h"
#include "separation/common/DemucsError.h"
#include "separation/stems/StemPlatformError.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QUuid>

#include <algorithm>

namespace ostinel {

std::string stemFileName(const std::string& sourceName) {
    std::string name = sourceName;
    std::replace(name.begin(), name.end(), '/', '_');
    return name + ".wav";
}

std::vector<StemSeparatedFile> writeStemFiles(const std::map<std::string, DemucsAudio>& stems,
                                              const std::filesystem::path& outputFolder) {
    // std::map already iterates in ascending byte order of the names.
    std::vector<StemSeparatedFile> written;
    written.reserve(stems.size());
    for (const auto& [source, audio] : stems) {
        const std::filesystem::path url = outputFolder / stemFileName(source);
        try {
            AudioIO::writeWAV(audio, url, WAVBitDepth::int16);
        } catch (const DemucsError&) {
            throw;
        } catch (const std::exception& e) {
            throw DemucsError::audioIO(e.what());
        }
        written.push_back(StemSeparatedFile{source, url});
    }
    return written;
}

QString stemOutputFolderName(const QString& songFilePath) {
    const QString base = QFileInfo(songFilePath).completeBaseName();
    const qint64 seconds = QDateTime::currentSecsSinceEpoch();
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    return base + "-" + QString::number(seconds) + "-" + uuid.left(8).toLower();
}

std::filesystem::path makeStemOutputDirectory(const std::filesystem::path& songFile) {
    const QString dataHome = AppPaths::dataHome();
    if (!QDir().mkpath(dataHome)) {
        throw StemPlatformError(QString("The folder \"%1\" could not be created.").arg(dataHome));
    }
    const QString stemsRoot = AppPaths::stemsRootDirectory();
    if (!QDir().mkpath(stemsRoot)) {
        throw StemPlatformError(QString("The folder \"%1\" could not be created.").arg(stemsRoot));
    }
    const QString folder = stemsRoot + "/" + stemOutputFolderName(QString::fromStdString(songFile.string()));
    if (!QDir().mkpath(folder)) {
        throw StemPlatformError(QString("The folder \"%1\" could not be created.").arg(folder));
    }
    return std::filesystem::path(folder.toStdString());
}

}  // namespace ostinel
