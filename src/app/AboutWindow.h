#pragma once
// The About window: the program's icon, name, version, tagline and rights line; how the stem
// separation works here; and one card per acknowledged project with its licence text shown on
// demand. One instance at a time: `AboutWindow::present` opens it or brings the open one forward.

#include "app/Acknowledgements.h"

#include <QPointer>
#include <QWidget>

#include <optional>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace ostinel::ui {

/// One acknowledgement card: title (a link when it has an address), "Show License" /
/// "Hide License", summary, licence line, and the licence box while expanded.
class AcknowledgementRow : public QWidget {
    Q_OBJECT
public:
    explicit AcknowledgementRow(Acknowledgement item, QWidget* parent = nullptr);

    const Acknowledgement& item() const { return item_; }
    bool isExpanded() const { return expanded_; }
    /// The loaded text; none until the first "Show License".
    const std::optional<QString>& licenseText() const { return licenseText_; }
    int licenseLoadCount() const { return loads_; }
    QPushButton* toggleButton() const { return toggle_; }
    QPlainTextEdit* licenseBox() const { return box_; }

    void toggleLicense();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Acknowledgement item_;
    bool expanded_ = false;
    std::optional<QString> licenseText_;
    int loads_ = 0;
    QPushButton* toggle_ = nullptr;
    QPlainTextEdit* box_ = nullptr;
};

/// The path with line breaks allowed only after its separators, never after the first one.
QString breakOnlyAtSeparators(const QString& path);
/// The text with the model folder it names made breakable only at its separators.
QString withBreakablePath(QString text);

class AboutWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int smallestWidth = 560;
    static constexpr int smallestHeight = 600;

    /// Opens the About window, or raises and activates the one already open.
    static AboutWindow* present();
    /// The open About window, if any.
    static AboutWindow* current();

    /// "Version <version> (<build>)" from the build's information record.
    static QString versionText();

    QList<AcknowledgementRow*> rows() const;

protected:
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    AboutWindow();
    void applyColours();

    static QPointer<AboutWindow> instance_;
    QList<QLabel*> linkLabels_;
};

}  // namespace ostinel::ui
