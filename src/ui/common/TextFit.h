#pragma once
// Text that always fits its widget.
//
// A widget that shortens its text with "…" on purpose when it lacks room (a long song title in
// the toolbar, a stem name) carries the dynamic property "elidesText"; while it shows a shortened
// copy, "fullText" holds the whole text. Every other text in the window must fit whole, and the
// window's fit test checks both: unmarked texts fit, marked ones are shortened only when the
// whole text really does not fit.
//
// `WrappingLabel` is a word-wrapped label that asks for the width of its text on one line, wraps
// only when it is given less, and takes the height its wrapped lines need (height for width).

#include <QLabel>
#include <QString>

class QWidget;

namespace ostinel::ui {

inline constexpr const char* elidesTextProperty = "elidesText";
inline constexpr const char* fullTextProperty = "fullText";

/// Marks `widget` as shortening its text on purpose, and records the whole text it shows now.
void markElidesText(QWidget* widget, const QString& fullText = {});

/// `text` with a zero-width space after each of `marks`, and within every run of more than 16
/// characters with no place to break, so that a word-wrapped label may break a long folder path
/// or title there instead of growing wider than its column.
QString breakableAfter(QString text, QStringView marks);

class WrappingLabel : public QLabel {
    Q_OBJECT
public:
    explicit WrappingLabel(const QString& text = {}, QWidget* parent = nullptr);

    /// The text on one line (as wide as it needs), and the height of that one line.
    QSize sizeHint() const override;
};

}  // namespace ostinel::ui
