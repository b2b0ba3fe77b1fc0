#pragma once
// The small on/off caption button of a channel strip ("S" for solo, "M" for mute). It only
// reports clicks: its owner sets `active` again from the engine's flags after the toggle. The
// active state is also its checked state, so screen readers and tests see it. Tab reaches it.

#include <QAbstractButton>
#include <QColor>
#include <QString>

#include <functional>

namespace ostinel::ui {

class StemTrackModeButton : public QAbstractButton {
    Q_OBJECT
public:
    /// `activeColor` is resolved at paint time (the theme follows the appearance).
    StemTrackModeButton(const QString& title, std::function<QColor()> activeColor, QWidget* parent = nullptr);

    /// "Solo Drums": the spoken name and the base of the tool tip.
    void setAccessibilityName(const QString& name);
    void setActive(bool active);
    bool isActive() const { return active_; }
    /// "Turn off solo drums" when active, the accessibility name unchanged otherwise.
    QString helpText() const;

    QSize sizeHint() const override { return {24, 22}; }
    QSize minimumSizeHint() const override { return {24, 22}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    /// A click only reports; the owner's next state decides the checked look.
    void nextCheckState() override {}

private:
    void updateTexts();

    std::function<QColor()> activeColor_;
    QString accessibilityName_;
    bool active_ = false;
};

}  // namespace ostinel::ui
