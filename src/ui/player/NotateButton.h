#pragma once
// The Notate button: shown while a loop region is set; opens the transcription tool for that
// region. Two lines ("Notate" with the piano-keys symbol, and the region as start–end) on an
// accent rounded rectangle with a soft accent glow.

#include <QAbstractButton>

namespace ostinel::ui {

class NotateButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit NotateButton(QWidget* parent = nullptr);

    /// The region shown on the second line ("0:12.50–0:20.00").
    void setRegion(double start, double end);
    const QString& regionText() const { return regionText_; }
    static QString regionText(double start, double end);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRectF body() const;
    QString regionText_;
};

}  // namespace ostinel::ui
