#pragma once
// The player's bottom row: transport, Notate and the two control panels. In one row it needs
// about 700 px, more than the main column has at the window's minimum size, so it wraps to fit
// the width it is given:
//   Wide:   [space] transport [space] Notate  speed  tempo
//   Split:  [space] transport [space] Notate          (row 1)
//                 speed  tempo                         (row 2, centred)
//   Narrow: transport and Notate, then speed, then tempo, each centred on its own row
//           (Notate moves to its own row too when the two do not fit side by side).
// Its minimum width is the narrow form's, so a parent may always shrink it that far.
//
// Notate's place is kept while it is hidden: the form, the row's height and every piece's
// position are the same with a loop and without one, so a second click on the loop toggle lands
// where the first did instead of on Notate.

#include <QWidget>

#include <algorithm>

namespace ostinel::ui {

class BottomRow : public QWidget {
    Q_OBJECT
public:
    enum class Form { Wide, Split, Narrow, Tall };

    BottomRow(QWidget* transport, QWidget* notate, QWidget* speedPanel, QWidget* tempoPanel, QWidget* parent = nullptr);

    Form form() const { return form_; }
    /// The form that fits `width` with the pieces' current sizes.
    Form formFor(int width) const;

    /// Shows or hides the Notate button (present only while a loop is set); its place stays.
    void setNotateVisible(bool visible);
    /// Chooses the form for this width rather than the row's own (never for more than the row's
    /// own): a parent whose scroll bar comes and goes gives the width beside the bar, so that
    /// the form does not follow the bar.
    void setFormWidth(int width);

signals:
    /// After the row changed its form (and so its height).
    void formChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;
    /// A piece that changed its size (Notate for a long song) may need another form.
    bool event(QEvent* event) override;

private:
    /// Takes the form that fits `ownWidth` (within the width given to the form), if it changed.
    void refitForm(int ownWidth);
    void rebuild(Form form);
    int formWidth(int ownWidth) const { return formWidth_ >= 0 ? std::min(formWidth_, ownWidth) : ownWidth; }
    void updateMinimumWidth();

    static constexpr int spacing = 8;
    static constexpr int panelSpacing = 32;
    static constexpr int rowSpacing = 16;

    QWidget* transport_;
    QWidget* notate_;
    QWidget* speed_;
    QWidget* tempo_;
    Form form_ = Form::Wide;
    int formWidth_ = -1;  // none given: the row's own width
};

}  // namespace ostinel::ui
