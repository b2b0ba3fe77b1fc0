/*
 * Writes, creates and renames the program's files with POSIX calls so that a failure leaves the
 * old content in place. replaceFile writes the bytes into a uniquely named hidden temporary beside
 * the target, syncs and closes it, then renames it over the target and syncs the folder.
 * temporaryFileNameFor and isTemporaryFileName share one name form, which
 * removeStaleTemporaryFiles later uses to find temporaries left by an interrupted run.
 * moveUnreadableFileAside picks a free name with unreadableFileAsideName and renames without
 * replacing, retrying when the name is taken in between. Every failure comes back as the system's
 * error text.
 */
#include "platform/FileSaving.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostinel {

namespace {

// The byte form of the path that the local file system expects; every system call in this file
// takes paths through here.
QByteArray nativePath(const QString& path) { return QFile::encodeName(path); }

// Makes the rename itself durable; a folder that cannot be synced changes nothing we can fix.
void syncFolder(const QString& folder) {
    // Opening the folder read-only is enough to fsync it; the fsync makes the directory entry, and
    // so the rename, durable.
    const int fd = ::open(nativePath(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Writes all of `bytes` to `fd`, retrying short writes; the errno of the failure otherwise.
int writeAll(int fd, const char* data, qsizetype size) {
    // Loops because write may store fewer bytes than asked; data and size advance by what was
    // written until nothing is left.
    while (size > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(size));
        if (written < 0) {
            // A signal interrupted the call before anything was written, so the same write is
            // simply retried.
            if (errno == EINTR) continue;
            return errno;
        }
        // A write that reports zero bytes makes no progress and would repeat forever, so it counts
        // as an I/O error.
        if (written == 0) return EIO;
        data += written;
        size -= written;
    }
    return 0;
}

}  // namespace

QString systemErrorText(int errorNumber) {
    return QString::fromStdString(std::generic_category().message(errorNumber));
}

QString temporaryFileNameFor(const QString& fileName, quint32 random) {
    // The random value is written as lower-case hex padded to eight digits, e.g. "library.json"
    // with 0xab gives ".library.json.000000ab.tmp".
    return "." + fileName + "." + QString::number(random, 16).rightJustified(8, '0') + ".tmp";
}

bool isTemporaryFileName(const QString& name) {
    // The pattern accepts exactly what temporaryFileNameFor produces: a leading dot, a non-empty
    // name, eight lower-case hex digits and ".tmp".
    static const QRegularExpression form(QStringLiteral("^\\..+\\.[0-9a-f]{8}\\.tmp$"));
    return form.match(name).hasMatch();
}

std::optional<QString> makeFolder(const QString& path) {
    std::error_code error;
    // create_directories does nothing when the folder already exists, so an existing folder is not
    // an error.
    std::filesystem::create_directories(std::filesystem::path(nativePath(path).toStdString()), error);
    if (error) return systemErrorText(error.value());
    // The extra check catches a path that holds something other than a folder when no error code
    // was set.
    if (!QFileInfo(path).isDir()) return systemErrorText(ENOTDIR);
    return std::nullopt;
}

std::optional<QString> replaceFile(const QString& path, QByteArrayView bytes) {
    const QFileInfo target(path);
    const QString folder = target.absolutePath();

    mode_t mode = 0644;
    struct stat existing {};
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits of a file being
    // replaced and drops its type bits.
    if (::stat(nativePath(path).constData(), &existing) == 0) mode = existing.st_mode & 07777;

    QString temporary;
    int fd = -1;
    // O_EXCL makes open fail with EEXIST instead of opening a file that already has the chosen
    // name; up to sixteen random names are tried.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = folder + "/" + temporaryFileNameFor(target.fileName(), QRandomGenerator::system()->generate());
        fd = ::open(nativePath(temporary).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        // Any error other than a taken name, such as a missing folder or no permission, stops at
        // once.
        if (fd < 0 && errno != EEXIST) return systemErrorText(errno);
    }
    // All sixteen random names were taken.
    if (fd < 0) return systemErrorText(EEXIST);
    const QByteArray temporaryNative = nativePath(temporary);

    // The umask may have narrowed the mode given to open.
    ::fchmod(fd, mode);
    // Each step runs only when the steps before it succeeded, so a failed write is never synced
    // and a failed sync is never renamed.
    int failure = writeAll(fd, bytes.data(), bytes.size());
    if (failure == 0 && ::fsync(fd) != 0) failure = errno;
    // close runs in every case so the descriptor is released; its error is kept only when nothing
    // failed earlier.
    if (::close(fd) != 0 && failure == 0) failure = errno;
    // The rename is atomic within one file system, so readers see either the old target or the
    // complete new one.
    if (failure == 0 && ::rename(temporaryNative.constData(), nativePath(path).constData()) != 0) failure = errno;
    // On any failure the temporary is unlinked and the target, never touched, keeps its old
    // content.
    if (failure != 0) {
        ::unlink(temporaryNative.constData());
        return systemErrorText(failure);
    }
    // Only reached after a successful rename.
    syncFolder(folder);
    return std::nullopt;
}

QStringList removeStaleTemporaryFiles(const QString& folder, const QStringList& formerNames) {
    QStringList removed;
    const QDir directory(folder);
    // QDir::Hidden is needed because temporary names begin with a dot.
    const QStringList entries = directory.entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : entries) {
        // Names of the current temporary form qualify first; the loop over former names runs only
        // for names that did not.
        bool ours = isTemporaryFileName(name);
        for (const QString& former : formerNames) {
            if (ours) break;
            static const QRegularExpression suffix(QStringLiteral("^[A-Za-z0-9]{6}$"));
            // For former "library.json", "library.json.a1B2c3" qualifies: 12 + 7 = 19 characters,
            // the dot after the name, then six letters or digits.
            ours = name.size() == former.size() + 7 && name.startsWith(former + ".") &&
                   suffix.match(name.mid(former.size() + 1)).hasMatch();
        }
        if (!ours) continue;
        const QString path = directory.filePath(name);
        // Only plain files: a link or folder of that name is not something we made.
        if (QFileInfo(path).isSymLink() || !QFileInfo(path).isFile()) continue;
        // A removal that fails is skipped, and only paths actually removed are reported.
        if (QFile::remove(path)) removed.push_back(path);
    }
    return removed;
}

QString unreadableFileAsideName(const QString& folder, const QString& fileName, const QDateTime& now) {
    QString base = fileName;
    // Only a ".json" ending is cut, so another name keeps its extension before the ".unreadable-"
    // part.
    if (base.endsWith(QStringLiteral(".json"))) base.chop(5);
    const QString stamp = base + ".unreadable-" + now.toUTC().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString name = stamp + ".json";
    const QDir directory(folder);
    // exists follows links, so a dangling link reads as absent; the isSymLink test counts such a
    // name as taken too. "library.json" gives "library.unreadable-<UTC stamp>.json", then
    // "-2.json", "-3.json" and so on.
    for (int n = 2; QFileInfo::exists(directory.filePath(name)) || QFileInfo(directory.filePath(name)).isSymLink();
         ++n) {
        name = stamp + "-" + QString::number(n) + ".json";
    }
    return name;
}

MovedAside moveUnreadableFileAside(const QString& path, const QDateTime& now) {
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    // A name is recomputed on each attempt, because a file can take the chosen name between the
    // check and the rename.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const QString aside = folder + "/" + unreadableFileAsideName(folder, info.fileName(), now);
        // Never over a file that appeared meanwhile.
        if (::renameat2(AT_FDCWD, nativePath(path).constData(), AT_FDCWD, nativePath(aside).constData(),
                        RENAME_NOREPLACE) == 0) {
            syncFolder(folder);
            return {aside, {}};
        }
        // RENAME_NOREPLACE refused because the name was taken in the meantime; try a newly chosen
        // name.
        if (errno == EEXIST) continue;
        // These errors mean the no-replace form is unsupported here, so a plain rename is used
        // instead.
        if (errno == EINVAL || errno == ENOSYS) {
            // A file system without the no-replace form: the name was free a moment ago.
            if (::rename(nativePath(path).constData(), nativePath(aside).constData()) == 0) return {aside, {}};
        }
        // errno still holds the reason from the last rename that failed.
        return {{}, systemErrorText(errno)};
    }
    // Every one of the eight attempts found its name taken.
    return {{}, systemErrorText(EEXIST)};
}

}  // namespace ostinel
