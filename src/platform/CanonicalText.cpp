#include "platform/CanonicalText.h"

#include <QHashFunctions>
#include <QTextBoundaryFinder>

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

}  // namespace ostinel
