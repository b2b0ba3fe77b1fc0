#pragma once
// A plain, hand-drawn button: a symbol and/or a text in one tint, on an optional fill shape. Tab
// reaches it (a click does not focus it, so the arrows keep reaching the window's shortcuts) and
// Return presses it; a screen reader reads its text, or its help text when it shows a symbol only.
//
//     auto* play = new SymbolButton("play.fill", this);
//     play->setFillShape(SymbolButton::FillShape::Circle);
//     play->setFillColor(Theme::color(ThemeToken::Accent));     // or leave unset: no fill
//     play->setIdentifier("player-play", "Play");
//
// Colours given as tokens are resolved while painting, so they follow the appearance.

#include "ui/common/Theme.h"

#include <QAbstractButton>
#include <QColor>
#include <QString>

#include <optional>

namespace ostinel::ui {

class SymbolButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class FillShape { None, Circle, Capsule, RoundedRect };

    explicit SymbolButton(QWidget* parent = nullptr);
    explicit SymbolButton(const QString& symbol, QWidget* parent = nullptr);

    /// Sets objectName and the help text (tool tip); see Identifiers.h.
    void setIdentifier(const QString& id, const QString& helpText = {});

    const QString& symbol() const { return symbol_; }
    void setSymbol(const QString& symbol);
    /// Pixel size of the symbol's square box (default 14).
    void setSymbolSize(qreal size);
    qreal symbolSize() const { return symbolSize_; }

    /// Tint of the symbol and text: a fixed colour, or a token resolved at paint time
    /// (default: primary text).
    void setTint(const QColor& color);
    void setTint(ThemeToken token, qreal opacity = 1.0);
    /// Tint used while checked (default: the normal tint).
    void setCheckedTint(ThemeToken token, qreal opacity = 1.0);
    void setCheckedTint(const QColor& color);

    void setFillShape(FillShape shape);
    FillShape fillShape() const { return fillShape_; }
    void setFillColor(const QColor& color);
    void setFillColor(ThemeToken token, qreal opacity = 1.0);
    /// Fill used while checked (default: the normal fill).
    void setCheckedFillColor(ThemeToken token, qreal opacity = 1.0);
    void setCheckedFillColor(const QColor& color);
    void setCornerRadius(qreal radius);

    void setFont(const QFont& font);
    /// Space around the content inside the fill (default 6 horizontally, 4 vertically).
    void setContentPadding(int horizontal, int vertical);
    /// Space between symbol and text (default 4).
    void setSpacing(int spacing);
    /// Symbol after the text instead of before it.
    void setSymbolTrailing(bool trailing);

    /// The text as painted at the current width: the whole text, or the text shortened with "…"
    /// when the button is narrower than its text needs (it then carries the "elidesText" mark
    /// only if that is meant, see TextFit.h).
    QString shownText() const;
    /// Width the text may take inside the padding, beside the symbol.
    qreal textRoom() const;
    /// Exact (fractional) width of the whole text in the button's font.
    qreal textWidth() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    struct Paint {
        std::optional<QColor> fixed;
        std::optional<ThemeToken> token;
        qreal opacity = 1.0;
        QColor resolve(const QColor& fallback) const;
        bool isSet() const { return fixed || token; }
    };

    QString symbol_;
    qreal symbolSize_ = 14.0;
    Paint tint_;
    Paint checkedTint_;
    Paint fill_;
    Paint checkedFill_;
    FillShape fillShape_ = FillShape::None;
    qreal cornerRadius_ = 6.0;
    int padH_ = 6;
    int padV_ = 4;
    int spacing_ = 4;
    bool symbolTrailing_ = false;
    bool hovered_ = false;
};

}  // namespace ostinel::ui
