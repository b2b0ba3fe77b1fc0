#pragma once
// A folder nothing can be written into, for the tests of errors that must name their cause: a
// read-only tmpfs mounted over it when the tests run as root (permissions do not stop root), else
// the folder's write permission taken away. Unmounted, or given back, when the object goes.
//
//     ReadOnlyFolder locked(AppPaths::appDirectory());
//     if (!locked.isReadOnly()) GTEST_SKIP() << locked.how();
//     EXPECT_THAT(message, HasSubstr(locked.expectedReason()));

#include <QDir>
#include <QFile>
#include <QString>

#include <cerrno>
#include <cstring>
#include <string>

#include <sys/mount.h>
#include <unistd.h>

namespace ostinel::testing {

class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const QString& folder) : folder_(folder) {
        QDir().mkpath(folder);
        const QByteArray path = QFile::encodeName(folder);
        if (::geteuid() == 0) {
            mounted_ = ::mount("tmpfs", path.constData(), "tmpfs", MS_RDONLY, "size=64k") == 0;
            if (!mounted_) how_ = std::string("read-only tmpfs mount not permitted (") + std::strerror(errno) + ")";
        } else {
            previous_ = QFile::permissions(folder);
            chmoded_ = QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner);
            if (!chmoded_) how_ = "the folder's permissions could not be changed";
        }
    }
    ~ReadOnlyFolder() {
        if (mounted_) ::umount2(QFile::encodeName(folder_).constData(), MNT_DETACH);
        if (chmoded_) QFile::setPermissions(folder_, previous_);
    }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    bool isReadOnly() const { return mounted_ || chmoded_; }
    std::string how() const { return mounted_ ? "a read-only tmpfs" : chmoded_ ? "no write permission" : how_; }
    /// The system's reason a folder made inside it fails with.
    QString expectedReason() const { return QString::fromUtf8(std::strerror(mounted_ ? EROFS : EACCES)); }

private:
    QString folder_;
    bool mounted_ = false;
    bool chmoded_ = false;
    QFile::Permissions previous_;
    std::string how_;
};

}  // namespace ostinel::testing
