#include "ui/common/TextFit.h"

#include <QFontMetricsF>
#include <QVariant>
#include <QtMath>

namespace ostinel::ui {

void markElidesText(QWidget* widget, const QString& fullText) {
    widget->setProperty(elidesTextProperty, true);
    widget->setProperty(fullTextProperty, fullText);
}

QString breakableAfter(QString text, QStringView marks) {
    for (const QChar mark : marks) text.replace(mark, QString(mark) + QChar(0x200B));
    // A run with no place to break (a long title in a folder name) may break anywhere: else it
    // alone makes the label, and its column, wider than the window.
    constexpr int longestRun = 16;
    QString broken;
    broken.reserve(text.size() + text.size() / longestRun);
    int run = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isSpace() || c == QChar(0x200B)) {
            run = 0;
        } else if (run >= longestRun && !c.isLowSurrogate() && c.category() != QChar::Mark_NonSpacing) {
            broken += QChar(0x200B);
            run = 0;
        }
        broken += c;
        if (!c.isSpace() && c != QChar(0x200B) && !c.isHighSurrogate()) ++run;
    }
    return broken;
}

WrappingLabel::WrappingLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
}

QSize WrappingLabel::sizeHint() const {
    // QLabel's own hint for wrapped text picks a narrow, roughly square box, so a layout that
    // gives the label its hint wraps a short line that would have fitted.
    const QFontMetricsF metrics(font());
    qreal lineWidth = 0;
    for (const QString& line : text().split(QLatin1Char('\n'))) lineWidth = qMax(lineWidth, metrics.horizontalAdvance(line));
    const QMargins m = contentsMargins();
    const int width = qCeil(lineWidth) + 2 * margin() + m.left() + m.right() + (indent() > 0 ? indent() : 0);
    return {width, heightForWidth(width)};
}

}  // namespace ostinel::ui
