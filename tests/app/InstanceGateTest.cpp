// One program per data folder: a later start hands its files to the running copy, a hung copy
// is not run beside, a copy that died leaves nothing that blocks, and what comes over the socket
// is checked before anything is done with it. The same holds on a folder that cannot be written,
// whatever runtime folder each start is given, and for starts in processes of their own (the
// probe program) started all at once.

#include "app/InstanceGate.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include "platform/ReadOnlyFolder.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QSysInfo>

#include <cstdio>
#include <cstring>
#include <functional>
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <future>
#include <memory>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ostinel::ui {
namespace {

class InstanceGateTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root.isValid());
        audio = file(QStringLiteral("Song One.wav"));
    }

    QString data() const { return root.filePath(QStringLiteral("data/Ostinel")); }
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
            InstanceGate gate(data());
            return gate.claim(files, answerMilliseconds);
        });
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return later.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30000));
        return later.get();
    }

    QTemporaryDir root;
    QString audio;
};

TEST_F(InstanceGateTest, ALaterStartHandsItsFilesToTheRunningCopy) {
    InstanceGate running(data());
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

// A start given more files than one message holds (by count, or by the bytes of long paths)
// hands over every one of them, in several messages, in the order given.
TEST_F(InstanceGateTest, ALaterStartHandsOverEveryFileHoweverMany) {
    InstanceGate running(data());
    ASSERT_EQ(running.claim({}), InstanceGate::Outcome::Running) << running.problem().toStdString();
    QSignalSpy handed(&running, &InstanceGate::startedAgain);

    // Paths of over a kilobyte each: a thousand of them are more than one message's bytes.
    QString folder = root.path();
    for (int level = 0; level < 5; ++level) folder += QLatin1Char('/') + QString(200, QLatin1Char('a' + level));
    ASSERT_TRUE(QDir().mkpath(folder));
    QStringList files;
    for (int i = 0; i < 2500; ++i) {
        QFile f(folder + QStringLiteral("/%1 %2.wav").arg(i, 4, 10, QLatin1Char('0')).arg(QString(180, QLatin1Char('s'))));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        files << f.fileName();
    }
    ASSERT_GT(files.first().toUtf8().size() * 1000, InstanceGate::largestMessage);

    EXPECT_EQ(startAgain(files), InstanceGate::Outcome::HandedOver);
    QStringList received;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            received.clear();
            for (const QList<QVariant>& message : handed) received += message.at(0).toStringList();
            return received.size() >= files.size();
        },
        30000))
        << received.size() << " of " << files.size() << " handed over";
    EXPECT_EQ(received, files);
    for (const QList<QVariant>& message : handed) EXPECT_LE(message.at(0).toStringList().size(), InstanceGate::mostFiles);
}

// The running copy's event loop does not turn while the later start asks: it is hung. When it
// wakes up, the request of the start that gave up (and told its user so) is not carried out.
TEST_F(InstanceGateTest, AHungCopyIsNotRunBeside) {
    InstanceGate running(data());
    ASSERT_EQ(running.claim({}), InstanceGate::Outcome::Running);
    QSignalSpy handed(&running, &InstanceGate::startedAgain);
    {
        InstanceGate later(data());
        EXPECT_EQ(later.claim({audio}, 300), InstanceGate::Outcome::Refused);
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

// A copy that was killed leaves its lock file behind; it does not block the next start, which
// then serves later starts itself.
TEST_F(InstanceGateTest, WhatAKilledCopyLeftDoesNotBlock) {
    ASSERT_TRUE(QDir().mkpath(data()));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        InstanceGate killed(data());
        const bool ran = killed.claim({}) == InstanceGate::Outcome::Running;
        ::_exit(ran ? 0 : 1);  // no clean-up, as after kill -9
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(QFile::exists(QDir(data()).filePath(QStringLiteral("instance.lock"))));

    InstanceGate next(data());
    ASSERT_EQ(next.claim({}, 2000), InstanceGate::Outcome::Running) << next.problem().toStdString();
    QSignalSpy handed(&next, &InstanceGate::startedAgain);
    EXPECT_EQ(startAgain({audio}), InstanceGate::Outcome::HandedOver);
    ASSERT_TRUE(QTest::qWaitFor([&] { return handed.size() == 1; }, 10000));
    EXPECT_EQ(handed.at(0).at(0).toStringList(), QStringList{audio});
}

// Raw messages from a peer: only whole, well-formed messages are taken, and of their paths only
// absolute paths of existing readable files.
TEST_F(InstanceGateTest, APeerIsNeverTrusted) {
    InstanceGate running(data());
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
        peer.connectToServer(InstanceGate::rendezvousPath(data()));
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

/// A start in a process of its own (the probe program) on `folder`, handing over `files`, with
/// this process's environment changed by `environment` ("NAME=value" sets, "NAME" unsets).
class Start {
public:
    Start(const QString& folder, const QStringList& files, const QStringList& environment = {},
          int answerMilliseconds = 10000, std::optional<uid_t> asUser = std::nullopt) {
        QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
        for (const QString& change : environment) {
            const qsizetype equals = change.indexOf(u'=');
            if (equals < 0) {
                variables.remove(change);
            } else {
                variables.insert(change.left(equals), change.mid(equals + 1));
            }
        }
        process_.setProcessEnvironment(variables);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const QStringList arguments = QStringList{folder, QString::number(answerMilliseconds)} + files;
        if (asUser) {
            const QString id = QString::number(*asUser);
            process_.start(QStringLiteral("setpriv"),
                           QStringList{"--reuid=" + id, "--regid=" + id, "--clear-groups", QStringLiteral(OSTINEL_INSTANCE_PROBE)} +
                               arguments);
        } else {
            process_.start(QStringLiteral(OSTINEL_INSTANCE_PROBE), arguments);
        }
    }
    ~Start() { stop(); }
    Start(const Start&) = delete;
    Start& operator=(const Start&) = delete;

    /// The next line the probe prints but "waiting" (a start that waits long says so) and the
    /// program's own console lines; empty when it ends without one.
    QString line() {
        for (;;) {
            const QString next = rawLine();
            if (next != QLatin1String("waiting") && !next.startsWith(QLatin1String("Took the place")) &&
                !next.startsWith(QLatin1String("Later starts of Ostinel reach")))
                return next;
        }
    }
    /// Stops a start that waits for an answer, as its "Stop Waiting" button does.
    void stopWaiting() {
        process_.write("s");
        process_.waitForBytesWritten(5000);
    }
    /// The next line the probe prints; empty when it ends without one.
    QString rawLine() {
        while (!process_.canReadLine()) {
            if (process_.state() == QProcess::NotRunning || !process_.waitForReadyRead(30000)) {
                if (!process_.canReadLine()) return QString::fromUtf8(process_.readAll()).trimmed();
            }
        }
        return QString::fromUtf8(process_.readLine()).trimmed();
    }
    qint64 pid() const { return process_.processId(); }
    /// Ends a running probe as the program ends when it quits.
    void stop() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.closeWriteChannel();
        if (!process_.waitForFinished(30000)) {
            process_.kill();
            process_.waitForFinished();
        }
    }

private:
    QProcess process_;
};

/// Twenty starts at once on `folder`, each with a file of its own: one runs, the others hand
/// their files to it.
void twentyStartsAtOnce(const QString& folder, const QTemporaryDir& root, const QStringList& environment = {},
                        std::optional<uid_t> asUser = std::nullopt) {
    std::vector<std::unique_ptr<Start>> starts;
    QStringList files;
    for (int i = 0; i < 20; ++i) {
        files << root.filePath(QStringLiteral("Take %1.wav").arg(i));
        QFile take(files.back());
        ASSERT_TRUE(take.open(QIODevice::WriteOnly));
    }
    for (const QString& take : files) starts.push_back(std::make_unique<Start>(folder, QStringList{take}, environment, 10000, asUser));
    Start* running = nullptr;
    QStringList handedOver;
    for (qsizetype i = 0; i < files.size(); ++i) {
        const QString outcome = starts[static_cast<size_t>(i)]->line();
        if (outcome == QLatin1String("running")) {
            EXPECT_EQ(running, nullptr) << "a second program runs";
            running = starts[static_cast<size_t>(i)].get();
        } else {
            EXPECT_EQ(outcome.toStdString(), "handed-over");
            handedOver << files[i];
        }
    }
    ASSERT_NE(running, nullptr) << "no program runs";
    QStringList taken;
    while (taken.size() < handedOver.size()) {
        const QString line = running->line();
        ASSERT_TRUE(line.startsWith(QLatin1String("handed "))) << line.toStdString();
        taken << line.mid(7);
    }
    taken.sort();
    handedOver.sort();
    EXPECT_EQ(taken, handedOver);
}

TEST_F(InstanceGateTest, TwentyStartsAtOnceGiveOneProgram) {
    twentyStartsAtOnce(data(), root);
    EXPECT_TRUE(QFile::exists(QDir(data()).filePath(QStringLiteral("instance.lock"))));
}

// No lock file can be made: the starts still find each other.
TEST_F(InstanceGateTest, TwentyStartsAtOnceOnAReadOnlyDataFolderGiveOneProgram) {
    ostinel::testing::ReadOnlyFolder locked(data());
    if (!locked.isReadOnly()) GTEST_SKIP() << "no read-only data folder here: " << locked.how();
    twentyStartsAtOnce(data(), root);
    EXPECT_FALSE(QFile::exists(QDir(data()).filePath(QStringLiteral("instance.lock"))));
}

// The copy that runs is found from the data folder alone: however a launcher sets the runtime
// and temporary folders, and however the folder's path is written.
TEST_F(InstanceGateTest, ALaterStartFindsTheRunningCopyWhateverItsEnvironment) {
    ASSERT_TRUE(QDir().mkpath(data()));
    ASSERT_TRUE(QFile::link(root.filePath(QStringLiteral("data")), root.filePath(QStringLiteral("linked"))));
    for (const char* folder : {"run-a", "run-b", "tmp-a", "tmp-b"}) QDir(root.path()).mkpath(QString::fromLatin1(folder));
    Start running(data(), {},
                  {QStringLiteral("XDG_RUNTIME_DIR=") + root.filePath(QStringLiteral("run-a")),
                   QStringLiteral("TMPDIR=") + root.filePath(QStringLiteral("tmp-a"))});
    ASSERT_EQ(running.line(), QStringLiteral("running"));

    struct Case {
        const char* what;
        QString folder;
        QStringList environment;
    };
    const Case cases[] = {
        {"no runtime folder", data(), {QStringLiteral("XDG_RUNTIME_DIR")}},
        {"other runtime and temporary folders", data(),
         {QStringLiteral("XDG_RUNTIME_DIR=") + root.filePath(QStringLiteral("run-b")),
          QStringLiteral("TMPDIR=") + root.filePath(QStringLiteral("tmp-b"))}},
        {"a runtime folder that does not exist", data(), {QStringLiteral("XDG_RUNTIME_DIR=/nonexistent/run")}},
        {"the folder through a link", root.filePath(QStringLiteral("linked/Ostinel")), {}},
        {"the folder written with a dot and a trailing slash", root.filePath(QStringLiteral("data/./Ostinel/")), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Start later(c.folder, {audio}, c.environment);
        EXPECT_EQ(later.line(), QStringLiteral("handed-over"));
        EXPECT_EQ(running.line(), QStringLiteral("handed ") + audio);
    }

    // Another library is another program's.
    Start other(root.filePath(QStringLiteral("other/Ostinel")), {});
    EXPECT_EQ(other.line(), QStringLiteral("running"));
}

// A copy stopped outright (SIGSTOP) is not run beside, and the refusal names it; once it goes
// on it serves the next start, and once it is killed the next start runs.
TEST_F(InstanceGateTest, AStoppedCopyIsRefusedAndAKilledOneIsNot) {
    auto running = std::make_unique<Start>(data(), QStringList{});
    ASSERT_EQ(running->line(), QStringLiteral("running"));
    ASSERT_EQ(::kill(static_cast<pid_t>(running->pid()), SIGSTOP), 0);
    {
        Start later(data(), {audio}, {}, 500);
        const QString refusal = later.line();
        ::kill(static_cast<pid_t>(running->pid()), SIGCONT);
        EXPECT_TRUE(refusal.startsWith(QLatin1String("refused "))) << refusal.toStdString();
        EXPECT_TRUE(refusal.contains(QStringLiteral("does not answer"))) << refusal.toStdString();
        EXPECT_TRUE(refusal.contains(QStringLiteral("(process %1)").arg(running->pid()))) << refusal.toStdString();
    }
    const QString next = file(QStringLiteral("Next.wav"));
    {
        Start later(data(), {next});
        EXPECT_EQ(later.line(), QStringLiteral("handed-over"));
    }
    EXPECT_EQ(running->line(), QStringLiteral("handed ") + next);  // not the refused start's file

    ASSERT_EQ(::kill(static_cast<pid_t>(running->pid()), SIGKILL), 0);
    running.reset();
    Start after(data(), {});
    EXPECT_EQ(after.line(), QStringLiteral("running"));
}

// A lock file counts only while its lock is held: one that names a live process which does not
// hold it (a copy serving another library, a reused process id) is stale like a dead one's.
TEST_F(InstanceGateTest, ALockNamingAProcessThatDoesNotHoldItIsStale) {
    Start otherLibrary(root.filePath(QStringLiteral("other/Ostinel")), {});
    ASSERT_EQ(otherLibrary.line(), QStringLiteral("running"));
    const pid_t ended = ::fork();
    ASSERT_GE(ended, 0);
    if (ended == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const QByteArray host = QSysInfo::machineHostName().toUtf8();
    struct Case {
        const char* what;
        QByteArray contents;
    };
    const Case cases[] = {
        {"a copy serving another library", QByteArray::number(otherLibrary.pid()) + "\nostinel\n" + host + '\n'},
        {"a live process that is no copy",
         QByteArray::number(QCoreApplication::applicationPid()) + "\nostinel_app_tests\n" + host + '\n'},
        {"a process that has ended", QByteArray::number(ended) + "\nostinel\n" + host + '\n'},
        {"no words at all", QByteArray("\xff\xfe\n\n", 4)},
    };
    ASSERT_TRUE(QDir().mkpath(data()));
    const QString lockPath = QDir(data()).filePath(QStringLiteral("instance.lock"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile lock(lockPath);
        ASSERT_TRUE(lock.open(QIODevice::WriteOnly | QIODevice::Truncate));
        lock.write(c.contents);
        lock.close();
        Start start(data(), {});
        ASSERT_EQ(start.line(), QStringLiteral("running"));
        QFile written(lockPath);
        ASSERT_TRUE(written.open(QIODevice::ReadOnly));
        EXPECT_EQ(written.readLine().trimmed().toLongLong(), start.pid());
        Start later(data(), {audio});
        EXPECT_EQ(later.line(), QStringLiteral("handed-over"));
        EXPECT_EQ(start.line(), QStringLiteral("handed ") + audio);
    }
}

// A copy on another machine (a shared home folder) is found by the lock it holds on the data
// folder's lock file; it cannot be asked, so the start says where it runs and ends.
TEST_F(InstanceGateTest, ACopyOnAnotherMachineIsNotRunBeside) {
    ASSERT_TRUE(QDir().mkpath(data()));
    QFile lock(QDir(data()).filePath(QStringLiteral("instance.lock")));
    ASSERT_TRUE(lock.open(QIODevice::ReadWrite));
    ASSERT_EQ(::flock(lock.handle(), LOCK_EX | LOCK_NB), 0);
    lock.write("4242\nostinel\nfar-host\n");
    lock.flush();
    {
        Start start(data(), {audio}, {}, 300);
        const QString refusal = start.line();
        EXPECT_TRUE(refusal.startsWith(QLatin1String("refused "))) << refusal.toStdString();
        EXPECT_TRUE(refusal.contains(QStringLiteral("process 4242 on “far-host”"))) << refusal.toStdString();
    }
    lock.close();  // that copy ended
    Start start(data(), {});
    EXPECT_EQ(start.line(), QStringLiteral("running"));
}

// A start that has to wait for a stopped copy says so before it gives up (the program shows it
// within a second, with a button to stop waiting), and stopping the wait refuses the start, naming
// the files it did not open; the stopped copy never sees them.
TEST_F(InstanceGateTest, AStartThatWaitsSaysSoAndCanStopWaiting) {
    auto running = std::make_unique<Start>(data(), QStringList{});
    ASSERT_EQ(running->line(), QStringLiteral("running"));
    ASSERT_EQ(::kill(static_cast<pid_t>(running->pid()), SIGSTOP), 0);
    const QString second = file(QStringLiteral("Take Two.flac"));
    {
        Start later(data(), {audio, second}, {}, 120000);
        EXPECT_EQ(later.rawLine(), QStringLiteral("waiting"));
        later.stopWaiting();
        const QString refusal = later.line();
        ::kill(static_cast<pid_t>(running->pid()), SIGCONT);
        EXPECT_TRUE(refusal.startsWith(QLatin1String("refused "))) << refusal.toStdString();
        EXPECT_TRUE(refusal.contains(QStringLiteral("you stopped waiting"))) << refusal.toStdString();
        EXPECT_TRUE(refusal.contains(QStringLiteral("These files were not opened: \u201CSong One.wav\u201D, \u201CTake Two.flac\u201D.")))
            << refusal.toStdString();
    }
    ::kill(static_cast<pid_t>(running->pid()), SIGCONT);
    const QString next = file(QStringLiteral("Next.wav"));
    {
        Start later(data(), {next});
        EXPECT_EQ(later.line(), QStringLiteral("handed-over"));
    }
    EXPECT_EQ(running->line(), QStringLiteral("handed ") + next);  // not the files of the start that gave up
}

/// A process of another user (`uid`) that does `squat` and stays until the object goes.
class OtherUser {
public:
    OtherUser(uid_t uid, const std::function<void()>& squat) {
        int ready[2];
        // Close-on-exec: a start launched meanwhile must not keep the other user's process waiting.
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stay_, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(stay_[1]);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(1);
            squat();
            char byte = 'r';
            if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
            while (::read(stay_[0], &byte, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(stay_[0]);
        char byte = 0;
        ready_ = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~OtherUser() {
        ::close(stay_[1]);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    int stay_[2] = {-1, -1};
    bool ready_ = false;
};

// Another user of the machine takes first every name a start of this user's could look for: the
// abstract socket name the program once claimed by, and this user's folder in /tmp (as a folder
// of theirs open to all, or a link to one). Neither stops a start nor fools it: the first start
// runs, the next hands its file to it, and nothing of theirs (no file, no file name) is left in
// what the other user owns. Runs the starts as a user of their own; needs root to do so.
TEST_F(InstanceGateTest, AnotherUserCannotStopOrFoolAStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "starts under other users need root";
    const uid_t us = 61000 + static_cast<uid_t>(::getpid() % 2000);
    const uid_t stranger = us + 2000;
    const QString ours = QStringLiteral("/tmp/ostinel-%1").arg(us);
    const QString theirs = root.filePath(QStringLiteral("theirs"));
    const auto clear = [&] {
        QFile::remove(ours);
        QDir(ours).removeRecursively();
        QDir(theirs).removeRecursively();
    };
    clear();
    // The starts' own user owns the test's folder, its songs and a runtime folder.
    const QString runtime = root.filePath(QStringLiteral("run"));
    ASSERT_TRUE(QDir().mkpath(runtime));
    for (const QString& path : {root.path(), runtime, audio}) ASSERT_EQ(::chown(QFile::encodeName(path).constData(), us, us), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(runtime).constData(), 0700), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(root.path()).constData(), 0755), 0);
    const QString folderIdentity = QFileInfo(root.path()).canonicalFilePath() + QStringLiteral("/data/Ostinel");
    const QByteArray oldName = QByteArrayLiteral("ostinel-") +
                               QCryptographicHash::hash(QByteArray::number(us) + '\n' + folderIdentity.toUtf8(), QCryptographicHash::Sha256)
                                   .toHex()
                                   .left(32);

    const auto bindOldName = [oldName] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, oldName.constData(), static_cast<size_t>(oldName.size()));
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(oldName.size()));
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(fd, 8) != 0) ::_exit(1);
    };
    struct Case {
        const char* what;
        std::function<void()> squat;
    };
    const QByteArray oursPath = QFile::encodeName(ours);
    const QByteArray theirsPath = QFile::encodeName(theirs);
    ASSERT_EQ(::chmod(QFile::encodeName(root.path()).constData(), 0777), 0);
    const Case cases[] = {
        {"the old socket name", bindOldName},
        {"the folder in /tmp, open to all", [&] {
             bindOldName();
             if (::mkdir(oursPath.constData(), 0777) != 0 || ::chmod(oursPath.constData(), 0777) != 0) ::_exit(1);
         }},
        {"a link in /tmp to a folder of theirs", [&] {
             if (::mkdir(theirsPath.constData(), 0777) != 0 || ::chmod(theirsPath.constData(), 0777) != 0 ||
                 ::symlink(theirsPath.constData(), oursPath.constData()) != 0) {
                 ::_exit(1);
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clear();
        QDir(data()).removeRecursively();
        OtherUser squatter(stranger, c.squat);
        ASSERT_TRUE(squatter.ready());
        const QStringList environment{QStringLiteral("XDG_RUNTIME_DIR=") + runtime, QStringLiteral("HOME=/nonexistent")};
        Start running(data(), {}, environment, 10000, us);
        ASSERT_EQ(running.line(), QStringLiteral("running"));
        {
            Start later(data(), {audio}, environment, 10000, us);
            EXPECT_EQ(later.line(), QStringLiteral("handed-over"));
        }
        EXPECT_EQ(running.line(), QStringLiteral("handed ") + audio);
        for (const QString& folder : {ours, theirs}) {
            const QFileInfo info(folder);
            if (info.exists() && info.ownerId() == stranger) {
                EXPECT_TRUE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty())
                    << "something of ours in " << folder.toStdString();
            }
        }
        const QFileInfo lock(QDir(data()).filePath(QStringLiteral("instance.lock")));
        EXPECT_EQ(lock.permissions() & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions()) << "only we may open it";
    }
    clear();
}

// Another user holds this user's folder in /tmp, the data folder cannot be written (so it holds
// no lock) and each start is given a runtime folder of its own, as launchers do: the starts
// still meet in one place that does not depend on their environment (the home folder), and the
// second hands its file to the first instead of running beside it on the same library.
TEST_F(InstanceGateTest, StartsMeetWithoutTmpWhateverTheirRuntimeFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "starts under other users need root";
    const uid_t us = 63000 + static_cast<uid_t>(::getpid() % 1000);
    const uid_t stranger = us + 1000;
    const QString ours = QStringLiteral("/tmp/ostinel-%1").arg(us);
    const auto clear = [&] {
        QFile::remove(ours);
        QDir(ours).removeRecursively();
    };
    clear();
    const QString home = root.filePath(QStringLiteral("home"));
    const QString runA = root.filePath(QStringLiteral("run-a"));
    const QString runB = root.filePath(QStringLiteral("run-b"));
    for (const QString& folder : {home, runA, runB, data()}) ASSERT_TRUE(QDir().mkpath(folder));
    for (const QString& path : {root.path(), home, runA, runB, root.filePath(QStringLiteral("data")), data(), audio}) {
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), us, us), 0);
    }
    for (const QString& folder : {root.path(), home, runA, runB}) ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(data()).constData(), 0555), 0);  // its own user cannot write it
    const QByteArray oursPath = QFile::encodeName(ours);
    OtherUser squatter(stranger, [&] {
        if (::mkdir(oursPath.constData(), 0777) != 0 || ::chmod(oursPath.constData(), 0777) != 0) ::_exit(1);
    });
    ASSERT_TRUE(squatter.ready());

    Start running(data(), {}, {QStringLiteral("XDG_RUNTIME_DIR=") + runA, QStringLiteral("HOME=") + home}, 10000, us);
    ASSERT_EQ(running.line().toStdString(), "running");
    {
        Start later(data(), {audio}, {QStringLiteral("XDG_RUNTIME_DIR=") + runB, QStringLiteral("HOME=") + home}, 10000, us);
        EXPECT_EQ(later.line().toStdString(), "handed-over");
    }
    EXPECT_EQ(running.line().toStdString(), ("handed " + audio).toStdString());
    EXPECT_FALSE(QFile::exists(QDir(data()).filePath(QStringLiteral("instance.lock"))));
    running.stop();
    clear();
}

/// The name a start of `uid` gives the claim of `dataFolder` (as rendezvousName does for this
/// process's own user).
QString claimNameOf(uid_t uid, const QString& dataFolder) {
    const QString identity = QFileInfo(QFileInfo(dataFolder).absolutePath()).canonicalFilePath() + QLatin1Char('/') +
                             QFileInfo(dataFolder).fileName();
    return QStringLiteral("ostinel-") +
           QString::fromLatin1(
               QCryptographicHash::hash(QByteArray::number(uid) + '\n' + identity.toUtf8(), QCryptographicHash::Sha256).toHex().left(32));
}

/// Starts under throw-away users of their own: `us` for the musician, `stranger` for another
/// user of the machine. The test folder, its data folder and songs are the musician's.
class InstanceGateUsers : public InstanceGateTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "starts under other users need root";
        InstanceGateTest::SetUp();
        us = 64000 + static_cast<uid_t>(::getpid() % 500);
        stranger = us + 500;
        ours = QStringLiteral("/tmp/ostinel-%1").arg(us);
        clearTmp();
        home = root.filePath(QStringLiteral("home"));
        for (const QString& folder : {home, data()}) ASSERT_TRUE(QDir().mkpath(folder));
        for (const QString& path : {root.path(), home, root.filePath(QStringLiteral("data")), data(), audio})
            ASSERT_EQ(::chown(QFile::encodeName(path).constData(), us, us), 0);
        for (const QString& folder : {root.path(), home}) ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
        environment = {QStringLiteral("HOME=") + home, QStringLiteral("XDG_RUNTIME_DIR")};
    }
    void TearDown() override {
        if (!ours.isEmpty()) clearTmp();
    }
    void clearTmp() {
        QFile::remove(ours);
        QDir(ours).removeRecursively();
    }
    QString file(const QString& name) {
        const QString path = InstanceGateTest::file(name);
        EXPECT_EQ(::chown(QFile::encodeName(path).constData(), us, us), 0);
        return path;
    }

    uid_t us = 0;
    uid_t stranger = 0;
    QString ours;
    QString home;
    QStringList environment;
};

// Another user has this user's folder in /tmp when the program starts (so it claims in the
// home folder), then gives it up: every later start, which can use /tmp again, still finds the
// running copy and hands its file over; a start on another library runs.
TEST_F(InstanceGateUsers, ALaterStartFindsTheRunningCopyAfterAnotherUsersFolderWent) {
    const QByteArray oursPath = QFile::encodeName(ours);
    struct Squat {
        const char* what;
        std::function<void()> make;
    };
    const Squat squats[] = {
        {"a folder", [&] {
             if (::mkdir(oursPath.constData(), 0777) != 0 || ::chmod(oursPath.constData(), 0777) != 0) ::_exit(1);
         }},
        {"a file", [&] {
             const int fd = ::open(oursPath.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
             if (fd < 0) ::_exit(1);
             ::close(fd);
         }},
        {"a link", [&] {
             if (::symlink("/", oursPath.constData()) != 0) ::_exit(1);
         }},
    };
    for (const Squat& squat : squats) {
        SCOPED_TRACE(squat.what);
        clearTmp();
        std::unique_ptr<OtherUser> squatter = std::make_unique<OtherUser>(stranger, squat.make);
        ASSERT_TRUE(squatter->ready());
        Start running(data(), {}, environment, 10000, us);
        ASSERT_EQ(running.line().toStdString(), "running");
        squatter.reset();
        clearTmp();  // the other user took their folder away
        for (int i = 0; i < 3; ++i) {
            const QString take = file(QStringLiteral("Take %1.wav").arg(i));
            Start later(data(), {take}, environment, 10000, us);
            EXPECT_EQ(later.line().toStdString(), "handed-over");
            EXPECT_EQ(running.line().toStdString(), ("handed " + take).toStdString());
        }
        // Once the program has ended, the next start runs, in /tmp.
        running.stop();
        Start next(data(), {}, environment, 10000, us);
        EXPECT_EQ(next.line().toStdString(), "running");
        EXPECT_TRUE(QFileInfo(ours).isDir());
    }
}

// This user's folder in /tmp is open to all (a umask, or made so by hand), and another user has
// put a lock of this library's name in it, held, and a socket listening beside it: neither
// blocks a start, no file goes to the other user, and nothing of theirs stays in the folder.
TEST_F(InstanceGateUsers, AnotherUsersLockAndSocketInAnOpenFolderAreNotTrusted) {
    const QByteArray oursPath = QFile::encodeName(ours);
    ASSERT_EQ(::mkdir(oursPath.constData(), 0777), 0);
    ASSERT_EQ(::chmod(oursPath.constData(), 0777), 0);
    ASSERT_EQ(::chown(oursPath.constData(), us, us), 0);
    const QString name = claimNameOf(us, data());
    const QByteArray lockPath = QFile::encodeName(ours + QLatin1Char('/') + name + QStringLiteral(".lock"));
    const QByteArray socketPath = QFile::encodeName(ours + QLatin1Char('/') + name + QStringLiteral(".socket"));
    // The other user's socket is made here and bound and listened on by them: this process
    // sees every start that reaches it.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    OtherUser squatter(stranger, [&] {
        const int lock = ::open(lockPath.constData(), O_RDWR | O_CREAT, 0666);
        if (lock < 0 || ::fchmod(lock, 0666) != 0 || ::flock(lock, LOCK_EX) != 0) ::_exit(1);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socketPath.constData(), static_cast<size_t>(socketPath.size()));
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0)
            ::_exit(1);
        ::chmod(socketPath.constData(), 0777);
    });
    ASSERT_TRUE(squatter.ready());

    Start running(data(), {}, environment, 10000, us);
    ASSERT_EQ(running.line().toStdString(), "running");
    {
        Start later(data(), {audio}, environment, 10000, us);
        EXPECT_EQ(later.line().toStdString(), "handed-over");
    }
    EXPECT_EQ(running.line().toStdString(), ("handed " + audio).toStdString());
    const QFileInfo folder(ours);
    EXPECT_EQ(folder.ownerId(), us);
    EXPECT_EQ(folder.permissions() & (QFile::WriteOther | QFile::WriteGroup | QFile::ExeOther), QFile::Permissions());
    for (const QFileInfo& entry : QDir(ours).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
        EXPECT_EQ(entry.ownerId(), us) << entry.fileName().toStdString() << " is another user's";
    EXPECT_LT(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), 0) << "a start connected to the other user's socket";
    ::close(listener);
}

// No place of this user's outside the data folder: another user has /tmp's, the cache folder
// cannot be written and there is no runtime folder (a start from su, cron or ssh). Twenty
// starts at once still give one program that gets every file.
TEST_F(InstanceGateUsers, TwentyStartsAtOnceWithNoPlaceButTheDataFolderGiveOneProgram) {
    const QByteArray oursPath = QFile::encodeName(ours);
    OtherUser squatter(stranger, [&] {
        if (::mkdir(oursPath.constData(), 0700) != 0) ::_exit(1);
    });
    ASSERT_TRUE(squatter.ready());
    const QString cache = home + QStringLiteral("/.cache");
    ASSERT_TRUE(QDir().mkpath(cache));
    ASSERT_EQ(::chown(QFile::encodeName(cache).constData(), us, us), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(cache).constData(), 0555), 0);
    twentyStartsAtOnce(data(), root, environment, us);
    EXPECT_TRUE(QFileInfo(QDir(data()).filePath(QString::fromLatin1(InstanceGate::dataFolderPlace))).isDir());
}

// A cleaner of /tmp takes the running copy's claim folder, or only its socket or claim file,
// while it runs (or the folder goes and another user has one of that name at once): the copy
// takes its place again, and twenty starts at once, made right after, all hand their files to
// it; none is refused and none runs beside it.
TEST_F(InstanceGateUsers, ALaterStartFindsTheRunningCopyAfterACleanerTookItsPlace) {
    const QString name = claimNameOf(us, data());
    const QString socket = ours + QLatin1Char('/') + name + QStringLiteral(".socket");
    const QString cache = home + QStringLiteral("/.cache/ostinel-run");
    const QString swapped = ours + QStringLiteral("-swapped");
    QDir(swapped).removeRecursively();
    struct Sweep {
        const char* what;
        std::function<void()> sweep;
        QString listensOn;  // where the running copy listens afterwards
    };
    const Sweep sweeps[] = {
        {"the claim folder", [&] { clearTmp(); }, socket},
        {"only the socket", [&] { ASSERT_TRUE(QFile::remove(socket)); }, socket},
        {"the claim file", [&] { ASSERT_TRUE(QFile::remove(ours + QLatin1Char('/') + name + QStringLiteral(".lock"))); }, socket},
        // In one step, so the running copy cannot make the folder again first.
        {"the claim folder, in its place another user's open to all",
         [&] {
             const QByteArray other = QFile::encodeName(swapped);
             ASSERT_EQ(::mkdir(other.constData(), 0777), 0);
             ASSERT_EQ(::chmod(other.constData(), 0777), 0);
             ASSERT_EQ(::chown(other.constData(), stranger, stranger), 0);
             ASSERT_EQ(::renameat2(AT_FDCWD, other.constData(), AT_FDCWD, QFile::encodeName(ours).constData(), RENAME_EXCHANGE), 0);
         },
         cache + QLatin1Char('/') + name + QStringLiteral(".socket")},
    };
    Start running(data(), {}, environment, 10000, us);
    ASSERT_EQ(running.line().toStdString(), "running");
    ASSERT_TRUE(QFileInfo(socket).exists());
    int round = 0;
    for (const Sweep& sweep : sweeps) {
        SCOPED_TRACE(sweep.what);
        sweep.sweep();
        QStringList files;
        std::vector<std::unique_ptr<Start>> starts;
        for (int i = 0; i < 20; ++i) files << file(QStringLiteral("Round %1 Take %2.wav").arg(round).arg(i));
        ++round;
        for (const QString& take : files) starts.push_back(std::make_unique<Start>(data(), QStringList{take}, environment, 10000, us));
        for (std::size_t i = 0; i < starts.size(); ++i) EXPECT_EQ(starts[i]->line().toStdString(), "handed-over") << "start " << i;
        QStringList taken;
        for (qsizetype i = 0; i < files.size(); ++i) {
            const QString line = running.line();
            ASSERT_TRUE(line.startsWith(QLatin1String("handed "))) << line.toStdString();
            taken << line.mid(7);
        }
        taken.sort();
        files.sort();
        EXPECT_EQ(taken, files);
        // Its place again is a folder of this user's alone.
        const QFileInfo listening(sweep.listensOn);
        EXPECT_TRUE(listening.exists());
        EXPECT_EQ(listening.ownerId(), us);
        const QFileInfo folder(listening.absolutePath());
        EXPECT_EQ(folder.ownerId(), us);
        EXPECT_EQ(folder.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                          QFile::WriteOther | QFile::ExeOther),
                  QFile::Permissions());
    }
    // A clean end removes its own socket and claim, and nothing of the other user's.
    running.stop();
    EXPECT_FALSE(QFileInfo::exists(cache + QLatin1Char('/') + name + QStringLiteral(".socket")));
    EXPECT_FALSE(QFileInfo::exists(cache + QLatin1Char('/') + name + QStringLiteral(".lock")));
    EXPECT_EQ(QFileInfo(ours).ownerId(), stranger);
    QDir(swapped).removeRecursively();
}

// The copy found no place of its own when it started: another user had its folder in /tmp, there
// was no home folder, and the data folder's place was a file. A cleaner then takes the other
// user's folder away: the copy takes the place, and later starts hand their files to it instead
// of being refused by a window that answers.
TEST_F(InstanceGateUsers, ACopyThatStartedWithNoPlaceTakesOneOnceThereIsRoom) {
    const QByteArray oursPath = QFile::encodeName(ours);
    std::unique_ptr<OtherUser> squatter = std::make_unique<OtherUser>(stranger, [&] {
        if (::mkdir(oursPath.constData(), 0700) != 0) ::_exit(1);
    });
    ASSERT_TRUE(squatter->ready());
    const QString blocked = QDir(data()).filePath(QString::fromLatin1(InstanceGate::dataFolderPlace));
    {
        QFile place(blocked);
        ASSERT_TRUE(place.open(QIODevice::WriteOnly));
    }
    ASSERT_EQ(::chown(QFile::encodeName(blocked).constData(), us, us), 0);
    const QStringList noHome{QStringLiteral("HOME"), QStringLiteral("XDG_RUNTIME_DIR")};
    Start running(data(), {}, noHome, 10000, us);
    ASSERT_EQ(running.line().toStdString(), "running");

    squatter.reset();
    clearTmp();
    for (int i = 0; i < 3; ++i) {
        const QString take = file(QStringLiteral("Take %1.wav").arg(i));
        Start later(data(), {take}, noHome, 10000, us);
        EXPECT_EQ(later.line().toStdString(), "handed-over");
        EXPECT_EQ(running.line().toStdString(), ("handed " + take).toStdString());
    }
    const QFileInfo folder(ours);
    EXPECT_TRUE(folder.isDir());
    EXPECT_EQ(folder.ownerId(), us);
    running.stop();
    EXPECT_TRUE(QDir(ours).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
}

TEST(InstanceGateArguments, PathsFromTheCommandLineAreMadeAbsolute) {
    EXPECT_EQ(InstanceGate::filesFromArguments({"song.mp3", "../b/Take 2.wav", "/abs/c.flac", "-style", "--x", "",
                                                "file:///music/d%20e.wav", "https://example.org/f.mp3"},
                                               "/home/me/Music"),
              (QStringList{"/home/me/Music/song.mp3", "/home/me/b/Take 2.wav", "/abs/c.flac", "/music/d e.wav"}));
}

}  // namespace
}  // namespace ostinel::ui
