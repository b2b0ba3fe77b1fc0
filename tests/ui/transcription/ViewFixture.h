#pragma once
// A transcription view on a real session and a pattern player on the offline output device,
// shown offscreen, with a clock the test sets.

#include "platform/audio/OfflineOutputDevice.h"
#include "transcription/PatternPlayer.h"
#include "transcription/TranscriptionEngine.h"
#include "ui/common/DialogService.h"
#include "ui/transcription/GridPane.h"
#include "ui/transcription/SequencerGridView.h"
#include "ui/transcription/TranscriptionView.h"

#include <QApplication>
#include <QKeyEvent>
#include <QTest>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace ostinel::ui::testing {

using namespace ostinel::ui::transcription;

/// Qt's key for a letter or digit.
inline int qtKey(QChar c) {
    if (c.isLetter()) return Qt::Key_A + (c.toLower().unicode() - 'a');
    if (c.isDigit()) return Qt::Key_0 + (c.unicode() - '0');
    return 0;
}

class ViewFixture : public ::testing::Test {
protected:
    OfflineOutputDevice* device = new OfflineOutputDevice(AudioFormat(48000.0, 2), 256);
    PatternPlayer player{std::unique_ptr<AudioOutputDevice>(device)};
    TranscriptionEngine engine{Uuid::random()};
    TranscriptionView view{player};
    double now = 1000.0;

    void SetUp() override {
        view.setClockForTesting([this] { return now; });
        view.setSession(&engine);
        view.resize(900, 460);
        view.show();
        settle();
    }

    void TearDown() override { DialogService::instance().setResponderForTesting({}); }

    /// Lets queued work (refreshes, dialogs) run.
    void settle() {
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
        view.refreshNow();
    }

    /// Sends a key through the view's dispatcher stage; true when the view used it.
    bool press(int key, const QString& text = {}, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
               bool autoRepeat = false) {
        QKeyEvent event(QEvent::KeyPress, key, modifiers, text, autoRepeat);
        return view.handleKey(&event);
    }
    bool type(QChar c) { return press(qtKey(c), QString(c)); }

    /// Records one pass: "r", then each key at its time, then "r".
    void recordPass(const std::vector<std::pair<QChar, double>>& keys) {
        EXPECT_TRUE(type('r'));
        for (const auto& [c, time] : keys) {
            now = time;
            EXPECT_TRUE(type(c)) << QString(c).toStdString();
        }
        EXPECT_TRUE(type('r'));
        settle();
    }

    /// Five taps a second apart (16 sixteenth steps) with a kick on 0, a snare on 4, a hi-hat on 10.
    void recordGroove() {
        recordPass({{'j', 0.0}, {'z', 0.0}, {'j', 1.0}, {'x', 1.0}, {'j', 2.0}, {'c', 2.5}, {'j', 3.0}, {'j', 4.0}});
    }

    const SequencerGridModel& grid() { return view.gridPane()->grid()->model(); }

    /// Clicks the cell of (voice, step) on the grid.
    void clickCell(DrumVoice voice, std::int64_t step) {
        settle();
        const auto& voices = grid().voices;
        const auto row = std::find(voices.begin(), voices.end(), voice) - voices.begin();
        QTest::mouseClick(view.gridPane()->grid()->canvas(), Qt::LeftButton, Qt::NoModifier,
                          QPoint(static_cast<int>(step) * 22 + 11, static_cast<int>(row) * 24 + 12));
        settle();
    }

    template <class T>
    T* child(const QString& name) {
        T* found = view.findChild<T*>(name);
        EXPECT_TRUE(found) << name.toStdString();
        return found;
    }
};

}  // namespace ostinel::ui::testing
