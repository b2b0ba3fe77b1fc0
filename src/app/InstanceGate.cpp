#include "app/InstanceGate.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QSysInfo>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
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
const QString lockFileName = QStringLiteral("instance.lock");

/// The abstract address of `name`: a NUL, then the name, and nothing after it (the length counts).
socklen_t abstractAddress(const QByteArray& name, sockaddr_un* address) {
    *address = {};
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path + 1, name.constData(), static_cast<size_t>(name.size()));
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(name.size()));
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

/// Waits for `events` on `fd` until `deadline`; false when the time ran out.
bool waitFor(int fd, short events, const QDeadlineTimer& deadline) {
    for (;;) {
        pollfd entry {fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0)));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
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

/// Process id and host named in a lock file ("pid\nprogram\nhost\n").
struct Holder {
    qint64 pid = 0;
    QString host;
};

Holder holderIn(int fd) {
    char buffer[512];
    const auto read = ::pread(fd, buffer, sizeof buffer, 0);
    const QList<QByteArray> lines = QByteArray(buffer, read > 0 ? static_cast<qsizetype>(read) : 0).split('\n');
    Holder holder;
    holder.pid = lines.value(0).toLongLong();
    holder.host = QString::fromUtf8(lines.value(2)).trimmed();
    return holder;
}

}  // namespace

InstanceGate::InstanceGate(QString dataFolder, QObject* parent) : QObject(parent), dataFolder_(std::move(dataFolder)) {}

InstanceGate::~InstanceGate() {
    // The lock goes before the name: a start that finds the name free then finds the lock free.
    if (lockFd_ >= 0) ::close(lockFd_);
    if (notifier_) notifier_->setEnabled(false);
    if (listenFd_ >= 0) ::close(listenFd_);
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

InstanceGate::Outcome InstanceGate::claim(const QStringList& files, int answerMilliseconds) {
    QDir().mkpath(dataFolder_);  // may fail (a read-only disk): the name needs no folder
    name_ = rendezvousName(dataFolder_);

    QByteArray payload;
    for (const QString& file : files) payload += file.toUtf8() + '\0';
    if (payload.size() > largestMessage) payload.truncate(payload.lastIndexOf('\0', largestMessage - 1) + 1);
    const QByteArray message = requestWord + QByteArray::number(payload.size()) + '\n' + payload;

    const QDeadlineTimer deadline(answerMilliseconds);
    const QString notAnswering = QStringLiteral("Wait for it or end it, then start Ostinel again.");
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        bool bound = false;
        if (fd >= 0) {
            sockaddr_un address {};
            const socklen_t length = abstractAddress(name_, &address);
            // bind() is the claim: of any number of starts, exactly one gets the name.
            bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
            if (!(bound ? ::listen(fd, SOMAXCONN) == 0 : errno == EADDRINUSE)) {
                const int error = errno;
                ::close(fd);
                fd = -1;
                errno = error;
            }
        }
        if (fd < 0) {
            // No socket to claim with (a sandbox that forbids them): later starts cannot be
            // told, but the lock file still keeps a second copy off the library.
            const QString cannotReach = QStringLiteral("A later start of Ostinel cannot reach this one (%1).")
                                            .arg(QString::fromLocal8Bit(std::strerror(errno)));
            if (lockFile() != FileLock::HeldElsewhere) {
                problem_ = cannotReach;
                return Outcome::Running;
            }
        } else if (bound) {
            listenFd_ = fd;
            if (lockFile() != FileLock::HeldElsewhere) {
                notifier_ = new QSocketNotifier(listenFd_, QSocketNotifier::Read, this);
                connect(notifier_, &QSocketNotifier::activated, this, &InstanceGate::accept);
                problem_.clear();
                return Outcome::Running;
            }
            // A copy elsewhere holds the library's lock; or the copy that had the name is
            // dying and its lock goes a moment after: the name is let go and asked again.
            ::close(listenFd_);
            listenFd_ = -1;
        } else {
            ::close(fd);
            switch (ask(message, deadline)) {
            case Asked::Answered:
                problem_.clear();
                return Outcome::HandedOver;
            case Asked::Stranger:
                return Outcome::Refused;
            case Asked::Silent:
                problem_ = QStringLiteral("Ostinel is already running with this library (process %1) but does not "
                                          "answer. ")
                               .arg(peerPid_) +
                           notAnswering;
                return Outcome::Refused;
            case Asked::Gone:
                problem_ = QStringLiteral("Ostinel is already running with this library but does not answer. ") +
                           notAnswering;
                break;
            }
        }
        if (deadline.hasExpired()) return Outcome::Refused;
        QThread::msleep(retryMilliseconds);
    }
}

InstanceGate::FileLock InstanceGate::lockFile() {
    const QByteArray path = QFile::encodeName(QDir(dataFolder_).filePath(lockFileName));
    const int writer = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    // The lock is held through a descriptor opened for reading: one open for writing would keep
    // the disk from being made read-only while the program runs. (A network disk may lock only
    // through a writable one: then that is kept.) A folder that cannot be written is read all
    // the same, since a lock someone holds there still counts.
    int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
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
                                    QSysInfo::machineHostName().toUtf8() + '\n';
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

InstanceGate::Asked InstanceGate::ask(const QByteArray& message, const QDeadlineTimer& deadline) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Asked::Gone;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer {fd};

    sockaddr_un address {};
    const socklen_t length = abstractAddress(name_, &address);
    // Refused: the holder went, or has bound and not yet listens. Busy: its queue is full.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) return Asked::Gone;

    ucred credentials {};
    if (!peerCredentials(fd, &credentials)) return Asked::Gone;
    peerPid_ = credentials.pid;
    if (credentials.uid != ::getuid()) {
        // Only a copy of this user's is told anything.
        problem_ = QStringLiteral("Ostinel cannot tell whether it is already running with this library: a program "
                                  "of another user (process %1) holds the name by which its copies find each other.")
                       .arg(credentials.pid);
        return Asked::Stranger;
    }

    qsizetype sent = 0;
    while (sent < message.size()) {
        const auto wrote = ::send(fd, message.constData() + sent, static_cast<size_t>(message.size() - sent),
                                  MSG_NOSIGNAL | MSG_DONTWAIT);
        if (wrote > 0) {
            sent += wrote;
        } else if (wrote < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!waitFor(fd, POLLOUT, deadline)) return Asked::Silent;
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
            if (!waitFor(fd, POLLIN, deadline)) return Asked::Silent;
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
