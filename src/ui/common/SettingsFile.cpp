#include "ui/common/SettingsFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace ostinel::ui {

namespace {

QString systemReason(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

/// Why `path` cannot be written, as far as can be told without changing it; empty when nothing
/// stands in the way. `failedWrite`: Qt's last write of it failed, so a write beside it is tried
/// (a full disk shows only then).
QString whyNotWritable(const QString& path, bool failedWrite) {
    const QFileInfo file(path);
    if (file.isDir()) return systemReason(EISDIR);
    // The nearest folder that exists: Qt makes the rest.
    QString folder = file.absolutePath();
    while (!QFileInfo(folder).isDir() && folder != QDir::rootPath()) folder = QFileInfo(folder).absolutePath();
    if (::access(QFile::encodeName(folder).constData(), W_OK) != 0) return systemReason(errno);
    if (file.exists()) {
        // Opened for appending and closed: not a byte of it changes.
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return systemReason(errno);
        ::close(fd);
    }
    if (failedWrite && QFileInfo(folder) == QFileInfo(file.absolutePath())) {
        // A file of this program's own, with a name no other has, removed when it goes.
        QTemporaryFile probe(QDir(folder).filePath(QStringLiteral(".Ostinel.conf-check-XXXXXX")));
        if (!probe.open()) return probe.errorString();
        const QByteArray block(qMax<qint64>(file.size(), 4096), ' ');
        if (probe.write(block) != block.size() || !probe.flush()) return probe.errorString();
        if (::fsync(static_cast<int>(probe.handle())) != 0) return systemReason(errno);
    }
    return {};
}

}  // namespace

std::optional<QString> settingsFileProblem() {
    QSettings settings;
    settings.sync();  // what waits is written now, or fails now
    // Qt keeps saying it failed once it did, also when the file can be written again: what is
    // said is what stands in the way now, and a write beside the file is tried only after a
    // failure (a full disk shows only so).
    const QString why = whyNotWritable(settings.fileName(), settings.status() == QSettings::AccessError);
    if (why.isEmpty()) return std::nullopt;
    return QStringLiteral("Could not save %1: %2. The window's size and place and what it shows are not kept until it can be.")
        .arg(settings.fileName(), why);
}

SettingsFileWatch::SettingsFileWatch(QObject* parent, int intervalMs) : QObject(parent) {
    timer_.setInterval(intervalMs);
    connect(&timer_, &QTimer::timeout, this, &SettingsFileWatch::check);
    timer_.start();
    check();
}

void SettingsFileWatch::check() {
    std::optional<QString> now = settingsFileProblem();
    if (now == problem_) return;
    problem_ = std::move(now);
    emit problemChanged();
}

}  // namespace ostinel::ui
