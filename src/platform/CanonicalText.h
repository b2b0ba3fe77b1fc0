#pragma once
// Text comparison by canonical equivalence: "é" written as one code point equals "e" followed by
// a combining acute accent. Titles, model names, stem names and path prefixes of the song
// library compare this way, and paths are cut by user-perceived characters (grapheme clusters),
// never inside one. A looser form serves searches typed by hand. Pure functions; safe on any
// thread.

#include <QString>

#include <cstddef>
#include <optional>

namespace ostinel {

/// True when `a` and `b` are canonically equivalent.
bool textEquals(const QString& a, const QString& b);
/// Same, for optional texts: none equals none and never equals a text.
bool textEquals(const std::optional<QString>& a, const std::optional<QString>& b);
/// A hash that agrees with textEquals.
std::size_t textHash(const QString& text, std::size_t seed = 0);

/// When `text` begins, in whole characters, with something canonically equivalent to `prefix`,
/// the rest of `text` after it, as written in `text` (not normalised); otherwise nothing.
std::optional<QString> textRemainderAfterPrefix(const QString& text, const QString& prefix);

/// `text` as a search compares it, the way music players find titles: compatibility-decomposed,
/// without accents (combining marks), case-folded, and with the letters that carry no separate
/// accent spelled out in plain ones ("ß" as "ss", "æ" as "ae", "ø" as "o", "ł" as "l"...).
QString searchFolded(const QString& text);
/// True when `text` holds `typed` once both are folded for search; an empty `typed` is in any text.
bool searchMatches(const QString& text, const QString& typed);

}  // namespace ostinel
