// Soak: a process that saves library.json in a loop is killed with SIGKILL at random moments.
// Each run starts from the file the previous kill left ("old") and alternates between the other
// content ("new") and that one. After each kill the file must parse and hold exactly the old or
// the new content; the next start must clear any temporary file the kill left.
//
//     reliability_library_save_soak [kills=200] [seed=1]
//
// Prints the counts; exits 1 when any kill left a file that is neither content.

#include "library/Library.h"
#include "platform/AppPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace ostinel;

namespace {

// Two libraries of different sizes, so a torn write could not pass for either.
QList<Song> libraryContent(int songs, const QString& prefix) {
    QList<Song> list;
    for (int i = 0; i < songs; ++i) {
        Song song;
        song.id = QUuid(QStringLiteral("{00000000-0000-4000-8000-%1}").arg(i, 12, 10, QChar('0')));
        song.title = prefix + " " + QString::number(i);
        song.bookmarkData = QByteArray(200, char('a' + i % 26));
        song.duration = 180 + i;
        song.dateAdded = Date{745000000.0 + i};
        song.lastPlayed = Date{745000000.5 + i};
        list.push_back(song);
    }
    return list;
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

int hiddenTemporaryFiles(const QString& folder) {
    int count = 0;
    for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden)) {
        if (name.startsWith('.') && name.endsWith(".tmp")) ++count;
    }
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    const int kills = argc > 1 ? std::atoi(argv[1]) : 200;
    const unsigned seed = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 1u;
    QCoreApplication app(argc, argv);
    QTemporaryDir root;
    AppPaths::setRootForTesting(root.path());
    QDir().mkpath(AppPaths::appDirectory());

    const QList<Song> first = libraryContent(300, "Old");
    const QList<Song> second = libraryContent(120, "New");
    const QByteArray firstBytes = QByteArray::fromStdString(encodeSongList(first));
    const QByteArray secondBytes = QByteArray::fromStdString(encodeSongList(second));
    {
        Library library;
        library.setSongs(first);
        library.save();
    }

    std::mt19937 random(seed);
    int holdsOld = 0, holdsNew = 0, unreadable = 0, missing = 0, leftTemporary = 0, notCleared = 0;
    bool firstIsOld = true;
    for (int kill = 0; kill < kills; ++kill) {
        int pipeEnds[2];
        if (::pipe(pipeEnds) != 0) return 2;
        const pid_t child = ::fork();
        if (child < 0) return 2;
        if (child == 0) {
            ::close(pipeEnds[0]);
            Library library;  // the start: loads the file and clears leftovers
            if (library.songs().size() != first.size() && library.songs().size() != second.size()) ::_exit(3);
            ::write(pipeEnds[1], "s", 1);
            for (long long i = 0;; ++i) {
                library.setSongs((i % 2 == 0) == firstIsOld ? second : first);
                library.save();
            }
        }
        ::close(pipeEnds[1]);
        char started = 0;
        const bool ready = ::read(pipeEnds[0], &started, 1) == 1;
        ::close(pipeEnds[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 50000));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!ready) {
            std::fprintf(stderr, "kill %d: the saving process did not start (status %d)\n", kill, status);
            ++unreadable;
            continue;
        }

        const QByteArray now = readFile(AppPaths::libraryFile());
        const QByteArray& oldBytes = firstIsOld ? firstBytes : secondBytes;
        const QByteArray& newBytes = firstIsOld ? secondBytes : firstBytes;
        if (!QFile::exists(AppPaths::libraryFile())) {
            ++missing;
        } else if (now == oldBytes) {
            ++holdsOld;
        } else if (now == newBytes) {
            ++holdsNew;
            firstIsOld = !firstIsOld;
        } else {
            ++unreadable;
            try {
                decodeSongList(now.toStdString());
                std::fprintf(stderr, "kill %d: a library of neither content (%lld bytes)\n", kill, (long long)now.size());
            } catch (const std::exception& error) {
                std::fprintf(stderr, "kill %d: unreadable library: %s\n", kill, error.what());
            }
        }
        if (hiddenTemporaryFiles(AppPaths::appDirectory()) > 0) {
            ++leftTemporary;
            Library next;  // what the next start does
            if (hiddenTemporaryFiles(AppPaths::appDirectory()) > 0) ++notCleared;
        }
    }

    std::printf("library.json save soak: %d kills (SIGKILL 0-50 ms after the start, seed %u)\n", kills, seed);
    std::printf("  contents: 300 songs (%lld bytes) and 120 songs (%lld bytes)\n", (long long)firstBytes.size(),
                (long long)secondBytes.size());
    std::printf("  old content after the kill: %d\n", holdsOld);
    std::printf("  new content after the kill: %d\n", holdsNew);
    std::printf("  unreadable or other content: %d\n", unreadable);
    std::printf("  file missing: %d\n", missing);
    std::printf("  kills that left a temporary file: %d (not removed at the next start: %d)\n", leftTemporary, notCleared);
    return unreadable + missing + notCleared == 0 ? 0 : 1;
}
