#include "app/InstanceGate.h"

#include "platform/Console.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QSysInfo>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <optional>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace ostinel::ui {

namespace {

// "ostinel-open <payload bytes>\n", then the paths, each ended by a NUL; the answer is "ok\n".
const QByteArray requestWord = QByteArrayLiteral("ostinel-open ");
const QByteArray answer = QByteArrayLiteral("ok\n");
constexpr int longestHeader = 32;
// A peer that connects and says nothing is dropped after this long.
constexpr int peerPatienceMilliseconds = 5000;
// Between two tries when the holder of the name was just going or just coming.
constexpr int retryMilliseconds = 10;
// Quick tries of a copy taking its place again before it waits for its next look.
constexpr int mostQuickRetakes = 200;
const QString lockFileName = QStringLiteral("instance.lock");

/// The address of the socket file at `path`; 0 when the path is too long for one.
socklen_t fileAddress(const QString& path, sockaddr_un* address) {
    *address = {};
    address->sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    if (encoded.isEmpty() || static_cast<size_t>(encoded.size()) >= sizeof address->sun_path) return 0;
    std::memcpy(address->sun_path, encoded.constData(), static_cast<size_t>(encoded.size()));
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + static_cast<size_t>(encoded.size()) + 1);
}

/// True when `path` is a folder of this user's that no one else may enter, made so when it is
/// missing (and `make`) or is this user's with wider rights; anything else (another user's, a
/// link, a file) is never trusted, and `why` says what it is. While the folder was open to all,
/// another user may have put a lock or a socket of theirs in it: once no one else can enter,
/// such entries are removed (the folder is ours to clear), and a folder where one cannot be is
/// not used.
bool ownFolder(const QString& path, bool make, QString* why) {
    const QByteArray encoded = QFile::encodeName(path);
    if (make && ::mkdir(encoded.constData(), 0700) != 0 && errno != EEXIST) {
        *why = QStringLiteral("%1 cannot be made: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    struct stat info {};
    if (::lstat(encoded.constData(), &info) != 0) {
        *why = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) {
        *why = QStringLiteral("%1 is not a folder of this user's").arg(path);
        return false;
    }
    if ((info.st_mode & 077) != 0 && (::chmod(encoded.constData(), 0700) != 0 || ::lstat(encoded.constData(), &info) != 0 ||
                                      (info.st_mode & 077) != 0)) {
        *why = QStringLiteral("%1 is open to other users").arg(path);
        return false;
    }
    const int folder = ::open(encoded.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
        *why = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    DIR* entries = ::fdopendir(folder);
    if (!entries) {
        ::close(folder);
        *why = QStringLiteral("%1 cannot be read").arg(path);
        return false;
    }
    bool clean = true;
    while (const dirent* entry = ::readdir(entries)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        struct stat item {};
        if (::fstatat(folder, entry->d_name, &item, AT_SYMLINK_NOFOLLOW) != 0 || item.st_uid == ::getuid()) continue;
        if (::unlinkat(folder, entry->d_name, S_ISDIR(item.st_mode) ? AT_REMOVEDIR : 0) != 0) clean = false;
    }
    ::closedir(entries);
    if (!clean) *why = QStringLiteral("%1 holds files of another user").arg(path);
    return clean;
}

/// True when `fd` is a file of this user's that no other name leads to.
bool ownFile(int fd, mode_t type) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && (info.st_mode & S_IFMT) == type && info.st_uid == ::getuid() && info.st_nlink == 1;
}

/// True when `path` names the file open as `fd` (not a file made in its place since).
bool namesOpenFile(const QString& path, int fd) {
    struct stat opened {};
    struct stat named {};
    return fd >= 0 && ::fstat(fd, &opened) == 0 && ::lstat(QFile::encodeName(path).constData(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

/// True when the claim file `path` exists and a copy holds its lock.
bool claimHeld(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    const bool held = ownFile(fd, S_IFREG) && ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

/// The user and process at the other end of a local socket.
bool peerCredentials(int fd, ucred* credentials) {
    socklen_t size = sizeof *credentials;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, credentials, &size) == 0 && size == sizeof *credentials;
}

bool peerIsThisUser(int fd) {
    ucred credentials {};
    return peerCredentials(fd, &credentials) && credentials.uid == ::getuid();
}

/// True when the other end has closed its side: a later start that gave up waiting told its
/// user that nothing was taken, so what it sent is not acted on when this copy wakes up.
bool peerHasLeft(const QLocalSocket& socket) {
    char byte = 0;
    const auto read = ::recv(static_cast<int>(socket.socketDescriptor()), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return read == 0;
}

/// The folder as every start names it: links resolved as far as the folder exists, the rest
/// (a folder that could not be made) as written.
QString folderIdentity(const QString& dataFolder) {
    QString existing = QDir::cleanPath(QFileInfo(dataFolder).absoluteFilePath());
    QString rest;
    while (!QFileInfo::exists(existing) && existing != QDir::rootPath()) {
        const QFileInfo info(existing);
        rest = QLatin1Char('/') + info.fileName() + rest;
        existing = info.absolutePath();
    }
    const QString canonical = QFileInfo(existing).canonicalFilePath();
    return QDir::cleanPath((canonical.isEmpty() ? existing : canonical) + rest);
}

/// Process id and host named in a lock file ("pid\nprogram\nhost\n"), and the socket file on
/// which that copy listens (a fourth line, absent when it listens on none).
struct Holder {
    qint64 pid = 0;
    QString host;
    QString socket;
};

Holder holderIn(int fd) {
    char buffer[512];
    const auto read = ::pread(fd, buffer, sizeof buffer, 0);
    const QList<QByteArray> lines = QByteArray(buffer, read > 0 ? static_cast<qsizetype>(read) : 0).split('\n');
    Holder holder;
    holder.pid = lines.value(0).toLongLong();
    holder.host = QString::fromUtf8(lines.value(2)).trimmed();
    holder.socket = QFile::decodeName(lines.value(3));
    return holder;
}

}  // namespace

InstanceGate::InstanceGate(QString dataFolder, QObject* parent) : QObject(parent), dataFolder_(std::move(dataFolder)) {}

InstanceGate::~InstanceGate() {
    // The data folder's lock goes before the claim: a start that gets the claim then finds the
    // lock free. The socket file is removed while the claim is still held: it is this copy's.
    if (lockFd_ >= 0) ::close(lockFd_);
    if (notifier_) notifier_->setEnabled(false);
    // Each file is removed only while its name still leads to this copy's own: after a cleaner
    // took the folder, the same names may be a later start's.
    if (listenFd_ >= 0) {
        if (socketInPlace()) ::unlink(QFile::encodeName(socketPath_).constData());
        ::close(listenFd_);
    }
    if (claimFd_ >= 0) {
        // Nothing of this library stays in the folder after a clean end (a kill leaves an empty
        // file, reused by the next start).
        if (claimInPlace()) ::unlink(QFile::encodeName(claimPath_).constData());
        ::close(claimFd_);
    }
}

QStringList InstanceGate::claimPlaces(const QString& dataFolder) {
    QStringList places;
    // Fixed, not $TMPDIR: every start of this user finds the same one, whatever its environment.
    places << QStringLiteral("/tmp/ostinel-%1").arg(::getuid());
    // Then the home folder as the environment gives it, the runtime folder (which a launcher may
    // set per start) and last the data folder itself, beside its lock: a start looks in every
    // one of them for a copy that holds its claim, so where the first copy found room does not
    // matter to the next.
    const QByteArray home = qgetenv("HOME");
    if (home.startsWith('/')) places << QDir::cleanPath(QFile::decodeName(home) + QStringLiteral("/.cache/ostinel-run"));
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (runtime.startsWith('/')) places << QDir::cleanPath(QFile::decodeName(runtime) + QStringLiteral("/ostinel"));
    places << QDir::cleanPath(QFileInfo(dataFolder).absoluteFilePath() + QLatin1Char('/') + dataFolderPlace);
    places.removeDuplicates();
    return places;
}

QString InstanceGate::privateFolder(const QString& dataFolder, QString* why) {
    QString reasons;
    const QString name = QString::fromLatin1(rendezvousName(dataFolder));
    for (const QString& candidate : claimPlaces(dataFolder)) {
        QString problem;
        if (candidate.endsWith(QStringLiteral("/.cache/ostinel-run"))) QDir().mkpath(QFileInfo(candidate).absolutePath());
        sockaddr_un address {};
        if (fileAddress(candidate + QLatin1Char('/') + name + QStringLiteral(".socket"), &address) == 0) {
            problem = QStringLiteral("%1 is too long a path for a socket").arg(candidate);
        } else if (ownFolder(candidate, true, &problem)) {
            return candidate;
        }
        reasons += (reasons.isEmpty() ? QString() : QStringLiteral("; ")) + problem;
    }
    if (why) *why = reasons;
    return {};
}

QString InstanceGate::rendezvousPath(const QString& dataFolder) {
    const QString name = QString::fromLatin1(rendezvousName(dataFolder));
    QString unused;
    for (const QString& place : claimPlaces(dataFolder)) {
        if (ownFolder(place, false, &unused) && claimHeld(place + QLatin1Char('/') + name + QStringLiteral(".lock")))
            return place + QLatin1Char('/') + name + QStringLiteral(".socket");
    }
    const QString folder = privateFolder(dataFolder);
    return folder.isEmpty() ? QString() : folder + QLatin1Char('/') + name + QStringLiteral(".socket");
}

QByteArray InstanceGate::rendezvousName(const QString& dataFolder) {
    const QByteArray key = QByteArray::number(static_cast<qulonglong>(::getuid())) + '\n' +
                           folderIdentity(dataFolder).toUtf8();
    return QByteArrayLiteral("ostinel-") + QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(32);
}

QStringList InstanceGate::filesFromArguments(const QStringList& arguments, const QString& workingFolder) {
    QStringList files;
    for (const QString& argument : arguments) {
        if (argument.isEmpty() || argument.startsWith(u'-')) continue;
        QString path = argument;
        if (argument.startsWith(QLatin1String("file:"))) {
            const QUrl url(argument);
            if (!url.isLocalFile()) continue;
            path = url.toLocalFile();
        } else if (argument.contains(QLatin1String("://"))) {
            continue;  // not a local file
        }
        files << QDir::cleanPath(QDir(workingFolder).absoluteFilePath(path));
    }
    return files;
}

InstanceGate::Outcome InstanceGate::claim(const QStringList& files, int answerMilliseconds, StillWaiting stillWaiting) {
    QDir().mkpath(dataFolder_);  // may fail (a read-only disk): the claim needs no folder
    name_ = rendezvousName(dataFolder_);
    stillWaiting_ = std::move(stillWaiting);
    waitNotice_ = QDeadlineTimer(waitNoticeMilliseconds);
    stoppedWaiting_ = false;
    const QStringList places = claimPlaces(dataFolder_);
    const auto fileIn = [this](const QString& folder, const char* suffix) {
        return folder + QLatin1Char('/') + QString::fromLatin1(name_) + QString::fromLatin1(suffix);
    };

    // The files go over in messages of at most `mostFiles` paths and `largestMessage` bytes, one
    // after another: none is left behind however many the start was given. A start with no
    // files still sends one (empty) message, which brings the running copy forward.
    std::vector<QByteArray> messages;
    std::vector<qsizetype> firstFileOf;
    {
        QByteArray payload;
        int inPayload = 0;
        const auto send = [&](qsizetype next) {
            messages.push_back(requestWord + QByteArray::number(payload.size()) + '\n' + payload);
            firstFileOf.push_back(next - inPayload);
            payload.clear();
            inPayload = 0;
        };
        for (qsizetype i = 0; i < files.size(); ++i) {
            const QByteArray path = files[i].toUtf8() + '\0';
            if (path.size() > largestMessage) continue;  // no file has such a name
            if (inPayload == mostFiles || payload.size() + path.size() > largestMessage) send(i);
            payload += path;
            ++inPayload;
        }
        if (inPayload > 0 || messages.empty()) send(files.size());
    }
    std::size_t nextMessage = 0;

    // A refusal says what became of the files this start was given: those handed over before it
    // are with the running copy, the others are named (the first ten) and counted.
    const auto refused = [this, &files, &firstFileOf, &nextMessage] {
        const qsizetype handed = nextMessage < firstFileOf.size() ? firstFileOf[nextMessage] : files.size();
        const QStringList left = files.mid(handed);
        if (!left.isEmpty()) {
            if (handed > 0)
                problem_ += QStringLiteral(" The first %1 of its %2 files were handed over to it.").arg(handed).arg(files.size());
            QStringList names;
            for (const QString& file : left.mid(0, 10)) names << QStringLiteral("\u201C%1\u201D").arg(QFileInfo(file).fileName());
            if (left.size() > 10) names << QStringLiteral("%1 more").arg(left.size() - 10);
            problem_ += (left.size() == 1 ? QStringLiteral(" This file was not opened: ") : QStringLiteral(" These files were not opened: ")) +
                        names.join(QStringLiteral(", ")) + QLatin1Char('.');
        }
        return Outcome::Refused;
    };
    const QDeadlineTimer deadline(answerMilliseconds);
    const QString notAnswering = QStringLiteral("Wait for it or end it, then start Ostinel again.");
    // Asks the copy listening on `socket` for each message in turn; an outcome when that ends
    // the start, none when the copy was going or coming and the claim is tried again.
    const auto handOver = [&](const QString& socket, bool sayGone) -> std::optional<Outcome> {
        Asked asked = Asked::Answered;
        while (nextMessage < messages.size() && (asked = ask(socket, messages[nextMessage], deadline)) == Asked::Answered)
            ++nextMessage;
        switch (asked) {
        case Asked::Answered:
            problem_.clear();
            return Outcome::HandedOver;
        case Asked::Stopped:
        case Asked::Silent:
            problem_ = QStringLiteral("Ostinel is already running with this library (process %1) but %2 ")
                           .arg(peerPid_)
                           .arg(asked == Asked::Stopped ? QStringLiteral("did not answer, and you stopped waiting for it.")
                                                        : QStringLiteral("does not answer.")) +
                       notAnswering;
            return refused();
        case Asked::Gone:
            // Between taking the claim and listening, or on its way out.
            if (sayGone)
                problem_ = QStringLiteral("Ostinel is already running with this library but does not answer. ") + notAnswering;
            break;
        }
        return std::nullopt;
    };
    for (;;) {
        QString noFolder;
        const QString folder = privateFolder(dataFolder_, &noFolder);
        FileLock claimed = FileLock::Unusable;
        if (!folder.isEmpty()) claimed = lockClaim(fileIn(folder, ".lock"));
        // The copy that runs holds its claim where it found room when it started, which need
        // not be where this start does (another user had this user's folder in /tmp then, or
        // it was given another runtime folder): every place is looked in.
        QString running;
        if (claimed == FileLock::HeldElsewhere) {
            running = fileIn(folder, ".socket");
        } else {
            for (const QString& place : places) {
                QString unused;
                if (place != folder && ownFolder(place, false, &unused) && claimHeld(fileIn(place, ".lock"))) {
                    running = fileIn(place, ".socket");
                    break;
                }
            }
        }
        if (!running.isEmpty()) {
            releaseClaim();
            if (const std::optional<Outcome> outcome = handOver(running, true)) return *outcome;
        } else {
            socketPath_ = claimed == FileLock::Held ? fileIn(folder, ".socket") : QString();
            const FileLock library = lockFile();
            if (library != FileLock::HeldElsewhere) {
                if (claimed == FileLock::Held) {
                    if (!listenOn(socketPath_)) {
                        problem_ = QStringLiteral("Later starts of Ostinel cannot hand files over to this one (%1).")
                                       .arg(QString::fromLocal8Bit(std::strerror(errno)));
                    } else {
                        problem_.clear();
                    }
                } else {
                    // No folder of this user's to claim in: the data folder's lock alone keeps a
                    // second copy off the library, and later starts cannot be told.
                    problem_ = QStringLiteral("Later starts of Ostinel cannot hand files over to this one (%1).")
                                   .arg(noFolder.isEmpty() ? QStringLiteral("its claim file cannot be used") : noFolder);
                }
                keepPlace();
                return Outcome::Running;
            }
            // A copy holds the library's lock and no claim where this start looks: it may have
            // been started with another environment, and says in the lock where it listens. Or
            // it runs elsewhere, or is just going: the claim is let go and tried again.
            releaseClaim();
            const QString recorded = recordedSocket_;
            QString unused;
            if (!recorded.isEmpty() && ownFolder(QFileInfo(recorded).absolutePath(), false, &unused)) {
                const QString said = problem_;
                if (const std::optional<Outcome> outcome = handOver(recorded, false)) return *outcome;
                problem_ = said;
            }
        }
        if (deadline.hasExpired()) return refused();
        if (!keepWaiting()) {
            problem_ = QStringLiteral("You stopped waiting for the copy of Ostinel that holds this library. ") + notAnswering;
            return refused();
        }
        QThread::msleep(retryMilliseconds);
    }
}

void InstanceGate::releaseClaim() {
    if (claimFd_ < 0) return;
    // Removed while still held, as at the end: a start that opened it before finds the file it
    // locked is no longer the one named and opens it anew.
    if (claimInPlace()) ::unlink(QFile::encodeName(claimPath_).constData());
    ::close(claimFd_);
    claimFd_ = -1;
}

bool InstanceGate::keepWaiting() {
    if (stoppedWaiting_) return false;
    if (!stillWaiting_ || !waitNotice_.hasExpired()) return true;
    stoppedWaiting_ = !stillWaiting_();
    return !stoppedWaiting_;
}

InstanceGate::FileLock InstanceGate::lockClaim(const QString& path) {
    const QByteArray encoded = QFile::encodeName(path);
    // A copy that ends removes its claim file while it still holds it: a start that opened the
    // file before and gets its lock afterwards holds a file no one finds, and opens it anew.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = ::open(encoded.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (fd < 0) return FileLock::Unusable;
        if (!ownFile(fd, S_IFREG)) {
            // Not this user's alone (the folder is checked, so only a race could bring one):
            // never locked, and gone for the next try.
            ::close(fd);
            ::unlink(encoded.constData());
            continue;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const bool held = errno == EWOULDBLOCK;
            ::close(fd);
            return held ? FileLock::HeldElsewhere : FileLock::Unusable;
        }
        struct stat opened {};
        struct stat named {};
        if (::fstat(fd, &opened) == 0 && ::lstat(encoded.constData(), &named) == 0 && opened.st_dev == named.st_dev &&
            opened.st_ino == named.st_ino) {
            claimFd_ = fd;
            claimPath_ = path;
            return FileLock::Held;
        }
        ::close(fd);
    }
    return FileLock::Unusable;
}

bool InstanceGate::listenOn(const QString& path) {
    sockaddr_un address {};
    const socklen_t length = fileAddress(path, &address);
    if (length == 0) {
        errno = ENAMETOOLONG;
        return false;
    }
    // What a copy that died left: the claim is this copy's now, and so is its folder.
    ::unlink(address.sun_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return false;
    }
    struct stat bound {};
    if (::lstat(address.sun_path, &bound) == 0) {
        socketDevice_ = static_cast<quint64>(bound.st_dev);
        socketInode_ = static_cast<quint64>(bound.st_ino);
    }
    listenFd_ = fd;
    notifier_ = new QSocketNotifier(listenFd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &InstanceGate::accept);
    return true;
}

bool InstanceGate::waitFor(int fd, short events, const QDeadlineTimer& deadline) {
    for (;;) {
        // In short steps, so the one who waits hears of it and can stop it.
        const qint64 step = std::min<qint64>(std::max<qint64>(deadline.remainingTime(), 0), 50);
        pollfd entry {fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(step));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
        if (deadline.hasExpired() || !keepWaiting()) return false;
    }
}

InstanceGate::FileLock InstanceGate::lockFile() {
    const QByteArray path = QFile::encodeName(QDir(dataFolder_).filePath(lockFileName));
    // Mode 0600: no other user may open it, and so none can hold its lock to keep this user out.
    recordedSocket_.clear();
    int writer = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (writer >= 0) {
        struct stat info {};
        if (::fstat(writer, &info) != 0 || info.st_uid != ::getuid() || !S_ISREG(info.st_mode)) {
            ::close(writer);  // another user's file (in a data folder open to others): not used
            writer = -1;
        } else if ((info.st_mode & 077) != 0) {
            ::fchmod(writer, info.st_mode & 0700);  // made by an older version, readable by all
        }
    }
    // The lock is held through a descriptor opened for reading: one open for writing would keep
    // the disk from being made read-only while the program runs. (A network disk may lock only
    // through a writable one: then that is kept.) A folder that cannot be written is read all
    // the same, since a lock someone holds there still counts.
    int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd >= 0 && !ownFile(fd, S_IFREG)) {
        // Another user's lock never keeps this user out.
        ::close(fd);
        fd = -1;
    }
    bool locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    bool held = !locked && fd >= 0 && errno == EWOULDBLOCK;
    if (!locked && !held && writer >= 0) {
        if (fd >= 0) ::close(fd);
        fd = ::dup(writer);
        locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        held = !locked && fd >= 0 && errno == EWOULDBLOCK;
    }
    if (held) {
        const Holder holder = holderIn(fd);
        if (holder.host.isEmpty() || holder.host == QSysInfo::machineHostName()) recordedSocket_ = holder.socket;
        const QString where = holder.host.isEmpty() || holder.host == QSysInfo::machineHostName()
                                  ? QString()
                                  : QStringLiteral(" on “%1”").arg(holder.host);
        problem_ = QStringLiteral("Ostinel is already running with this library (process %1%2) and cannot be "
                                  "reached from here. End it, then start Ostinel again.")
                       .arg(holder.pid)
                       .arg(where);
    }
    if (locked && writer >= 0) {
        // Who holds it, for the message of a start elsewhere; the lock itself is what counts.
        const QByteArray contents = QByteArray::number(static_cast<qlonglong>(::getpid())) + "\nostinel\n" +
                                    QSysInfo::machineHostName().toUtf8() + '\n' + QFile::encodeName(socketPath_) + '\n';
        if (::ftruncate(writer, 0) != 0 ||
            ::pwrite(writer, contents.constData(), static_cast<size_t>(contents.size()), 0) < 0) {
            // The lock is held all the same.
        }
    }
    if (writer >= 0) ::close(writer);
    if (locked && writer >= 0) {
        lockFd_ = fd;
        return FileLock::Held;
    }
    // Nobody holds it, and it cannot be held here (a folder that cannot be written).
    if (fd >= 0) ::close(fd);
    return held ? FileLock::HeldElsewhere : FileLock::Unusable;
}

bool InstanceGate::socketInPlace() const {
    struct stat named {};
    return listenFd_ >= 0 && ::lstat(QFile::encodeName(socketPath_).constData(), &named) == 0 && S_ISSOCK(named.st_mode) &&
           static_cast<quint64>(named.st_dev) == socketDevice_ && static_cast<quint64>(named.st_ino) == socketInode_;
}

bool InstanceGate::claimInPlace() const { return namesOpenFile(claimPath_, claimFd_); }

bool InstanceGate::lockInPlace() const { return namesOpenFile(QDir(dataFolder_).filePath(lockFileName), lockFd_); }

void InstanceGate::recordHolder() {
    if (lockFd_ < 0) return;
    const QByteArray path = QFile::encodeName(QDir(dataFolder_).filePath(lockFileName));
    const int writer = ::open(path.constData(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (writer < 0) return;
    if (namesOpenFile(QDir(dataFolder_).filePath(lockFileName), lockFd_) && ownFile(writer, S_IFREG)) {
        const QByteArray contents = QByteArray::number(static_cast<qlonglong>(::getpid())) + "\nostinel\n" +
                                    QSysInfo::machineHostName().toUtf8() + '\n' + QFile::encodeName(socketPath_) + '\n';
        if (::ftruncate(writer, 0) != 0 ||
            ::pwrite(writer, contents.constData(), static_cast<size_t>(contents.size()), 0) < 0) {
            // The lock is held all the same; a start then waits for the claim.
        }
    }
    ::close(writer);
}

void InstanceGate::keepPlace() {
    if (placeCheck_) return;
    watcher_ = new QFileSystemWatcher(this);
    if (claimFd_ >= 0) watcher_->addPath(QFileInfo(claimPath_).absolutePath());
    connect(watcher_, &QFileSystemWatcher::directoryChanged, this, &InstanceGate::checkPlace);
    placeCheck_ = new QTimer(this);
    placeCheck_->setInterval(placeCheckMilliseconds);
    connect(placeCheck_, &QTimer::timeout, this, &InstanceGate::checkPlace);
    placeCheck_->start();
    // A start holds the claim for a moment while it looks for this copy: tried again soon.
    retake_ = new QTimer(this);
    retake_->setSingleShot(true);
    retake_->setInterval(retryMilliseconds);
    connect(retake_, &QTimer::timeout, this, &InstanceGate::checkPlace);
}

void InstanceGate::checkPlace() {
    // The data folder's lock file was removed: a new one is locked, or a later start would take
    // the library beside this copy.
    if (lockFd_ >= 0 && !lockInPlace()) {
        const int previous = lockFd_;
        const QString said = problem_;
        lockFd_ = -1;
        if (lockFile() == FileLock::Held) {
            ::close(previous);
        } else {
            lockFd_ = previous;  // the next look tries again
        }
        problem_ = said;
    }
    if (claimFd_ < 0) {
        // It found no place when it started (later starts were told they cannot reach it): one
        // is taken as soon as there is room, as when another user's folder in /tmp is swept away.
        takeFirstPlace();
        return;
    }

    const QString folderBefore = QFileInfo(claimPath_).absolutePath();
    if (claimInPlace()) {
        quickRetakes_ = 0;
    } else {
        // Its folder or its file went: the place is taken again as a start takes it, wherever
        // this user has a folder of their own now.
        const QString folder = privateFolder(dataFolder_);
        if (folder.isEmpty()) return;  // the next look tries again
        const int previous = claimFd_;
        const QString previousPath = claimPath_;
        claimFd_ = -1;
        const QString prefix = folder + QLatin1Char('/') + QString::fromLatin1(name_);
        const FileLock claimed = lockClaim(prefix + QStringLiteral(".lock"));
        if (claimed != FileLock::Held) {
            claimFd_ = previous;
            claimPath_ = previousPath;
            // A start holds it for the moment it looks for this copy: tried again soon, for a
            // while; then at the next look (it may be a copy that runs, with no data folder lock
            // to keep it off).
            if (claimed == FileLock::HeldElsewhere && ++quickRetakes_ < mostQuickRetakes) retake_->start();
            return;
        }
        quickRetakes_ = 0;
        ::close(previous);  // its file is gone, or is another's now: never removed here
        socketPath_ = prefix + QStringLiteral(".socket");
    }
    if (!socketInPlace()) {
        // Whoever was already waiting on the old socket is served first; then only the new one
        // is listened on.
        if (listenFd_ >= 0) accept();
        const int previous = listenFd_;
        QSocketNotifier* previousNotifier = notifier_;
        listenFd_ = -1;
        notifier_ = nullptr;
        if (!listenOn(socketPath_)) {
            listenFd_ = previous;  // the next look tries again
            notifier_ = previousNotifier;
            return;
        }
        if (previousNotifier) {
            previousNotifier->setEnabled(false);
            previousNotifier->deleteLater();
        }
        if (previous >= 0) ::close(previous);
        recordHolder();
        consoleLine(QStringLiteral("Took the place of this library's copy of Ostinel again: ") + socketPath_);
        if (previous < 0) {
            problem_.clear();
            emit reachable();  // it could not listen when it started, and said so
        }
    }
    const QString folder = QFileInfo(claimPath_).absolutePath();
    if (folder != folderBefore) watcher_->removePath(folderBefore);
    if (!watcher_->directories().contains(folder)) watcher_->addPath(folder);
}

void InstanceGate::takeFirstPlace() {
    const QString folder = privateFolder(dataFolder_);
    if (folder.isEmpty()) return;  // still no room: the next look tries again
    const QString prefix = folder + QLatin1Char('/') + QString::fromLatin1(name_);
    const FileLock claimed = lockClaim(prefix + QStringLiteral(".lock"));
    if (claimed != FileLock::Held) {
        // A start waiting for this copy holds it for a moment at a time: tried again soon.
        if (claimed == FileLock::HeldElsewhere && ++quickRetakes_ < mostQuickRetakes) retake_->start();
        return;
    }
    quickRetakes_ = 0;
    socketPath_ = prefix + QStringLiteral(".socket");
    if (!listenOn(socketPath_)) {
        releaseClaim();  // a claim no one listens beside would only keep starts waiting
        return;
    }
    recordHolder();
    watcher_->addPath(folder);
    problem_.clear();
    consoleLine(QStringLiteral("Later starts of Ostinel reach this copy now: ") + socketPath_);
    emit reachable();
}

InstanceGate::Asked InstanceGate::ask(const QString& socketPath, const QByteArray& message, const QDeadlineTimer& deadline) {
    // Only a socket file of this user's is connected to: another user's (left in a folder that
    // was open to all) would receive the files.
    struct stat named {};
    if (::lstat(QFile::encodeName(socketPath).constData(), &named) != 0 || !S_ISSOCK(named.st_mode) ||
        named.st_uid != ::getuid()) {
        return Asked::Gone;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Asked::Gone;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer {fd};

    sockaddr_un address {};
    const socklen_t length = fileAddress(socketPath, &address);
    // Missing or refused: the holder went, or has its claim and not yet listens. Busy: its
    // queue is full.
    if (length == 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) return Asked::Gone;

    ucred credentials {};
    if (!peerCredentials(fd, &credentials)) return Asked::Gone;
    // Only a copy of this user's is told anything, whoever made the file.
    if (credentials.uid != ::getuid()) return Asked::Gone;
    peerPid_ = credentials.pid;

    qsizetype sent = 0;
    while (sent < message.size()) {
        const auto wrote = ::send(fd, message.constData() + sent, static_cast<size_t>(message.size() - sent),
                                  MSG_NOSIGNAL | MSG_DONTWAIT);
        if (wrote > 0) {
            sent += wrote;
        } else if (wrote < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!waitFor(fd, POLLOUT, deadline)) return stoppedWaiting_ ? Asked::Stopped : Asked::Silent;
        } else {
            return Asked::Gone;  // it closed: a copy on its way out
        }
    }
    QByteArray reply;
    while (!reply.contains('\n')) {
        char buffer[16];
        const auto read = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (read > 0) {
            reply.append(buffer, read);
            if (reply.size() > answer.size()) break;
        } else if (read < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!waitFor(fd, POLLIN, deadline)) return stoppedWaiting_ ? Asked::Stopped : Asked::Silent;
        } else {
            // Closed without a word: a copy that ends without serving its queue; what it was
            // sent was not taken, and the name is free again in a moment.
            return Asked::Gone;
        }
    }
    return reply == answer ? Asked::Answered : Asked::Silent;
}

void InstanceGate::accept() {
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // none left
        }
        if (!peerIsThisUser(fd)) {
            ::close(fd);
            continue;
        }
        auto* socket = new QLocalSocket(this);
        if (!socket->setSocketDescriptor(fd)) {
            ::close(fd);
            delete socket;
            continue;
        }
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QObject::destroyed, this, [this, socket] { pending_.remove(socket); });
        pending_.insert(socket, {});
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
        QTimer::singleShot(peerPatienceMilliseconds, socket, [socket] { socket->abort(); });
        readFrom(socket);
    }
}

void InstanceGate::readFrom(QLocalSocket* socket) {
    auto found = pending_.find(socket);
    if (found == pending_.end()) return;
    QByteArray& buffer = found.value();
    buffer += socket->read(largestMessage + longestHeader + 1 - buffer.size());
    const qsizetype end = buffer.indexOf('\n');
    if (end < 0) {
        if (buffer.size() > longestHeader) socket->abort();
        return;
    }
    bool ok = false;
    const qlonglong size = end < longestHeader && buffer.startsWith(requestWord)
                               ? buffer.mid(requestWord.size(), end - requestWord.size()).toLongLong(&ok)
                               : -1;
    if (!ok || size < 0 || size > largestMessage || buffer.size() > end + 1 + size) {
        socket->abort();
        return;
    }
    if (buffer.size() < end + 1 + size) return;  // more to come

    const QByteArray payload = buffer.mid(end + 1);
    pending_.erase(found);
    if (peerHasLeft(*socket)) {
        socket->abort();
        return;
    }
    if (!payload.isEmpty() && !payload.endsWith('\0')) {
        socket->abort();
        return;
    }
    QStringList files;
    const QList<QByteArray> parts = payload.split('\0');
    for (qsizetype i = 0; i + 1 < parts.size() && files.size() < mostFiles; ++i) {
        const QString path = QString::fromUtf8(parts[i]);
        // Not a path of an existing, readable file as given (absolute, and the same text when
        // written back, so no broken UTF-8): left out.
        if (path.toUtf8() != parts[i] || !QDir::isAbsolutePath(path)) continue;
        const QFileInfo info(path);
        if (!info.isFile() || !info.isReadable()) continue;
        files << QDir::cleanPath(path);
    }
    socket->write(answer);
    socket->flush();
    socket->disconnectFromServer();
    emit startedAgain(files);
}

}  // namespace ostinel::ui
