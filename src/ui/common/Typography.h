#pragma once
// The text styles of the program, one table: every view asks for a style by name, so the sizes
// stay consistent. Sizes are in pixels of the logical screen (the same numbers as the points of
// the desktop the design came from).

#include <QFont>

namespace ostinel::ui {

enum class TextStyle { LargeTitle, Title, Title2, Title3, Headline, Body, Callout, Subheadline, Footnote, Caption, Caption2 };

class Typography {
public:
    /// The application font at the style's size. Headline is at least semibold.
    static QFont font(TextStyle style, QFont::Weight weight = QFont::Normal);
    /// As `font`, with digits of equal width (for times and numbers that change while shown).
    static QFont monospacedDigits(TextStyle style, QFont::Weight weight = QFont::Normal);
    /// A font of an explicit pixel size (for the few places that name a size, not a style).
    static QFont system(qreal pixelSize, QFont::Weight weight = QFont::Normal);
    /// The style's pixel size.
    static qreal pixelSize(TextStyle style);
};

}  // namespace ostinel::ui
