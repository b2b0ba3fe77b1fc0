#pragma once
// Numbers typed into fields and shown in them, one reading for every field: the user's locale
// is shown ("1,00" in German), and either decimal mark is taken ("0,85" and "0.85"), because a
// musician types whichever mark the keyboard's number pad gives. Group separators are never read
// in a field: "1.000" is one, not a thousand, in every locale. The files keep C notation; these
// functions are for what the user sees and types only.
//
// FieldNotice is the word a field says beside itself when its text could not be taken.
//
// Pure functions, any thread; FieldNotice on the main thread.

#include "ui/common/Theme.h"

#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QString>

#include <optional>

namespace ostinel::ui {

/// The C library's locale-independent reading of a decimal number: an optional sign, digits with
/// an optional "." and exponent (also hexadecimal, "inf" and "nan"). The whole text must be
/// read: empty text, white space at either end, a decimal comma or any trailing character fail.
std::optional<double> parseDouble(const QString& text);

/// A number typed in a field: the locale's notation (its digits, signs, decimal mark and
/// exponent, no group separators), or the same number with "." or "," as the decimal mark, or C
/// notation as parseDouble reads it. White space at either end is not read (callers that allow
/// it trim first). None when the text does not read.
std::optional<double> parseNumberInput(const QString& text, const QLocale& locale = QLocale());
/// `value` with exactly `decimals` fraction digits in the locale's notation, without group
/// separators (so that parseNumberInput reads it back).
QString formatNumberInput(double value, int decimals, const QLocale& locale = QLocale());

/// What a field says when its text does not read as a number.
QString unreadableNumberNotice();
/// What a field says when its number lies outside `low` ... `high` ("Use 10–500").
QString numberRangeNotice(double low, double high, const QLocale& locale = QLocale());

/// A short line beside a field, in the caption font, telling why the last text typed was not
/// taken; empty (and taking no room) otherwise. The field clears it when it takes a value or is
/// typed into again.
class FieldNotice : public QLabel {
    Q_OBJECT
public:
    explicit FieldNotice(QWidget* parent = nullptr);
    /// Shows `text`; an empty text hides the notice.
    void say(const QString& text);
    /// Hides the notice whenever `field` is typed into.
    void clearWhenEdited(QLineEdit* field);

signals:
    /// The notice was shown (true) or hidden (false) by `say`.
    void shownChanged(bool shown);

private:
    void applyLook();
};

}  // namespace ostinel::ui
