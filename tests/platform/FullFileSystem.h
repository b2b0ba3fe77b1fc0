#pragma once
// A file system that is full, for the save tests: a small tmpfs mounted over a test folder when
// the tests run as root (and mounting is permitted), filled to the last block; otherwise a file
// size limit (RLIMIT_FSIZE) on this test process, so that any write past `limitBytes` fails.
//
//     FullFileSystem disk(AppPaths::appDirectory());   // before anything is written there
//     ... write the old files ...
//     disk.fill(oldFileSize);                           // from now on writes fail
//     EXPECT_THAT(notice, HasSubstr(disk.expectedReason()));
//
// The folder is unmounted (lazily) when the object goes away. Each test runs in its own process,
// so the size limit never outlives its test.

#include <QDir>
#include <QFile>
#include <QString>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

namespace ostinel::testing {

class FullFileSystem {
public:
    /// `folder` is created (and must be empty). `mountOptions`: e.g. "size=1m" or
    /// "size=1m,nr_inodes=64".
    explicit FullFileSystem(const QString& folder, const char* mountOptions = "size=1m") : folder_(folder) {
        QDir().mkpath(folder);
        const QByteArray path = QFile::encodeName(folder);
        if (::geteuid() != 0) {
            how_ = "not running as root, so no tmpfs; using RLIMIT_FSIZE";
        } else if (::mount("tmpfs", path.constData(), "tmpfs", 0, mountOptions) == 0) {
            mounted_ = true;
        } else {
            how_ = std::string("tmpfs mount not permitted (") + std::strerror(errno) + "); using RLIMIT_FSIZE";
        }
    }

    ~FullFileSystem() {
        if (mounted_) ::umount2(QFile::encodeName(folder_).constData(), MNT_DETACH);
        if (limited_) ::setrlimit(RLIMIT_FSIZE, &previous_);
    }

    FullFileSystem(const FullFileSystem&) = delete;
    FullFileSystem& operator=(const FullFileSystem&) = delete;

    bool isTmpfs() const { return mounted_; }
    /// How the disk is made full, for the test log.
    std::string how() const { return mounted_ ? "a full tmpfs" : how_; }

    /// The system's reason every failed write should report from now on.
    QString expectedReason() const {
        return QString::fromUtf8(std::strerror(mounted_ ? ENOSPC : EFBIG));
    }

    /// Uses up every free block (tmpfs), or puts a file size limit of `limitBytes` in force: pick
    /// it at least as large as every old file and below every new one.
    void fill(rlim_t limitBytes) {
        if (!mounted_) {
            std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of killing us
            ::getrlimit(RLIMIT_FSIZE, &previous_);
            rlimit limit = previous_;
            limit.rlim_cur = limitBytes;
            limited_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
            ASSERT_TRUE(limited_) << std::strerror(errno);
            return;
        }
        const QByteArray filler = QFile::encodeName(folder_ + "/.filler");
        const int fd = ::open(filler.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::vector<char> block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        // The last partial page too.
        while (::write(fd, block.data(), 1) > 0) {
        }
        ::close(fd);
    }

    /// Uses up the free inodes as well (needs "nr_inodes=" in the mount options), so that even an
    /// empty file cannot be made. Without a tmpfs, same as fill().
    void fillInodes(rlim_t limitBytes) {
        fill(limitBytes);
        if (!mounted_) return;
        for (int i = 0;; ++i) {
            const QByteArray name = QFile::encodeName(folder_ + "/.inode-" + QString::number(i));
            const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) break;
            ::close(fd);
        }
    }

private:
    QString folder_;
    bool mounted_ = false;
    bool limited_ = false;
    rlimit previous_{};
    std::string how_;
};

}  // namespace ostinel::testing
