#pragma once
// Small helpers shared by the library tests: files on disk, captured console lines, and a
// clean application folder per test.

#include "library/Song.h"
#include "platform/AppPaths.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

// Readable test failure messages for Qt texts.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace ostinel::testing {

inline QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

inline void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
}

inline QByteArray fixture(const char* name) {
    return readFile(QString(OSTINEL_TEST_DATA_DIR) + "/" + name);
}

inline std::string capturedStdout(const std::function<void()>& run) {
    ::testing::internal::CaptureStdout();
    run();
    return ::testing::internal::GetCapturedStdout();
}

/// Every test starts without an "Ostinel" folder, so no state leaks between tests.
class CleanAppFolder : public ::testing::Test {
protected:
    void SetUp() override {
        removeAppFolder();
        QDir(AppPaths::dataHome()).mkpath(".");
    }
    void TearDown() override { removeAppFolder(); }

    static void removeAppFolder() {
        const QString folder = AppPaths::appDirectory();
        if (QFileInfo(folder).isDir() && !QFileInfo(folder).isSymLink()) {
            QDir(folder).removeRecursively();
        } else {
            QFile::remove(folder);
        }
    }
};

inline SongStemReference reference(const char* model, std::optional<QString> version, std::optional<QString> digest,
                                   std::vector<StemFile> stems = {}) {
    return SongStemReference{model, std::move(version), std::move(digest), 44100.0, 2, 1000, std::move(stems), {}, {}, {}, {}};
}

}  // namespace ostinel::testing
