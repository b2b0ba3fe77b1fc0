#pragma once
// Small pieces the transcription tool is built from: text in a theme colour, the upper-case
// section titles, thin dividers, the menu pills of the configuration rows and chrome-less text
// buttons. All of them take their colours from the theme while painting and never take focus.

#include "ui/common/SymbolButton.h"
#include "ui/common/Theme.h"
#include "ui/common/Typography.h"

#include <QAbstractButton>
#include <QLabel>
#include <QStringList>

namespace ostinel::ui::transcription {

/// A label drawn in a theme colour, following the appearance.
class ThemedLabel : public QLabel {
    Q_OBJECT
public:
    ThemedLabel(const QString& text, ThemeToken token, qreal opacity, const QFont& font, QWidget* parent = nullptr);
    /// A fixed colour instead of a token (the standard red).
    void setColor(const QColor& color);
    void setToken(ThemeToken token, qreal opacity = 1.0);

private:
    void applyColor();
    ThemeToken token_;
    qreal opacity_;
    std::optional<QColor> fixed_;
};

/// "CONFIG", "VOICES", ...: caption, bold, secondary text, upper case, letter spacing 1.
ThemedLabel* makeSectionTitle(const QString& title, QWidget* parent = nullptr);

/// A 1-pixel line in the secondary text colour at 0.3.
class Divider : public QWidget {
    Q_OBJECT
public:
    explicit Divider(Qt::Orientation orientation, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

/// A pull-down menu drawn as a pill with its title and a chevron; picking an item emits its index.
class MenuPill : public QAbstractButton {
    Q_OBJECT
public:
    explicit MenuPill(QWidget* parent = nullptr);
    void setItems(const QStringList& items);
    const QStringList& items() const { return items_; }
    /// One note per item; an item with a note is shown disabled, its note after a dash, since it
    /// cannot be chosen now. Fewer notes than items leave the rest enabled.
    void setItemNotes(const QStringList& notes);
    const QStringList& itemNotes() const { return notes_; }
    QSize sizeHint() const override;

signals:
    void itemChosen(int index);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void openMenu();
    QStringList items_;
    QStringList notes_;
};

/// Keeps the button wide enough for each of `texts` (it shows one of them at a time).
void reserveTextWidth(SymbolButton* button, const QStringList& texts);

/// A chrome-less button showing text (and optionally a symbol) in one tint.
SymbolButton* makeTextButton(const QString& text, const QString& symbol, const QFont& font, QWidget* parent);

}  // namespace ostinel::ui::transcription
