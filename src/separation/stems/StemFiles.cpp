#include "separation/stems/StemFiles.h"

#include "library/SplitDescription.h"
#include "library/StemPaths.h"
#include "platform/AppPaths.h"
#include "platform/FileSaving.h"
#include "platform/audio/AudioFileError.h"
#include "platform/audio/AudioIO.h"
#include "separation/common/DemucsError.h"
#include "separation/stems/SplitPreflight.h"
#include "separation/stems/StemPlatformError.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace ostinel {

namespace {

// Waits until the file's bytes are on the disk: the song library records the split right after,
// and its reference must not outlive the stems in a crash. Done here, on the writer's thread,
// the flush no longer lands in the library's next save on the main thread either.
void syncFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw DemucsError::audioIO(systemErrorText(errno).toStdString());
    const int failure = ::fsync(fd) != 0 ? errno : 0;
    ::close(fd);
    if (failure != 0) throw DemucsError::audioIO(systemErrorText(failure).toStdString());
}

// Makes a rename in the folder durable; a folder that cannot be synced changes nothing we can fix.
void syncFolder(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::string stemFileName(const std::string& sourceName) {
    std::string name = sourceName;
    std::replace(name.begin(), name.end(), '/', '_');
    return name + ".wav";
}

std::filesystem::path stemStagingFolder(const std::filesystem::path& outputFolder) {
    const std::filesystem::path folder = outputFolder.has_filename() ? outputFolder : outputFolder.parent_path();
    std::string name(1, '.');
    name.append(folder.filename().string());
    name.append(".partial");
    return folder.parent_path() / name;
}

namespace {

// Anything a writer throws reaches the split as a DemucsError, with the cause's description.
template <typename Work>
auto asAudioIOError(Work&& work) -> decltype(work()) {
    try {
        return work();
    } catch (const DemucsError&) {
        throw;
    } catch (const AudioFileError& e) {
        throw DemucsError::fromAudioFile(e);
    } catch (const std::exception& e) {
        throw DemucsError::audioIO(e.what());
    }
}

}  // namespace

StemFileWriter::StemFileWriter(std::filesystem::path outputFolder)
    : outputFolder_(std::move(outputFolder)), staging_(stemStagingFolder(outputFolder_)) {}

StemFileWriter::~StemFileWriter() {
    if (!committed_) discard();
}

void StemFileWriter::prepare() {
    if (prepared_) return;
    std::error_code ignored;
    std::filesystem::remove_all(staging_, ignored);  // a leftover of an earlier attempt at this very folder
    std::error_code made;
    std::filesystem::create_directory(staging_, made);
    if (made) throw DemucsError::audioIO(made.message());
    prepared_ = true;
}

StemFileWriter::Stem& StemFileWriter::open(const std::string& source, std::int64_t channels, std::int64_t sampleRate,
                                           std::int64_t frames) {
    prepare();
    Stem& stem = stems_[source];
    stem.staged = staging_ / stemFileName(source);
    stem.writer.reset();
    // What the file takes on the disk: a 16-bit WAV header and its samples.
    bytesNeeded_ += 44 + static_cast<std::uint64_t>(std::max<std::int64_t>(frames, 0)) *
                             static_cast<std::uint64_t>(std::max<std::int64_t>(channels, 0)) * 2;
    stem.writer = asAudioIOError([&] {
        return std::make_unique<AudioIO::WAVFileWriter>(stem.staged, WAVBitDepth::int16, channels, sampleRate, frames);
    });
    return stem;
}

void StemFileWriter::rethrowWithRoom() {
    try {
        throw;
    } catch (const DemucsError& error) {
        const std::string& cause = error.payload();
        if (error.kind() != DemucsError::Kind::audioIO ||
            (cause != systemErrorText(ENOSPC).toStdString() && cause != systemErrorText(EDQUOT).toStdString())) {
            throw;
        }
        // The disk filled while the stems were written: said as the check before a split says
        // it, with the room there is once this run's files are gone.
        discard();
        const QString stemsFolder = fromFilesystemPath(outputFolder_.parent_path());
        const std::optional<std::uint64_t> free = SplitResources::system().freeDiskBytes(outputFolder_.parent_path());
        throw notEnoughDiskSpace(bytesNeeded_, free.value_or(0), stemsFolder);
    }
}

void StemFileWriter::close(Stem& stem) {
    asAudioIOError([&] { stem.writer->finish(); });
    stem.writer.reset();
    syncFile(stem.staged);
}

void StemFileWriter::begin(const std::vector<std::string>& sourceNames, std::int64_t channels, std::int64_t sampleRate,
                           std::int64_t frames) {
    try {
        prepare();
        bySource_.assign(sourceNames.size(), nullptr);
        for (std::size_t i = 0; i < sourceNames.size(); ++i) {
            // A name listed twice keeps the later rows: only its last index is written.
            const auto later = sourceNames.begin() + static_cast<std::ptrdiff_t>(i) + 1;
            if (std::find(later, sourceNames.end(), sourceNames[i]) != sourceNames.end()) continue;
            bySource_[i] = &open(sourceNames[i], channels, sampleRate, frames);
        }
    } catch (...) {
        discard();
        rethrowWithRoom();
    }
}

void StemFileWriter::append(std::size_t source, const float* samples, std::int64_t frames, std::int64_t rowStride) {
    if (source >= bySource_.size() || bySource_[source] == nullptr) return;  // not a stem
    Stem& stem = *bySource_[source];
    try {
        asAudioIOError([&] { stem.writer->append(samples, frames, rowStride); });
    } catch (...) {
        rethrowWithRoom();
    }
}

void StemFileWriter::finish() {
    try {
        for (auto& [name, stem] : stems_) {
            if (stem.writer) close(stem);
        }
    } catch (...) {
        rethrowWithRoom();
    }
    syncFolder(staging_);
}

void StemFileWriter::discard() noexcept {
    bySource_.clear();
    stems_.clear();  // open files go first: each removes its temporary file
    std::error_code ignored;
    std::filesystem::remove_all(staging_, ignored);
    prepared_ = false;
}

void StemFileWriter::writeWhole(const std::string& source, const DemucsAudio& audio) {
    try {
        Stem& stem = open(source, audio.channels, audio.sampleRate, audio.frameCount());
        asAudioIOError([&] { stem.writer->append(audio.channelMajorSamples.data(), audio.frameCount(), audio.frameCount()); });
        close(stem);
    } catch (...) {
        rethrowWithRoom();
    }
}

std::vector<StemSeparatedFile> StemFileWriter::commit(const std::function<bool()>& isCancelled,
                                                      const Describe& describe) {
    // std::map already iterates in ascending byte order of the names.
    std::vector<StemSeparatedFile> written;
    written.reserve(stems_.size());
    for (const auto& [source, stem] : stems_) written.push_back(StemSeparatedFile{source, outputFolder_ / stemFileName(source)});
    try {
        prepare();  // no stems at all still makes their (empty) folder
        if (describe) {
            const QByteArray bytes = describe(written);
            const std::filesystem::path path = staging_ / toFilesystemPath(splitDescriptionFileName());
            QFile file(fromFilesystemPath(path));
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() ||
                !file.flush()) {
                throw DemucsError::audioIO(file.errorString().toStdString());
            }
            file.close();
            syncFile(path);
            syncFolder(staging_);
        }
        if (isCancelled && isCancelled()) throw DemucsError::cancelled();
        // Replaces the empty split folder (or takes its place) in one step.
        if (::rename(staging_.c_str(), outputFolder_.c_str()) != 0) {
            throw DemucsError::audioIO(systemErrorText(errno).toStdString());
        }
    } catch (...) {
        discard();
        rethrowWithRoom();
    }
    committed_ = true;
    syncFolder(staging_.parent_path());
    return written;
}

std::vector<StemSeparatedFile> writeStemFiles(const std::map<std::string, DemucsAudio>& stems,
                                              const std::filesystem::path& outputFolder,
                                              const std::function<bool()>& isCancelled) {
    StemFileWriter writer(outputFolder);
    writer.prepare();
    for (const auto& [source, audio] : stems) {
        if (isCancelled && isCancelled()) throw DemucsError::cancelled();
        writer.writeWhole(source, audio);
    }
    return writer.commit(isCancelled);
}

namespace {

// Only a split's own folder, directly inside the stems root, is ever removed here: a path from
// anywhere else must never take other splits or the user's files with it.
bool isSplitFolderOfStemsRoot(const std::filesystem::path& outputFolder) {
    std::filesystem::path folder = outputFolder.lexically_normal();
    if (!folder.has_filename()) folder = folder.parent_path();
    const std::filesystem::path name = folder.filename();
    if (name.empty() || name == "." || name == ".." || !folder.is_absolute()) return false;
    return QDir::cleanPath(resolvingSymlinks(fromFilesystemPath(folder.parent_path()))) ==
           QDir::cleanPath(resolvingSymlinks(stemsRootDirectory()));
}

}  // namespace

void discardUnfinishedStemFolder(const std::filesystem::path& outputFolder) {
    if (!isSplitFolderOfStemsRoot(outputFolder)) return;
    std::error_code ignored;
    std::filesystem::remove_all(stemStagingFolder(outputFolder), ignored);
    if (std::filesystem::is_directory(outputFolder, ignored) && std::filesystem::is_empty(outputFolder, ignored)) {
        std::filesystem::remove(outputFolder, ignored);
    }
}

void discardCancelledStemFolder(const std::filesystem::path& outputFolder) {
    if (!isSplitFolderOfStemsRoot(outputFolder)) return;
    std::error_code ignored;
    std::filesystem::remove_all(stemStagingFolder(outputFolder), ignored);
    std::filesystem::remove_all(outputFolder, ignored);
}

QStringList removeInterruptedStemWrites() {
    static const QRegularExpression staging(QStringLiteral("^\\.(.+-\\d+-[0-9a-f]{8})\\.partial$"));
    QStringList removed;
    const QDir root(AppPaths::stemsRootDirectory());
    if (!root.exists()) return removed;
    const auto entries = root.entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QFileInfo& entry : entries) {
        if (const auto match = staging.match(entry.fileName()); match.hasMatch()) {
            if (QDir(entry.filePath()).removeRecursively()) removed.push_back(entry.filePath());
            continue;
        }
        if (!stemOutputFolderPattern().match(entry.fileName()).hasMatch()) continue;
        QDir folder(entry.filePath());
        for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
            if (isTemporaryFileName(name) && QFile::remove(folder.filePath(name))) removed.push_back(folder.filePath(name));
        }
        // An empty split folder is one whose run never finished; no reference can use it.
        if (folder.isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot) &&
            root.rmdir(entry.fileName())) {
            removed.push_back(entry.filePath());
        }
    }
    return removed;
}

namespace {

// 255 bytes less the staging folder's "." and ".partial", "-", up to 12 digits of seconds, "-"
// and 8 hex digits.
constexpr qsizetype folderTitleRoom = 255 - 9 - 1 - 12 - 1 - 8;

QString cutToFolderTitle(QString title) {
    while (title.toUtf8().size() > folderTitleRoom) {
        qsizetype cut = title.size() - 1;
        if (cut > 0 && title.at(cut).isLowSurrogate()) --cut;  // never half a character
        title.truncate(cut);
    }
    return title;
}

/// What earlier versions made: the name with control characters made spaces, and cut.
QString earlierStemFolderTitle(const QString& baseName) {
    QString title = baseName;
    for (QChar& character : title) {
        if (character.category() == QChar::Other_Control) character = QLatin1Char(' ');
    }
    return cutToFolderTitle(title);
}

/// Names Windows keeps for its devices: on NTFS (and to Windows on any disk) "CON" or "aux.live"
/// is no folder of the musician's.
bool isDeviceName(const QString& stem) {
    static const QRegularExpression device(QStringLiteral("^(CON|PRN|AUX|NUL|COM[0-9\u00B9\u00B2\u00B3]|LPT[0-9\u00B9\u00B2\u00B3])$"),
                                           QRegularExpression::CaseInsensitiveOption);
    return device.match(stem).hasMatch();
}

}  // namespace

QString stemFolderTitle(const QString& baseName) {
    // A control character (a newline in a title) would make a name that lists, copies and
    // reads badly everywhere: each becomes a space. The characters FAT, exFAT and NTFS refuse
    // in a name become "_", so a data folder on a memory stick or a Windows disk takes a split.
    QString title = baseName;
    for (QChar& character : title) {
        if (character.category() == QChar::Other_Control) {
            character = QLatin1Char(' ');
        } else if (QStringView(u"<>:\"/\\|?*").contains(character)) {
            character = QLatin1Char('_');
        }
    }
    // A device's name, alone or before the first dot (trailing spaces count as none), takes a
    // "_" after it. Trailing dots and spaces need nothing: the folder's name ends in its digits.
    const qsizetype dot = title.indexOf(QLatin1Char('.'));
    QString stem = title.left(dot < 0 ? title.size() : dot);
    while (stem.endsWith(QLatin1Char(' '))) stem.chop(1);
    if (isDeviceName(stem)) title.insert(stem.size(), QLatin1Char('_'));
    return cutToFolderTitle(title);
}

QStringList stemFolderTitles(const QString& baseName) {
    QStringList titles{stemFolderTitle(baseName)};
    const QString earlier = earlierStemFolderTitle(baseName);
    if (earlier != titles.front()) titles << earlier;
    return titles;
}

QString stemOutputFolderName(const QString& songFilePath) {
    const QString base = stemFolderTitle(QFileInfo(songFilePath).completeBaseName());
    const qint64 seconds = QDateTime::currentSecsSinceEpoch();
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    return base + "-" + QString::number(seconds) + "-" + uuid.left(8).toLower();
}

const QRegularExpression& stemOutputFolderPattern() {
    static const QRegularExpression pattern(QStringLiteral("^(.+)-(\\d+)-[0-9a-f]{8}$"));
    return pattern;
}

std::filesystem::path makeStemOutputDirectory(const std::filesystem::path& songFile) {
    makeFolderOrThrow(AppPaths::dataHome());
    const QString stemsRoot = AppPaths::stemsRootDirectory();
    makeFolderOrThrow(stemsRoot);
    const QString folder = stemsRoot + "/" + stemOutputFolderName(QString::fromStdString(songFile.string()));
    makeFolderOrThrow(folder);
    return std::filesystem::path(folder.toStdString());
}

}  // namespace ostinel
