#pragma once
// A real window on real services: a Library and a PatternStore in a temporary folder, the audio
// engine on the null output device, real audio files written by the test, and dialogs answered
// by a table instead of a person.

#include "audio/AudioEngine.h"
#include "library/Library.h"
#include "platform/AppPaths.h"
#include "platform/audio/AudioIO.h"
#include "platform/audio/NullOutputDevice.h"
#include "separation/stems/StemJobs.h"
#include "transcription/PatternStore.h"
#include "ui/common/AppServices.h"
#include "ui/common/DialogService.h"
#include "ui/window/ContentView.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QMessageBox>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVariant>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace ostinel::ui::testing {

/// Runs queued work (posted dialogs, deferred deletions) until nothing is left.
inline void settle() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

/// A stereo sine of `seconds` at `rate`, as 16-bit WAV.
inline QString writeTone(const QString& folder, const QString& name, double seconds, int rate = 44100) {
    const auto frames = static_cast<std::int64_t>(std::llround(seconds * rate));
    std::vector<float> samples(static_cast<std::size_t>(frames * 2));
    for (std::int64_t i = 0; i < frames; ++i) {
        const float v = 0.25f * static_cast<float>(std::sin(2.0 * M_PI * 220.0 * double(i) / rate));
        samples[static_cast<std::size_t>(i)] = v;
        samples[static_cast<std::size_t>(frames + i)] = v;
    }
    const QString path = QDir(folder).filePath(name);
    AudioIO::writeWAV(DecodedAudio::make(std::move(samples), 2, rate), std::filesystem::path(path.toStdString()),
                      WAVBitDepth::int16);
    return path;
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("OSTINEL_AUDIO_OUTPUT", "null");
        QStandardPaths::setTestModeEnabled(true);
        ASSERT_TRUE(files.isValid());
        // A fresh library and stems folder for each test in this process.
        QFile::remove(AppPaths::libraryFile());
        QDir(AppPaths::stemsRootDirectory()).removeRecursively();
        QSettings().remove(QStringLiteral("stemMixerVisible"));
        library = std::make_unique<Library>();
        patterns = std::make_unique<PatternStore>(QDir(files.path()).filePath(QStringLiteral("patterns")));
        engine = std::make_unique<AudioEngine>(installedModels, std::make_unique<NullOutputDevice>());
        stemJobs = std::make_unique<StemJobs>(*engine);
        services = std::make_unique<AppServices>(AppServices{*engine, *library, *patterns, *stemJobs});
        answerFromTable();
    }

    void answerFromTable() {
        DialogService::instance().setResponderForTesting([this](const QString& title) {
            asked.append(title);
            return answers.value(title);
        });
    }

    /// A question as the musician reads it: its first line and its text.
    struct Question {
        QString title;
        QString text;
    };

    /// Runs `ask`, lets the real question it raises open, reads it and answers Cancel. Dialogs are
    /// answered from the table again afterwards.
    Question readQuestion(const std::function<void()>& ask) {
        Question shown;
        DialogService::instance().setResponderForTesting({});
        QTimer poll;
        poll.setInterval(10);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            shown = {box->text(), box->informativeText()};
            if (auto* cancel = box->findChild<QAbstractButton*>(QStringLiteral("dialog-cancel"))) cancel->click();
        });
        poll.start();
        ask();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !shown.title.isEmpty(); }, 10000));
        poll.stop();
        settle();
        answerFromTable();
        return shown;
    }

    void TearDown() override {
        view.reset();
        settle();
        DialogService::instance().setResponderForTesting({});
    }

    ContentView& makeView() {
        view = std::make_unique<ContentView>(*services);
        view->resize(1100, 760);
        return *view;
    }

    /// The window shown at `size` and active, as it is in front of a person.
    ContentView& shownWindow(QSize size = QSize(1100, 760)) {
        ContentView& v = makeView();
        v.resize(size);
        v.show();
        QApplication::setActiveWindow(&v);
        EXPECT_TRUE(QTest::qWaitForWindowActive(&v));
        return v;
    }

    /// An 8-s tone imported through the window and loaded.
    void loadTone() {
        import(writeTone(folder(), QStringLiteral("tone.wav"), 8.0));
        ASSERT_FALSE(library->songs().empty());
    }

    /// A key pressed on the focused control (the window when none has the focus), then what it
    /// posted run.
    static void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : QApplication::activeWindow();
        QTest::keyClick(target, static_cast<Qt::Key>(key), modifiers);
        settle();
    }

    QString folder() const { return files.path(); }

    /// Imports a file through the window, lets posted dialogs run and waits for the song's file
    /// to be decoded and loaded.
    void import(const QString& path) {
        view->importFile(path);
        settle();
        waitForLoad();
    }

    /// Waits until the window adds no files and loads no song and no saved stems (all are read off
    /// the main thread), then lets what the load posted run.
    void waitForLoad() {
        EXPECT_TRUE(QTest::qWaitFor(
            [this] { return !view->isImporting() && !view->isLoadingSong() && !view->isLoadingSavedStems(); }, 20000));
        settle();
    }

    /// Selects a song as a click does and waits for its load.
    void selectAndWait(const QUuid& id) {
        view->selectSong(id);
        waitForLoad();
    }

    const Song* song(const QUuid& id) const {
        for (const Song& s : library->songs()) {
            if (s.id == id) return &s;
        }
        return nullptr;
    }

    /// What the engine is told is installed (none unless a fixture sets it before SetUp).
    AudioEngine::InstalledModelsQuery installedModels;
    QTemporaryDir files;
    std::unique_ptr<Library> library;
    std::unique_ptr<PatternStore> patterns;
    std::unique_ptr<AudioEngine> engine;
    std::unique_ptr<StemJobs> stemJobs;
    std::unique_ptr<AppServices> services;
    std::unique_ptr<ContentView> view;
    QHash<QString, QVariant> answers;  // dialog title -> answer
    QStringList asked;                 // dialog titles in the order they came
};

}  // namespace ostinel::ui::testing
