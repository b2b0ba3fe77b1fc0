#pragma once
// A strip above the window's content with one message, a warning symbol and a close button.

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

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QLabel* label_ = nullptr;
    SymbolButton* close_ = nullptr;
};

}  // namespace ostinel::ui
