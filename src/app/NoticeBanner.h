#pragma once
// A strip above the window's content with one message, a warning symbol and a close button; or
// the same in one line at the free end of a bar.

#include <QWidget>

class QLabel;

namespace ostinel::ui {

class SymbolButton;

class NoticeBanner : public QWidget {
    Q_OBJECT
public:
    /// `id` names the strip ("<id>"), its text ("<id>-text") and its close button ("<id>-close").
    NoticeBanner(const QString& id, QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const;
    /// One line of `height` in a bar (the menu bar's free end): the text is cut at the end where
    /// it does not fit, and read whole in its tooltip and by a screen reader.
    void setInline(int height);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void fitText();

    QLabel* label_ = nullptr;
    SymbolButton* close_ = nullptr;
    QString text_;
    bool inline_ = false;
};

}  // namespace ostinel::ui
