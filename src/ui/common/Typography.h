#pragma once
// The text styles of the program, one table: every view asks for a style by name, so the sizes
// stay consistent. Sizes are in pixels of the logical screen (the same numbers as the points of
// the desktop the design came from) for the toolkit's own default font, 9 pt at 96 dpi; they
// follow the platform font: a larger desktop font or font DPI (QT_FONT_DPI) grows them all alike.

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
    /// How much larger the application font is than the 12 px the sizes were drawn for (1 with
    /// the toolkit's default; kept between 0.75 and 3).
    static qreal scale();
};

}  // namespace ostinel::ui
