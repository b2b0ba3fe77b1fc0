#pragma once
// Strict text forms of identifiers and bytes in the state files.
//
// UUID: only the 8-4-4-4-12 hexadecimal form (either case on reading; upper case on writing).
// Qt's own parser also takes braces and other shapes, which the files never hold.
// Base64: the standard alphabet with "=" padding to a multiple of four, no line breaks, no
// spaces; anything else is refused rather than guessed at. Pure functions; safe on any thread.

#include <QByteArray>
#include <QString>
#include <QUuid>

#include <optional>
#include <string_view>

namespace ostinel {

/// The identifier in `text`, or nothing when `text` is not exactly 8-4-4-4-12 hex digits.
std::optional<QUuid> uuidFromText(std::string_view text);
/// "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
QString uuidText(const QUuid& uuid);

/// The bytes of strict base64 `text`, or nothing.
std::optional<QByteArray> base64Decode(std::string_view text);
/// Standard alphabet, padded, one line.
QByteArray base64Encode(const QByteArray& bytes);

}  // namespace ostinel
