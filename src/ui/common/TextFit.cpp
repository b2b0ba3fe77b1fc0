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
    return text;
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
