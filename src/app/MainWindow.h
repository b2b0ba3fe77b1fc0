#pragma once
// The main window: the window's content (ContentView) under the menus "File", "Edit", "Playback"
// and "Help", at least 800 x 600, titled "Ostinel" or "<song title> — Ostinel". Notice strips
// above the content tell about a silent start, about a state file that could not be read and
// was moved aside, and about a file that cannot be saved (until a save works again).

#include "ui/common/AppServices.h"

#include <QMainWindow>
#include <QPointer>

class QAction;
class QLabel;

class QTimer;

namespace ostinel::ui {

class NoticeBanner;
class SettingsFileWatch;
class Updater;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int smallestWidth = 800;
    static constexpr int smallestHeight = 600;

    MainWindow(AppServices& services, Updater& updater, bool updaterConfigured, QWidget* parent = nullptr);
    ~MainWindow() override;

    /// The window's content (ContentView).
    QWidget* content() const { return content_; }
    /// Shows the output-status notice strip with `text` (nothing when empty).
    void showOutputNotice(const QString& text);
    QWidget* outputNotice() const;
    /// The strip naming unreadable state files that were moved aside ("file-notice").
    QWidget* fileNotice() const;
    /// The strip naming files that cannot be saved now ("save-notice"); hidden once they save.
    QWidget* saveNotice() const;

    /// The View menu's entries (the waveform's zoom).
    QAction* zoomInAction() const { return zoomIn_; }
    QAction* zoomOutAction() const { return zoomOut_; }
    QAction* zoomToFitAction() const { return zoomToFit_; }
    QAction* addSongAction() const { return addSong_; }
    QAction* deleteSongAction() const { return deleteSong_; }
    QAction* checkForUpdatesAction() const { return checkForUpdates_; }
    QAction* undoAction() const { return undo_; }
    QAction* redoAction() const { return redo_; }

    /// Opens the About window (one instance).
    void openAboutWindow();
    /// Adds `files` given to the program as if they were chosen with "Add Song…", and opens the
    /// last one (none: nothing is added).
    void addFiles(const QStringList& files);
    /// Shows the window in front of the others, restored when it was minimised, and asks for
    /// the keyboard (the window manager may refuse to hand it over).
    void bringToFront();

    /// Where the window's size, place and maximised state are kept ("Ostinel.conf").
    static constexpr const char* geometryKey = "mainWindow/geometry";
    /// Takes back the size, place and maximised state the window had when it was last closed
    /// (before it is shown); a size larger than the screen it opens on is fitted to it. False
    /// when none was kept (or what was kept cannot be read).
    bool restorePlacement();
    /// Keeps the window's size, place and maximised state for the next start.
    void savePlacement() const;

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void buildMenus();
    /// "View", before "Playback": Zoom In, Zoom Out and Zoom to Fit of the waveform, about the
    /// playhead.
    void buildViewMenu();
    void applyBackground();
    void updateCheckForUpdatesEnabled();
    /// At least 800 x 600, and never smaller than the content needs (the stem mixer beside the
    /// player, the transcription tool below it); but never more than the screen's free area
    /// holds (a large font on a small screen): there the content scrolls.
    void updateMinimumSize();
    /// The largest size the window's content may take on its screen's available area, its
    /// frame taken off once the window manager framed it.
    QSize roomOnScreen() const;
    /// Shrinks and moves the window until its frame lies inside the screen's available area.
    void fitOnScreen();
    void updateFileNotice();
    void updateSaveNotice();

    AppServices& services_;
    Updater& updater_;
    bool updaterConfigured_;
    QWidget* content_ = nullptr;
    NoticeBanner* notice_ = nullptr;
    NoticeBanner* fileNotice_ = nullptr;
    NoticeBanner* saveNotice_ = nullptr;
    SettingsFileWatch* settingsWatch_ = nullptr;  // Ostinel.conf, told in the save strip
    bool fittedOnScreen_ = false;  // shown once: the opening placement is (being) fitted
    /// Keeps the placement a moment after it last changed: a program that is killed comes back
    /// where it was, not where it was at the last quit.
    QTimer* placementSaveTimer_ = nullptr;
    bool fitPending_ = false;      // shown, waiting for the frame to fit the opening placement
    QString shownSaveFailures_;  // what the save strip said last: the same failure is told once
    QAction* zoomIn_ = nullptr;
    QAction* zoomOut_ = nullptr;
    QAction* zoomToFit_ = nullptr;
    QAction* addSong_ = nullptr;
    QAction* deleteSong_ = nullptr;
    QAction* checkForUpdates_ = nullptr;
    QAction* undo_ = nullptr;
    QAction* redo_ = nullptr;
};

}  // namespace ostinel::ui
