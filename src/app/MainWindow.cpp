#include "app/MainWindow.h"

#include "app/AboutWindow.h"
#include "app/NoticeBanner.h"
#include "app/PlaybackCommands.h"
#include "app/Updater.h"
#include "ui/common/KeyboardAccess.h"
#include "ui/common/Theme.h"
#include "ui/common/Typography.h"
#include "ui/common/SettingsFile.h"
#include "ui/common/UnsavedFiles.h"

#if OSTINEL_HAVE_CONTENT_VIEW
#include "ui/transcription/TranscriptionView.h"
#include "ui/window/ContentView.h"
#endif
#if OSTINEL_HAVE_CONTENT_VIEW
#include "ui/waveform/WaveformView.h"
#endif

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDataStream>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QSettings>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace ostinel::ui {

namespace {

#if !OSTINEL_HAVE_CONTENT_VIEW
// Stands in for the window's content in a build without it.
QWidget* makePlaceholder(QWidget* parent) {
    auto* placeholder = new QLabel(QStringLiteral("Ostinel"), parent);
    placeholder->setObjectName(QStringLiteral("contentView"));
    placeholder->setAlignment(Qt::AlignCenter);
    placeholder->setFont(Typography::font(TextStyle::Title));
    placeholder->setForegroundRole(QPalette::PlaceholderText);
    return placeholder;
}
#endif

/// The frame the window manager drew around the window when its placement was kept: the frame and
/// content rectangles Qt keeps in a saved geometry (its format 3). None when the placement cannot
/// be read so, or was kept maximised.
QMargins keptFrameMargins(const QByteArray& kept) {
    QDataStream in(kept);
    in.setVersion(QDataStream::Qt_4_0);
    quint32 magic = 0;
    quint16 major = 0;
    quint16 minor = 0;
    QRect frame;
    QRect normal;
    qint32 screenNumber = 0;
    quint8 maximised = 0;
    quint8 fullScreen = 0;
    qint32 screenWidth = 0;
    QRect content;
    in >> magic >> major >> minor >> frame >> normal >> screenNumber >> maximised >> fullScreen >> screenWidth >> content;
    if (in.status() != QDataStream::Ok || magic != 0x1D9D0CB || major < 3 || maximised || fullScreen ||
        !frame.contains(content)) {
        return {};
    }
    const QMargins margins(content.left() - frame.left(), content.top() - frame.top(), frame.right() - content.right(),
                           frame.bottom() - content.bottom());
    // A frame is a border and a title bar, not a second window.
    constexpr int widest = 200;
    if (margins.left() > widest || margins.top() > widest || margins.right() > widest || margins.bottom() > widest) return {};
    return margins;
}

/// Keeps a notice over the menu bar's free end, from after its last menu to its right edge: a
/// child of the bar, outside its layout, so neither the bar nor the window's content moves when
/// it comes or goes.
class BarEndPlacer : public QObject {
public:
    BarEndPlacer(QMenuBar* bar, NoticeBanner* notice) : QObject(bar), bar_(bar), notice_(notice) {
        notice_->setParent(bar_);
        notice_->setInline(std::max(18, bar_->sizeHint().height() - 4));
        bar_->installEventFilter(this);
        notice_->installEventFilter(this);
        place();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::LayoutRequest:
        case QEvent::ActionAdded:
        case QEvent::ActionChanged:
        case QEvent::ActionRemoved:
            if (watched == bar_ || event->type() == QEvent::Show) {
                QMetaObject::invokeMethod(this, [this] { place(); }, Qt::QueuedConnection);
            }
            break;
        default: break;
        }
        return false;
    }

private:
    void place() {
        int menusEnd = 0;
        for (QAction* action : bar_->actions()) {
            if (action->isVisible()) menusEnd = std::max(menusEnd, bar_->actionGeometry(action).right());
        }
        const int left = menusEnd + 16;
        const int height = notice_->height();
        notice_->setGeometry(left, std::max(0, (bar_->height() - height) / 2), std::max(0, bar_->width() - left - 6), height);
        notice_->raise();
    }

    QMenuBar* bar_;
    NoticeBanner* notice_;
};

}  // namespace

MainWindow::MainWindow(AppServices& services, Updater& updater, bool updaterConfigured, QWidget* parent)
    : QMainWindow(parent), services_(services), updater_(updater), updaterConfigured_(updaterConfigured) {
    setObjectName(QStringLiteral("main-window"));
    setWindowTitle(QStringLiteral("Ostinel"));
    setMinimumSize(QSize(smallestWidth, smallestHeight).boundedTo(roomOnScreen()));
    setAutoFillBackground(true);

    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("main-central"));
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    notice_ = new NoticeBanner(QStringLiteral("audio-output-notice"), central);
    notice_->hide();
    column->addWidget(notice_);
    fileNotice_ = new NoticeBanner(QStringLiteral("file-notice"), central);
    fileNotice_->hide();
    column->addWidget(fileNotice_);
    saveNotice_ = new NoticeBanner(QStringLiteral("save-notice"), central);
    saveNotice_->hide();
    column->addWidget(saveNotice_);

#if OSTINEL_HAVE_CONTENT_VIEW
    auto* contentView = new ContentView(services_, central);
    content_ = contentView;
    connect(contentView, &ContentView::windowTitleTextChanged, this, &QWidget::setWindowTitle);
    // The view holds the keys at start (they stay the player's until Tab or Ctrl+F): it names
    // itself while it has them, where an unnamed area read as the bare window ("Ostinel frame").
    // The role first: naming it builds its accessible interface.
    setAccessibleRole(contentView, QAccessible::Pane);
    if (contentView->hasFocus()) contentView->setAccessibleName(ContentView::ownKeysName());
    contentView->setAccessibleDescription(QStringLiteral("Ctrl+F finds a song, Tab goes to the controls"));
#else
    content_ = makePlaceholder(central);
#endif
    column->addWidget(content_, 1);
    setCentralWidget(central);

    // Notices from before the window existed (a file moved aside at start-up) show at once.
    connect(&services_.library, &Library::fileNoticeAdded, this, &MainWindow::updateFileNotice);
    connect(&services_.patternStore, &PatternStore::fileNoticeAdded, this, &MainWindow::updateFileNotice);
    connect(&services_.library, &Library::saveFailureChanged, this, &MainWindow::updateSaveNotice);
    connect(&services_.patternStore, &PatternStore::saveFailureChanged, this, &MainWindow::updateSaveNotice);
    settingsWatch_ = new SettingsFileWatch(this);
    connect(settingsWatch_, &SettingsFileWatch::problemChanged, this, &MainWindow::updateSaveNotice);
    updateFileNotice();
    updateSaveNotice();

    buildMenus();
    buildViewMenu();
    // The output's notice comes and goes with the sound server: it takes the menu bar's free
    // end, so the window's content never moves for it. A desktop that takes the menus into its
    // own bar leaves it as a strip above the content.
    if (!menuBar()->isNativeMenuBar()) {
        column->removeWidget(notice_);
        new BarEndPlacer(menuBar(), notice_);
    }
    applyBackground();
    connect(Theme::instance(), &Theme::appearanceChanged, this, &MainWindow::applyBackground);

    // A comfortable first size on the screen, never below the minimum, and inside the screen's
    // free area whatever the font (the minimum follows the content, which grows with it).
    QSize size(1100, 720);
    if (const QScreen* screen = this->screen()) {
        size = size.boundedTo(screen->availableGeometry().size() * 0.9);
    }
    resize(size.expandedTo(minimumSize()).boundedTo(roomOnScreen()));
}

MainWindow::~MainWindow() = default;

void MainWindow::buildMenus() {
    AudioEngine& engine = services_.engine;
    QMenuBar* bar = menuBar();
    bar->setObjectName(QStringLiteral("menubar"));
    // Every title and entry has an access key ("&"), as on any Linux desktop. A title's Alt+key
    // wins over the window's keys, so titles keep off the Alt keys of the transport: Alt+L, Alt+D,
    // Alt+Left and Alt+Right. F10 opens the first menu.
    auto* openMenus = new QAction(this);
    openMenus->setObjectName(QStringLiteral("open-menu-bar"));
    openMenus->setShortcut(QKeySequence(Qt::Key_F10));
    addAction(openMenus);
    connect(openMenus, &QAction::triggered, bar, [bar] {
        if (!bar->actions().isEmpty()) bar->setActiveAction(bar->actions().constFirst());
    });

    QMenu* file = bar->addMenu(QStringLiteral("&File"));
    file->setObjectName(QStringLiteral("menu-file"));
    addSong_ = file->addAction(QStringLiteral("&Add Song…"));
    addSong_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    connect(addSong_, &QAction::triggered, this, [this] {
#if OSTINEL_HAVE_CONTENT_VIEW
        static_cast<ContentView*>(content_)->requestOpenPanel();
#endif
    });
    // The selected song, with the same question as its row's "Delete".
    deleteSong_ = file->addAction(QStringLiteral("&Delete Song…"));
    deleteSong_->setObjectName(QStringLiteral("menu-delete-song"));
    deleteSong_->setEnabled(false);
#if OSTINEL_HAVE_CONTENT_VIEW
    auto* contentView = static_cast<ContentView*>(content_);
    connect(deleteSong_, &QAction::triggered, this, [contentView] {
        if (const auto& song = contentView->selectedSongId()) contentView->requestDeleteSong(*song);
    });
    const auto updateDeleteSong = [this, contentView] {
        deleteSong_->setEnabled(contentView->selectedSongId().has_value());
    };
    // The window title follows the selection, so its change is the moment to look again.
    connect(contentView, &ContentView::windowTitleTextChanged, this, updateDeleteSong);
    connect(file, &QMenu::aboutToShow, this, updateDeleteSong);
#endif
    file->addSeparator();
    QAction* quit = file->addAction(QStringLiteral("&Quit"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setMenuRole(QAction::QuitRole);
    quit->setShortcutContext(Qt::ApplicationShortcut);  // also from the About window
    connect(quit, &QAction::triggered, this, &QWidget::close);

    // Undo and Redo take back and do again the edits of the transcription tool's grid.
    QMenu* edit = bar->addMenu(QStringLiteral("&Edit"));
    edit->setObjectName(QStringLiteral("menu-edit"));
    undo_ = edit->addAction(QStringLiteral("&Undo"));
    undo_->setObjectName(QStringLiteral("menu-undo"));
    undo_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Z));
    undo_->setEnabled(false);
    redo_ = edit->addAction(QStringLiteral("&Redo"));
    redo_->setObjectName(QStringLiteral("menu-redo"));
    redo_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z));
    redo_->setEnabled(false);
#if OSTINEL_HAVE_CONTENT_VIEW
    // Enabled only while there is something to take back: otherwise the keys reach the tool,
    // which says that there is nothing.
    TranscriptionView* tool = contentView->transcriptionView();
    connect(undo_, &QAction::triggered, tool, &TranscriptionView::undo);
    connect(redo_, &QAction::triggered, tool, &TranscriptionView::redo);
    const auto updateUndo = [this, tool] {
        undo_->setEnabled(tool->canUndo());
        redo_->setEnabled(tool->canRedo());
    };
    connect(tool, &TranscriptionView::undoAvailabilityChanged, this, updateUndo);
    connect(edit, &QMenu::aboutToShow, this, updateUndo);
#endif

    // Every item reaches the engine; none has a shortcut (the window's keys are the window's).
    QMenu* playback = bar->addMenu(QStringLiteral("&Playback"));
    playback->setObjectName(QStringLiteral("menu-playback"));
    auto item = [playback, this](const QString& text, auto action) {
        QAction* a = playback->addAction(text);
        connect(a, &QAction::triggered, this, action);
        return a;
    };
#if OSTINEL_HAVE_CONTENT_VIEW
    // Through the window: Play pressed while a song loads waits for it, and Stop forgets that.
    auto* window = static_cast<ContentView*>(content_);
    item(QStringLiteral("&Play/Pause"), [window] { window->togglePlayPause(); });
    item(QStringLiteral("&Stop"), [&engine, window] {
        window->cancelPendingPlay();
        engine.stop();
    });
#else
    item(QStringLiteral("&Play/Pause"), [&engine] { engine.togglePlayPause(); });
    item(QStringLiteral("&Stop"), [&engine] { engine.stop(); });
#endif
    item(QStringLiteral("&Reset to Beginning"), [&engine] { engine.seek(0.0); });
    playback->addSeparator();
    item(QStringLiteral("Seek &Backward"), [&engine] { playback::seekBackward(engine); });
    item(QStringLiteral("Seek &Forward"), [&engine] { playback::seekForward(engine); });
    playback->addSeparator();
    item(QStringLiteral("Toggle &Loop"), [&engine] { playback::toggleLoop(engine); });
    item(QStringLiteral("Shift Loop Bac&kward"), [&engine] { engine.shiftLoop(-playback::loopShiftStep); });
    item(QStringLiteral("Shift Loop For&ward"), [&engine] { engine.shiftLoop(playback::loopShiftStep); });
    playback->addSeparator();
    item(QStringLiteral("Speed &Up"), [&engine] { playback::speedUp(engine); });
    item(QStringLiteral("Speed &Down"), [&engine] { playback::speedDown(engine); });
    item(QStringLiteral("Speed Up (&Alt)"), [&engine] { playback::speedUp(engine); });
    item(QStringLiteral("Speed Down (Al&t)"), [&engine] { playback::speedDown(engine); });
    item(QStringLiteral("Reset Sp&eed"), [&engine] { playback::resetSpeed(engine); });

    QMenu* help = bar->addMenu(QStringLiteral("&Help"));
    help->setObjectName(QStringLiteral("menu-help"));
    QAction* about = help->addAction(QStringLiteral("&About Ostinel"));
    about->setMenuRole(QAction::AboutRole);
    connect(about, &QAction::triggered, this, &MainWindow::openAboutWindow);
    help->addSeparator();
    checkForUpdates_ = help->addAction(QStringLiteral("Check for &Updates…"));
    checkForUpdates_->setMenuRole(QAction::ApplicationSpecificRole);
    connect(checkForUpdates_, &QAction::triggered, this, [this] {
        if (updaterConfigured_ && updater_.canCheckForUpdates()) updater_.checkForUpdates();
    });
    connect(&updater_, &Updater::canCheckForUpdatesChanged, this, &MainWindow::updateCheckForUpdatesEnabled);
    updateCheckForUpdatesEnabled();
}

void MainWindow::buildViewMenu() {
    // Ctrl+wheel on the waveform has these as its menu entries and keys, so zooming can be found.
    // The menu stands before "Playback", where a desktop's View menu is.
    QMenuBar* bar = menuBar();
    auto* view = new QMenu(QStringLiteral("&View"), bar);
    view->setObjectName(QStringLiteral("menu-view"));
    QMenu* playback = bar->findChild<QMenu*>(QStringLiteral("menu-playback"));
    bar->insertMenu(playback ? playback->menuAction() : nullptr, view);
    zoomIn_ = view->addAction(QStringLiteral("Zoom &In"));
    // Ctrl+= too: on most keyboards "+" is Shift+=.
    zoomIn_->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_Plus), QKeySequence(Qt::CTRL | Qt::Key_Equal)});
    zoomOut_ = view->addAction(QStringLiteral("Zoom &Out"));
    zoomOut_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Minus));
    zoomToFit_ = view->addAction(QStringLiteral("Zoom to &Fit"));
    zoomToFit_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_0));
#if OSTINEL_HAVE_CONTENT_VIEW
    WaveformView* waveform = static_cast<ContentView*>(content_)->waveformView();
    connect(zoomIn_, &QAction::triggered, waveform, &WaveformView::zoomIn);
    connect(zoomOut_, &QAction::triggered, waveform, &WaveformView::zoomOut);
    connect(zoomToFit_, &QAction::triggered, waveform, &WaveformView::zoomToFit);
#endif
}

void MainWindow::updateCheckForUpdatesEnabled() {
    checkForUpdates_->setEnabled(updaterConfigured_ && updater_.canCheckForUpdates());
}

void MainWindow::openAboutWindow() { AboutWindow::present(); }

void MainWindow::addFiles(const QStringList& files) {
#if OSTINEL_HAVE_CONTENT_VIEW
    if (!files.isEmpty()) static_cast<ContentView*>(content_)->openFiles(files);
#else
    Q_UNUSED(files);
#endif
}

void MainWindow::bringToFront() {
    if (isMinimized()) setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    raise();
    activateWindow();
}

void MainWindow::showOutputNotice(const QString& text) {
    if (text.isEmpty()) {
        notice_->hide();
        return;
    }
    notice_->setText(text);
    notice_->show();
}

QWidget* MainWindow::outputNotice() const { return notice_; }

QWidget* MainWindow::fileNotice() const { return fileNotice_; }

QWidget* MainWindow::saveNotice() const { return saveNotice_; }

void MainWindow::updateFileNotice() {
    const QStringList lines = services_.library.fileNotices() + services_.patternStore.fileNotices();
    if (lines.isEmpty()) return;
    fileNotice_->setText(lines.join(QLatin1Char('\n')));
    fileNotice_->show();
}

void MainWindow::updateSaveNotice() {
    const QStringList lines = unsavedFileLines(services_);
    QString text =
        lines.isEmpty() ? QString() : lines.join(QLatin1Char('\n')) + QStringLiteral(" Changes are kept until it can be saved.");
    // Qt drops the settings it could not write: said on a line of its own.
    if (settingsWatch_ && settingsWatch_->problem()) {
        text += (text.isEmpty() ? QString() : QStringLiteral("\n")) + *settingsWatch_->problem();
    }
    if (text == shownSaveFailures_) return;  // told once; a dismissed strip stays dismissed
    shownSaveFailures_ = text;
    saveNotice_->setText(text);
    saveNotice_->setVisible(!text.isEmpty());
}

void MainWindow::applyBackground() {
    QPalette p = palette();
    p.setColor(QPalette::Window, Theme::color(ThemeToken::Background));
    setPalette(p);
    update();
}

void MainWindow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange &&
        palette().color(QPalette::Window) != Theme::color(ThemeToken::Background)) {
        applyBackground();
    }
    // A model the user placed while away (or removed) is found without a relaunch.
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) services_.stemJobs.recheckModels();
    QMainWindow::changeEvent(event);
}

bool MainWindow::event(QEvent* event) {
    const bool handled = QMainWindow::event(event);
    if (event->type() == QEvent::LayoutRequest) updateMinimumSize();
    if (fittedOnScreen_ && isVisible() && !isMinimized() &&
        (event->type() == QEvent::Move || event->type() == QEvent::Resize ||
         event->type() == QEvent::WindowStateChange)) {
        if (!placementSaveTimer_) {
            placementSaveTimer_ = new QTimer(this);
            placementSaveTimer_->setSingleShot(true);
            placementSaveTimer_->setInterval(500);
            connect(placementSaveTimer_, &QTimer::timeout, this, [this] {
                if (isVisible() && !isMinimized()) savePlacement();
            });
        }
        placementSaveTimer_->start();
    }
    // The window as it opens is fitted on its screen once it has its frame: at once where the
    // platform frames it as it shows, else at the window manager's first placement. Sizes the
    // musician gives it later are the musician's.
    const bool framed = frameGeometry().size() != size();
    if (event->type() == QEvent::Show && !event->spontaneous() && !fittedOnScreen_) {
        fitPending_ = true;
        fittedOnScreen_ = true;
    }
    if (fitPending_ && framed &&
        (event->type() == QEvent::Show || event->type() == QEvent::Move || event->type() == QEvent::Resize)) {
        fitPending_ = false;
        fitOnScreen();
    }
    return handled;
}

void MainWindow::updateMinimumSize() {
    const QSize needed =
        QSize(smallestWidth, smallestHeight).expandedTo(QMainWindow::minimumSizeHint()).boundedTo(roomOnScreen());
    if (needed == minimumSize()) return;
    setMinimumSize(needed);  // a smaller window grows to it
}

QSize MainWindow::roomOnScreen() const {
    const QScreen* screen = this->screen();
    if (!screen) return QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    // The frame is known once the window manager framed the window; until then the area alone
    // bounds it, and the first framed placement fits it again (fitOnScreen).
    QSize frame = frameGeometry().size() - size();
    if (!isVisible() || frame.width() < 0 || frame.height() < 0) frame = QSize(0, 0);
    // The panes scroll inside the window: a small screen at a large scale (1024 x 600 at twice
    // the size is 512 x 300) takes a window that fits it, however small.
    return (screen->availableGeometry().size() - frame).expandedTo(QSize(160, 120));
}

void MainWindow::fitOnScreen() {
    const QScreen* screen = this->screen();
    if (!screen || isMaximized() || isFullScreen()) return;
    updateMinimumSize();
    const QSize room = roomOnScreen();
    if (width() > room.width() || height() > room.height()) resize(size().boundedTo(room));
    const QRect area = screen->availableGeometry();
    const QRect frame = frameGeometry();
    QPoint place = frame.topLeft();
    place.setX(std::clamp(place.x(), area.left(), std::max(area.left(), area.right() + 1 - frame.width())));
    place.setY(std::clamp(place.y(), area.top(), std::max(area.top(), area.bottom() + 1 - frame.height())));
    if (place != frame.topLeft()) move(place);
}

bool MainWindow::restorePlacement() {
    const QByteArray kept = QSettings().value(QLatin1String(geometryKey)).toByteArray();
    if (kept.isEmpty() || !restoreGeometry(kept)) return false;
    // Kept on a larger screen (or another one, or left partly off it): the window fits on the
    // screen it opens on, and is placed inside its free area with its frame, before it is shown.
    // Fitted once the window manager has framed it, it would be moved as it is being placed, and
    // a move then can be taken a frame's width off (or reach the program after a stale one). A
    // maximised window takes the screen as it is.
    if (!isMaximized() && !isFullScreen()) {
        const QMargins frame = keptFrameMargins(kept);
        QRect placed = geometry();
        if (const QScreen* screen = this->screen()) {
            const QRect area = screen->availableGeometry().marginsRemoved(frame);
            const QSize room = area.size().expandedTo(QSize(160, 120));
            if (placed.width() > room.width() || placed.height() > room.height()) {
                placed.setSize(placed.size().boundedTo(room).expandedTo(minimumSize()));
            }
            placed.moveLeft(std::clamp(placed.x(), area.left(), std::max(area.left(), area.right() + 1 - placed.width())));
            placed.moveTop(std::clamp(placed.y(), area.top(), std::max(area.top(), area.bottom() + 1 - placed.height())));
        }
        // The content's own rectangle: a move() here would place the frame there instead.
        if (placed != geometry()) setGeometry(placed);
    }
    return true;
}

void MainWindow::savePlacement() const {
    QSettings().setValue(QLatin1String(geometryKey), saveGeometry());
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Closing the main window ends the program, also while the About window is open.
    QMainWindow::closeEvent(event);
    if (event->isAccepted()) {
        savePlacement();
        if (AboutWindow* about = AboutWindow::current()) about->close();
        QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    }
}

}  // namespace ostinel::ui
