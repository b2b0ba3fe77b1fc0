#include "WindowTestSupport.h"

#include "transcription/TranscriptionEngine.h"
#include "ui/window/SongLoading.h"

#include <QMimeData>
#include <QUrl>

namespace ostinel::ui::testing {
namespace {

using ImportTest = WindowTest;

TEST_F(ImportTest, AnImportedFileIsAddedSelectedAndLoaded) {
    ContentView& window = makeView();
    const QString first = writeTone(folder(), "First.wav", 1.0);
    const QString second = writeTone(folder(), "Second Song.wav", 2.5);
    import(first);
    import(second);

    ASSERT_EQ(library->songs().size(), 2);
    const Song& added = library->songs().front();
    EXPECT_EQ(added.title, "Second Song");
    EXPECT_EQ(added.duration, 110250.0 / 44100.0);  // frames over rate, no rounding
    EXPECT_EQ(window.selectedSongId(), added.id);
    EXPECT_EQ(window.loadedSongId(), added.id);
    EXPECT_EQ(engine->duration(), 2.5);
    EXPECT_EQ(window.currentDetail()->objectName(), "workspace");
    EXPECT_EQ(window.windowTitleText(), "Second Song — Ostinel");
    EXPECT_TRUE(asked.isEmpty());
}

TEST_F(ImportTest, AFileThatCannotBeImportedChangesNothing) {
    ContentView& window = makeView();
    import(writeTone(folder(), "Kept.wav", 1.0));
    const QUuid kept = library->songs().front().id;
    const QByteArray libraryBytes = [] {
        QFile f(AppPaths::libraryFile());
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }();

    QFile text(QDir(folder()).filePath("notes.wav"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("these are my practice notes, not audio\n");
    text.close();
    QFile empty(QDir(folder()).filePath("empty.wav"));
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();
    QDir(folder()).mkdir("folder.wav");

    const struct {
        const char* file;
        const char* title;
    } cases[] = {
        {"notes.wav", "Couldn't import “notes.wav”"},
        {"missing.wav", "Couldn't import “missing.wav”"},
        {"empty.wav", "Couldn't import “empty.wav”"},
        {"folder.wav", "Couldn't import “folder.wav”"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        asked.clear();
        import(QDir(folder()).filePath(c.file));
        EXPECT_EQ(asked, QStringList{QString::fromUtf8(c.title)});
        ASSERT_EQ(library->songs().size(), 1);
        EXPECT_EQ(library->songs().front().id, kept);
        EXPECT_EQ(window.selectedSongId(), kept);
        EXPECT_EQ(window.loadedSongId(), kept);
    }
    QFile after(AppPaths::libraryFile());
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll(), libraryBytes);
}

TEST_F(ImportTest, TheSameFileAgainOnlySelectsItsSong) {
    ContentView& window = makeView();
    const QString path = writeTone(folder(), "Groove.wav", 1.0);
    import(path);
    const QUuid id = library->songs().front().id;
    import(writeTone(folder(), "Other.wav", 1.0));
    ASSERT_NE(window.selectedSongId(), id);

    import(path);
    EXPECT_TRUE(asked.isEmpty());
    ASSERT_EQ(library->songs().size(), 2);
    EXPECT_EQ(window.selectedSongId(), id);
    EXPECT_EQ(window.loadedSongId(), id);
}

TEST_F(ImportTest, ASameTitledOtherFileReplacesOnlyWhenTheUserSaysSo) {
    ContentView& window = makeView();
    import(writeTone(folder(), "Groove.wav", 1.0));
    const QUuid old = library->songs().front().id;
    TranscriptionEngine session(Uuid::random(), toUuid(old));
    patterns->createPattern(session, "Verse beat", toUuid(old));
    ASSERT_EQ(patterns->patternsForSong(toUuid(old)).size(), 1u);

    QDir(folder()).mkdir("take2");
    const QString other = writeTone(QDir(folder()).filePath("take2"), "Groove.wav", 2.0);
    const QString question = QStringLiteral("Replace “Groove”?");

    answers[question] = false;
    import(other);
    EXPECT_EQ(asked, QStringList{question});
    ASSERT_EQ(library->songs().size(), 1);
    EXPECT_EQ(library->songs().front().id, old);
    EXPECT_EQ(patterns->patternsForSong(toUuid(old)).size(), 1u);
    EXPECT_EQ(window.loadedSongId(), old);

    asked.clear();
    answers[question] = true;
    import(other);
    EXPECT_EQ(asked, QStringList{question});
    ASSERT_EQ(library->songs().size(), 1);
    const QUuid added = library->songs().front().id;
    EXPECT_NE(added, old);
    EXPECT_TRUE(patterns->patternsForSong(toUuid(old)).empty());
    EXPECT_EQ(window.sessionOf(old), nullptr);
    EXPECT_EQ(window.selectedSongId(), added);
    EXPECT_EQ(window.loadedSongId(), added);
    EXPECT_EQ(engine->duration(), 2.0);
}

// A rename may give two songs one title. The question names one song, so "Replace" removes that
// song (the first of the title) with its patterns and session, and no other.
TEST_F(ImportTest, ReplaceRemovesOnlyTheSongTheQuestionNamed) {
    ContentView& window = makeView();
    import(writeTone(folder(), "Groove.wav", 1.0));
    const QUuid first = library->songs().front().id;
    import(writeTone(folder(), "Ballad.wav", 1.5));
    const QUuid renamed = library->songs().front().id;
    library->renameSong(renamed, "Groove");
    for (const QUuid& id : {first, renamed}) {
        TranscriptionEngine session(Uuid::random(), toUuid(id));
        patterns->createPattern(session, "Beat", toUuid(id));
    }
    // The first song of the title in the library's order is the one the question is about.
    QUuid named = first;
    for (const Song& s : library->songs()) {
        if (s.title == "Groove") {
            named = s.id;
            break;
        }
    }
    const QUuid other = named == first ? renamed : first;

    QDir(folder()).mkdir("take2");
    const QString question = QStringLiteral("Replace “Groove”?");
    answers[question] = true;
    import(writeTone(QDir(folder()).filePath("take2"), "Groove.wav", 2.0));
    EXPECT_EQ(asked, QStringList{question});
    ASSERT_EQ(library->songs().size(), 2);
    EXPECT_FALSE(song(named));
    ASSERT_TRUE(song(other));
    EXPECT_EQ(song(other)->title, "Groove");
    EXPECT_TRUE(patterns->patternsForSong(toUuid(named)).empty());
    EXPECT_EQ(patterns->patternsForSong(toUuid(other)).size(), 1u);
    EXPECT_EQ(window.sessionOf(named), nullptr);
    const QUuid added = library->songs().front().id;
    EXPECT_EQ(window.selectedSongId(), added);
    EXPECT_EQ(engine->duration(), 2.0);
}

TEST(DropRules, OnlyExactlyOneLocalAudioFileIsAccepted) {
    QTemporaryDir dir;
    const QString wav = writeTone(dir.path(), "a.wav", 0.1);
    const QString flacName = QDir(dir.path()).filePath("b.flac");
    AudioIO::write(DemucsAudio::make(std::vector<float>(4410 * 2, 0.1f), 2, 44100),
                   std::filesystem::path(flacName.toStdString()), AudioOutputFormat::flac());
    QFile text(QDir(dir.path()).filePath("c.txt"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("hello\n");
    text.close();

    auto drop = [](const QList<QUrl>& urls) {
        QMimeData data;
        data.setUrls(urls);
        return singleLocalAudioFile(&data);
    };
    EXPECT_EQ(drop({QUrl::fromLocalFile(wav)}), wav);
    EXPECT_EQ(drop({QUrl::fromLocalFile(flacName)}), flacName);
    EXPECT_FALSE(drop({QUrl::fromLocalFile(wav), QUrl::fromLocalFile(flacName)}));
    EXPECT_FALSE(drop({QUrl::fromLocalFile(text.fileName())}));
    EXPECT_FALSE(drop({QUrl::fromLocalFile(QDir(dir.path()).filePath("gone.wav"))}));
    EXPECT_FALSE(drop({QUrl(QStringLiteral("https://example.org/a.wav"))}));
    EXPECT_FALSE(drop({}));
    EXPECT_FALSE(singleLocalAudioFile(nullptr));

    // The open dialog names every format the decoder reads here.
    const QString filters = audioFileNameFilters().join(' ');
    for (const char* extension : {"*.mp3", "*.wav", "*.aiff", "*.flac", "*.m4a", "*.aac", "*.ogg", "*.opus", "*.caf"}) {
        EXPECT_TRUE(filters.contains(QLatin1String(extension))) << extension;
    }
}

}  // namespace
}  // namespace ostinel::ui::testing
