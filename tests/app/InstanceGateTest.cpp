// One program per data folder: a later start hands its files to the running copy, a hung copy
// is not run beside, a copy that died leaves nothing that blocks, and what comes over the socket
// is checked before anything is done with it.

#include "app/InstanceGate.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ostinel::ui {
namespace {

class InstanceGateTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(QDir().mkpath(runtime()));
        ::chmod(QFile::encodeName(runtime()).constData(), 0700);
        audio = file(QStringLiteral("Song One.wav"));
    }

    QString data() const { return root.filePath(QStringLiteral("data/Ostinel")); }
    QString runtime() const { return root.filePath(runtimeName); }
    QString file(const QString& name) const {
        QFile f(root.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("RIFF");
        return f.fileName();
    }

    /// A later start, in a thread of its own as a second process would be, while this thread
    /// keeps the running copy's event loop turning; its outcome.
    InstanceGate::Outcome startAgain(const QStringList& files, int answerMilliseconds = 10000) {
        auto later = std::async(std::launch::async, [&] {
            InstanceGate gate(data(), runtime());
            return gate.claim(files, answerMilliseconds);
        });
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return later.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30000));
        return later.get();
    }

    QTemporaryDir root;
    QString runtimeName = QStringLiteral("run");
    QString audio;
};

// A runtime folder too deep for a socket's path: the socket goes to the user's own private
// folder instead, and later starts still find it.
class InstanceGateDeepRuntime : public InstanceGateTest {
    void SetUp() override {
        runtimeName = QStringLiteral("run/") + QString(120, u'r');
        InstanceGateTest::SetUp();
    }
};

TEST_F(InstanceGateDeepRuntime, ALaterStartStillFindsTheRunningCopy) {
    InstanceGate running(data(), runtime());
    ASSERT_EQ(running.claim({}), InstanceGate::Outcome::Running) << running.problem().toStdString();
    EXPECT_TRUE(running.problem().isEmpty()) << running.problem().toStdString();
    const QFileInfo socket(InstanceGate::serverPath(data(), runtime()));
    EXPECT_TRUE(socket.exists());
    EXPECT_EQ(QFileInfo(socket.absolutePath()).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
    QSignalSpy handed(&running, &InstanceGate::startedAgain);
    EXPECT_EQ(startAgain({audio}), InstanceGate::Outcome::HandedOver);
    ASSERT_TRUE(QTest::qWaitFor([&] { return handed.size() == 1; }, 10000));
}

TEST_F(InstanceGateTest, ALaterStartHandsItsFilesToTheRunningCopy) {
    InstanceGate running(data(), runtime());
    ASSERT_EQ(running.claim({}), InstanceGate::Outcome::Running) << running.problem().toStdString();
    QSignalSpy handed(&running, &InstanceGate::startedAgain);

    const QString folder = root.filePath(QStringLiteral("a folder"));
    QDir().mkpath(folder);
    EXPECT_EQ(startAgain({audio, root.filePath(QStringLiteral("gone.wav")), folder}),
              InstanceGate::Outcome::HandedOver);
    ASSERT_TRUE(QTest::qWaitFor([&] { return handed.size() == 1; }, 10000));
    EXPECT_EQ(handed.at(0).at(0).toStringList(), QStringList{audio});

    // A start with no files still brings the running copy forward.
    EXPECT_EQ(startAgain({}), InstanceGate::Outcome::HandedOver);
    ASSERT_TRUE(QTest::qWaitFor([&] { return handed.size() == 2; }, 10000));
    EXPECT_TRUE(handed.at(1).at(0).toStringList().isEmpty());
}

// The running copy's event loop does not turn while the later start asks: it is hung. When it
// wakes up, the request of the start that gave up (and told its user so) is not carried out.
TEST_F(InstanceGateTest, AHungCopyIsNotRunBeside) {
    InstanceGate running(data(), runtime());
    ASSERT_EQ(running.claim({}), InstanceGate::Outcome::Running);
    QSignalSpy handed(&running, &InstanceGate::startedAgain);
    {
        InstanceGate later(data(), runtime());
        EXPECT_EQ(later.claim({audio}, 300), InstanceGate::Outcome::NotAnswering);
        EXPECT_TRUE(later.problem().contains(QStringLiteral("does not answer"))) << later.problem().toStdString();
        EXPECT_TRUE(later.problem().contains(QString::number(QCoreApplication::applicationPid())));
    }
    // Requests are served in turn: once the next one is through, the one before was seen.
    const QString next = file(QStringLiteral("Next.wav"));
    EXPECT_EQ(startAgain({next}), InstanceGate::Outcome::HandedOver);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !handed.isEmpty(); }, 10000));
    ASSERT_EQ(handed.size(), 1);
    EXPECT_EQ(handed.at(0).at(0).toStringList(), QStringList{next});
}

// A copy that was killed leaves its lock and its socket behind; neither blocks the next start,
// which then serves later starts itself.
TEST_F(InstanceGateTest, WhatAKilledCopyLeftDoesNotBlock) {
    ASSERT_TRUE(QDir().mkpath(data()));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        InstanceGate killed(data(), runtime());
        const bool ran = killed.claim({}) == InstanceGate::Outcome::Running &&
                         QFile::exists(InstanceGate::serverPath(data(), runtime()));
        ::_exit(ran ? 0 : 1);  // no clean-up, as after kill -9
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(QFile::exists(QDir(data()).filePath(QStringLiteral("instance.lock"))));
    ASSERT_TRUE(QFile::exists(InstanceGate::serverPath(data(), runtime())));

    InstanceGate next(data(), runtime());
    ASSERT_EQ(next.claim({}, 2000), InstanceGate::Outcome::Running) << next.problem().toStdString();
    QSignalSpy handed(&next, &InstanceGate::startedAgain);
    EXPECT_EQ(startAgain({audio}), InstanceGate::Outcome::HandedOver);
    ASSERT_TRUE(QTest::qWaitFor([&] { return handed.size() == 1; }, 10000));
    EXPECT_EQ(handed.at(0).at(0).toStringList(), QStringList{audio});
}

// Raw messages from a peer: only whole, well-formed messages are taken, and of their paths only
// absolute paths of existing readable files.
TEST_F(InstanceGateTest, APeerIsNeverTrusted) {
    InstanceGate running(data(), runtime());
    ASSERT_EQ(running.claim({}), InstanceGate::Outcome::Running);
    QSignalSpy handed(&running, &InstanceGate::startedAgain);
    const QString unreadable = file(QStringLiteral("locked.wav"));
    QFile::setPermissions(unreadable, QFile::WriteOwner);
    const bool canReadAnyway = QFileInfo(unreadable).isReadable();  // running as root

    auto message = [](const QByteArray& payload) {
        return "ostinel-open " + QByteArray::number(payload.size()) + '\n' + payload;
    };
    const QByteArray good = audio.toUtf8() + '\0';
    struct Case {
        const char* what;
        QByteArray bytes;
        std::optional<QStringList> taken;  // none: refused, the connection dropped
    };
    const Case cases[] = {
        {"a file", message(good), QStringList{audio}},
        {"no files", message({}), QStringList{}},
        {"a relative path", message("Song One.wav" + QByteArray(1, '\0') + good), QStringList{audio}},
        {"not UTF-8", message("/tmp/\xff\xfe.wav" + QByteArray(1, '\0') + good), QStringList{audio}},
        {"a folder", message(root.path().toUtf8() + '\0'), QStringList{}},
        {"an unreadable file", message(unreadable.toUtf8() + '\0'),
         canReadAnyway ? QStringList{unreadable} : QStringList{}},
        {"a path cut short", message(audio.toUtf8()), std::nullopt},
        {"another word", "ostinel-close 5\n" + good, std::nullopt},
        {"a size beyond the limit", "ostinel-open 999999999\n" + good, std::nullopt},
        {"a size and more bytes", message(good) + "more", std::nullopt},
        {"no header end", QByteArray(100, 'x'), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        handed.clear();
        QLocalSocket peer;
        peer.connectToServer(InstanceGate::serverPath(data(), runtime()));
        ASSERT_TRUE(peer.waitForConnected(5000));
        peer.write(c.bytes);
        peer.flush();
        QByteArray reply;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                reply += peer.readAll();
                return peer.state() == QLocalSocket::UnconnectedState;
            },
            10000));
        if (c.taken) {
            EXPECT_EQ(reply, "ok\n");
            ASSERT_EQ(handed.size(), 1);
            EXPECT_EQ(handed.at(0).at(0).toStringList(), *c.taken);
        } else {
            EXPECT_TRUE(reply.isEmpty());
            EXPECT_TRUE(handed.isEmpty());
        }
    }
}

TEST(InstanceGateArguments, PathsFromTheCommandLineAreMadeAbsolute) {
    EXPECT_EQ(InstanceGate::filesFromArguments({"song.mp3", "../b/Take 2.wav", "/abs/c.flac", "-style", "--x", "",
                                                "file:///music/d%20e.wav", "https://example.org/f.mp3"},
                                               "/home/me/Music"),
              (QStringList{"/home/me/Music/song.mp3", "/home/me/b/Take 2.wav", "/abs/c.flac", "/music/d e.wav"}));
}

}  // namespace
}  // namespace ostinel::ui
