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
    /// The song's length: the button is as wide as the longest region of that song needs
    /// ("100:00.00–100:00.00" for a song of 100 minutes), so a loop anywhere in it fits.
    void setLongestTime(double seconds);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRectF body() const;
    QString regionText_;
    QString longestText_;
};

}  // namespace ostinel::ui
