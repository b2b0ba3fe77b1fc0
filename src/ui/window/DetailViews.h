#pragma once
// The two faces of the detail area when no song plays in it: the empty state (nothing selected,
// a place to drop a file) and the load failure (the selected song's file could not be opened).

#include <QElapsedTimer>
#include <QStringList>
#include <QWidget>

#include <atomic>
#include <memory>
#include <optional>

class QLabel;
class QTimer;

namespace ostinel::ui {

class SymbolButton;

/// "Select a song from the library", with "Add Song"; takes a drop of local audio files.
class EmptyStateView : public QWidget {
    Q_OBJECT

public:
    explicit EmptyStateView(QWidget* parent = nullptr);

signals:
    void addSongRequested();
    void filesDropped(const QStringList& paths);

protected:
    void paintEvent(QPaintEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    QWidget* card_ = nullptr;
};

/// "Can't open “<title>”" with the file's path and the reason, "Locate…" and "Remove from Library".
class LoadFailureView : public QWidget {
    Q_OBJECT

public:
    explicit LoadFailureView(QWidget* parent = nullptr);

    void setFailure(const QString& songTitle, const QString& path, const QString& reason);
    QString headline() const;
    QString path() const;
    QString reason() const;

signals:
    void locateRequested();
    void removeRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* card_ = nullptr;
    QLabel* headline_ = nullptr;
    QLabel* path_ = nullptr;
    QLabel* reason_ = nullptr;
};

/// Stands in for the waveform while the selected song's file is being decoded: the background
/// in a rounded rectangle with a turning spinner (its timer runs only while shown). A load that
/// takes longer than a second says under the spinner how far it has got ("Loading… 37 %"); a
/// screen reader is given that text at most every five seconds.
class SongLoadingView : public QWidget {
    Q_OBJECT

public:
    explicit SongLoadingView(QWidget* parent = nullptr);

    /// A new load, whose decoder stores its fraction (0 to 1) in `fraction` from any thread.
    void follow(std::shared_ptr<const std::atomic<double>> fraction);
    /// What is written under the spinner: empty during a load's first second.
    const QString& progressText() const { return progressText_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void tick();

    QTimer* timer_ = nullptr;
    int angle_ = 0;
    std::shared_ptr<const std::atomic<double>> fraction_;
    QElapsedTimer sinceStart_;
    QElapsedTimer sinceSpoken_;
    QString progressText_;
};

}  // namespace ostinel::ui
