#include "app/InstanceGate.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostinel::ui {

namespace {

// "ostinel-open <payload bytes>\n", then the paths, each ended by a NUL; the answer is "ok\n".
const QByteArray requestWord = QByteArrayLiteral("ostinel-open ");
const QByteArray answer = QByteArrayLiteral("ok\n");
constexpr int longestHeader = 32;
// A peer that connects and says nothing is dropped after this long.
constexpr int peerPatienceMilliseconds = 5000;
// The longest socket path the system takes (sun_path holds 108 bytes with its NUL), with room.
constexpr int longestSocketPath = 100;

/// A folder only this user can enter: an existing directory (not a link), owned by the user,
/// with no rights for group or others.
bool isPrivateFolder(const QString& path) {
    struct stat info {};
    if (path.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

/// The user's own folder in the temporary folder, made when missing; none when it is not
/// private (another user made it first, or it is a link).
QString ownTemporaryFolder() {
    const QString own = QDir::tempPath() + QStringLiteral("/ostinel-%1").arg(::getuid());
    ::mkdir(QFile::encodeName(own).constData(), 0700);
    return isPrivateFolder(own) ? own : QString();
}

/// The user's runtime folder, or the user's own folder in the temporary folder.
QString defaultRuntimeFolder() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (QDir::isAbsolutePath(runtime) && isPrivateFolder(runtime)) return QDir::cleanPath(runtime);
    return ownTemporaryFolder();
}

/// The user id at the other end of a local socket, or -1.
long long peerUser(const QLocalSocket& socket) {
    struct ucred credentials {};
    socklen_t size = sizeof credentials;
    if (::getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return -1;
    return credentials.uid;
}

/// True when the other end has closed its side: a later start that gave up waiting told its
/// user that nothing was taken, so what it sent is not acted on when this copy wakes up.
bool peerHasLeft(const QLocalSocket& socket) {
    char byte = 0;
    const auto read = ::recv(static_cast<int>(socket.socketDescriptor()), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return read == 0;
}

}  // namespace

InstanceGate::InstanceGate(QString dataFolder, QString runtimeFolder, QObject* parent)
    : QObject(parent), dataFolder_(std::move(dataFolder)), runtimeFolder_(std::move(runtimeFolder)) {
    if (runtimeFolder_.isEmpty()) runtimeFolder_ = defaultRuntimeFolder();
    connect(&server_, &QLocalServer::newConnection, this, &InstanceGate::accept);
}

InstanceGate::~InstanceGate() {
    server_.close();
    if (lock_) lock_->unlock();
}

QString InstanceGate::serverPath(const QString& dataFolder, const QString& runtimeFolder) {
    const QFileInfo info(dataFolder);
    const QString folder = info.exists() ? info.canonicalFilePath() : QDir::cleanPath(info.absoluteFilePath());
    const QByteArray key = QByteArray::number(static_cast<qulonglong>(::getuid())) + '\n' + folder.toUtf8();
    const QString name = QStringLiteral("ostinel-") +
                         QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(16)) +
                         QStringLiteral(".socket");
    const QString path = runtimeFolder.isEmpty() ? QString() : QDir(runtimeFolder).filePath(name);
    if (!path.isEmpty() && QFile::encodeName(path).size() <= longestSocketPath) return path;
    const QString own = ownTemporaryFolder();
    return own.isEmpty() ? QString() : QDir(own).filePath(name);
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
    QDir().mkpath(dataFolder_);
    lock_ = std::make_unique<QLockFile>(QDir(dataFolder_).filePath(QStringLiteral("instance.lock")));
    // Never stale by age: only a lock whose process is gone (a crash, a kill) is taken over.
    lock_->setStaleLockTime(0);
    if (lock_->tryLock(0)) {
        listen();
        return Outcome::Running;
    }
    if (lock_->error() != QLockFile::LockFailedError) {
        // A folder that cannot hold the lock (read-only, no rights) cannot hold the library's
        // files either: nothing can be written over, so the program runs and says why.
        problem_ = QStringLiteral("The lock file in “%1” could not be made, so a second copy of Ostinel would not be "
                                  "noticed.")
                       .arg(QDir::toNativeSeparators(dataFolder_));
        listen();
        return Outcome::Running;
    }
    return handOver(files, answerMilliseconds);
}

InstanceGate::Outcome InstanceGate::handOver(const QStringList& files, int answerMilliseconds) {
    qint64 pid = 0;
    QString host;
    QString application;
    lock_->getLockInfo(&pid, &host, &application);
    problem_ = QStringLiteral("Ostinel is already running with this library (process %1) but does not answer. "
                              "Wait for it or end it, then start Ostinel again.")
                   .arg(pid);

    QByteArray payload;
    for (const QString& file : files) payload += file.toUtf8() + '\0';
    if (payload.size() > largestMessage) payload.truncate(payload.lastIndexOf('\0', largestMessage - 1) + 1);
    const QByteArray message = requestWord + QByteArray::number(payload.size()) + '\n' + payload;

    const QDeadlineTimer deadline(answerMilliseconds);
    const QString path = serverPath(dataFolder_, runtimeFolder_);
    QLocalSocket socket;
    // The running copy may hold the lock and not listen yet (it is starting): ask again.
    for (;;) {
        socket.connectToServer(path);
        if (!path.isEmpty() &&
            socket.waitForConnected(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0)))) {
            break;
        }
        socket.abort();
        if (deadline.hasExpired()) return Outcome::NotAnswering;
        QThread::msleep(50);
    }
    // Only a copy of this user's is told anything.
    if (peerUser(socket) != static_cast<long long>(::getuid())) return Outcome::NotAnswering;
    socket.write(message);
    QByteArray reply;
    while (!reply.contains('\n')) {
        if (socket.bytesToWrite() > 0) socket.waitForBytesWritten(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1)));
        if (deadline.hasExpired()) return Outcome::NotAnswering;
        if (!socket.waitForReadyRead(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1)))) {
            if (socket.state() != QLocalSocket::ConnectedState || deadline.hasExpired()) return Outcome::NotAnswering;
        }
        reply += socket.readAll();
    }
    if (reply != answer) return Outcome::NotAnswering;
    problem_.clear();
    return Outcome::HandedOver;
}

void InstanceGate::listen() {
    const QString path = serverPath(dataFolder_, runtimeFolder_);
    if (path.isEmpty()) {
        problem_ = QStringLiteral("A later start of Ostinel cannot reach this one: there is no private folder for "
                                  "its socket.");
        return;
    }
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (server_.listen(path)) return;
    // This copy holds the lock, so a socket left there is a crashed copy's: it goes.
    QLocalServer::removeServer(path);
    if (server_.listen(path)) return;
    if (problem_.isEmpty()) {
        problem_ = QStringLiteral("A later start of Ostinel cannot reach this one (%1).").arg(server_.errorString());
    }
}

void InstanceGate::accept() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QObject::destroyed, this, [this, socket] { pending_.remove(socket); });
        if (peerUser(*socket) != static_cast<long long>(::getuid())) {
            socket->abort();
            continue;
        }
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
