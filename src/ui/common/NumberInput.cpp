#include "ui/common/NumberInput.h"

#include "ui/common/Announce.h"
#include "ui/common/Typography.h"

#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace ostinel::ui {

namespace {

locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

}  // namespace

std::optional<double> parseDouble(const QString& text) {
    if (text.isEmpty() || text.front().isSpace()) return std::nullopt;
    const QByteArray bytes = text.toUtf8();
    // An embedded NUL would end the C string early and let the rest pass unread.
    if (bytes.contains('\0')) return std::nullopt;
    const char* begin = bytes.constData();
    char* end = nullptr;
    const double value = strtod_l(begin, &end, cLocale());
    if (end == begin || end != begin + bytes.size()) return std::nullopt;
    return value;
}

std::optional<double> parseNumberInput(const QString& text, const QLocale& locale) {
    if (text.isEmpty() || text.front().isSpace() || text.back().isSpace()) return std::nullopt;
    QLocale strict = locale;
    strict.setNumberOptions(locale.numberOptions() | QLocale::RejectGroupSeparator);
    bool ok = false;
    const double value = strict.toDouble(text, &ok);
    if (ok) return value;
    // The other mark: a single "," is the decimal mark where the locale's is ".", and the
    // locale's own "," above already covered the others.
    QString other = text;
    if (other.count(u',') == 1 && !other.contains(u'.')) other.replace(u',', u'.');
    return parseDouble(other);
}

QString formatNumberInput(double value, int decimals, const QLocale& locale) {
    QLocale plain = locale;
    plain.setNumberOptions(locale.numberOptions() | QLocale::OmitGroupSeparator);
    return plain.toString(value, 'f', decimals);
}

QString unreadableNumberNotice() { return QStringLiteral("Not a number"); }

QString numberRangeNotice(double low, double high, const QLocale& locale) {
    auto text = [&](double v) { return formatNumberInput(v, std::floor(v) == v ? 0 : 1, locale); };
    return QStringLiteral("Use %1–%2").arg(text(low), text(high));
}

FieldNotice::FieldNotice(QWidget* parent) : QLabel(parent) {
    setFont(Typography::font(TextStyle::Caption2));
    setTextFormat(Qt::PlainText);
    setVisible(false);
    applyLook();
    connect(Theme::instance(), &Theme::appearanceChanged, this, &FieldNotice::applyLook);
}

void FieldNotice::say(const QString& text) {
    const bool wasShown = !this->text().isEmpty();
    // The word is told to a screen reader as it appears (a new refusal after an edit cleared it).
    if (!text.isEmpty() && text != this->text()) announce(this, text);
    setText(text);
    setAccessibleName(text);
    setVisible(!text.isEmpty());
    if (wasShown != !text.isEmpty()) emit shownChanged(!text.isEmpty());
}

void FieldNotice::clearWhenEdited(QLineEdit* field) {
    connect(field, &QLineEdit::textEdited, this, [this] { say({}); });
}

void FieldNotice::applyLook() {
    QPalette p = palette();
    // The accent reads at 4.5:1 or more on the window and on a panel, in both looks; the
    // highlight only at 3.1 to 3.5:1 in light.
    p.setColor(QPalette::WindowText, Theme::color(ThemeToken::Accent));
    setPalette(p);
}

}  // namespace ostinel::ui
