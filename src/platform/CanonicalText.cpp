#include "platform/CanonicalText.h"

#include <QHashFunctions>
#include <QList>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <iterator>

namespace ostinel {

bool textEquals(const QString& a, const QString& b) {
    if (a == b) return true;
    return a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

bool textEquals(const std::optional<QString>& a, const std::optional<QString>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || textEquals(*a, *b);
}

std::size_t textHash(const QString& text, std::size_t seed) {
    return qHash(text.normalized(QString::NormalizationForm_C), seed);
}

std::optional<QString> textRemainderAfterPrefix(const QString& text, const QString& prefix) {
    if (text.startsWith(prefix)) {
        // The usual case: the same code points. Still refuse a cut inside a character.
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
        finder.setPosition(prefix.size());
        if (finder.isAtBoundary()) return text.mid(prefix.size());
        return std::nullopt;
    }
    const QString normalText = text.normalized(QString::NormalizationForm_C);
    const QString normalPrefix = prefix.normalized(QString::NormalizationForm_C);
    if (!normalText.startsWith(normalPrefix)) return std::nullopt;
    if (normalPrefix.isEmpty()) return text;

    // Walk `text` one character at a time until its normalised head equals the prefix; a head
    // that overshoots means the prefix ends inside a character (e.g. before a combining mark).
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype position = 0;
    while ((position = finder.toNextBoundary()) != -1) {
        const QString head = text.left(position).normalized(QString::NormalizationForm_C);
        if (head == normalPrefix) return text.mid(position);
        if (head.size() > normalPrefix.size()) return std::nullopt;
    }
    return std::nullopt;
}

QString searchFolded(const QString& text) {
    // Letters that no decomposition takes apart, after case folding (so only lower case ones).
    static const struct {
        char32_t letter;
        const char* plain;
    } spelledOut[] = {
        {U'ß', "ss"}, {U'æ', "ae"}, {U'œ', "oe"}, {U'ø', "o"}, {U'ł', "l"}, {U'đ', "d"},
        {U'ð', "d"},  {U'þ', "th"}, {U'ı', "i"},  {U'ŀ', "l"}, {U'ħ', "h"},
    };
    const QString folded = text.normalized(QString::NormalizationForm_KD).toCaseFolded();
    QString result;
    result.reserve(folded.size());
    for (const char32_t c : QStringView(folded).toUcs4()) {
        if (QChar::category(c) == QChar::Mark_NonSpacing) continue;
        const auto entry = std::find_if(std::begin(spelledOut), std::end(spelledOut),
                                        [c](const auto& e) { return e.letter == c; });
        if (entry != std::end(spelledOut)) {
            result += QLatin1String(entry->plain);
        } else {
            result += QString::fromUcs4(&c, 1);
        }
    }
    return result;
}

bool searchMatches(const QString& text, const QString& typed) {
    return searchFolded(text).contains(searchFolded(typed));
}

}  // namespace ostinel
