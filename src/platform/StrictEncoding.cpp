/*
 * Parses and writes UUIDs and base64 in one exact form each. The text is first checked character
 * by character, so anything outside the accepted form is refused before a value is built.
 * uuidFromText checks the layout itself before handing the text to Qt. base64Decode decodes four
 * characters at a time and enforces the padding rules, while encoding simply uses Qt's standard
 * form.
 */
#include "platform/StrictEncoding.h"

namespace ostinel {

namespace {

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::optional<QUuid> uuidFromText(std::string_view text) {
    // 36 characters: 32 hex digits and 4 dashes.
    if (text.size() != 36) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Dashes must sit exactly at indices 8, 13, 18 and 23, and every other character must be a
        // hex digit of either case.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isHexDigit(text[i])) return std::nullopt;
    }
    const QUuid uuid = QUuid::fromString(QLatin1StringView(text.data(), static_cast<qsizetype>(text.size())));
    // The shape check above leaves nothing for Qt to refuse; the null UUID is a valid value.
    return uuid;
}

QString uuidText(const QUuid& uuid) {
    return uuid.toString(QUuid::WithoutBraces).toUpper();
}

std::optional<QByteArray> base64Decode(std::string_view text) {
    // Strict base64 always comes in whole groups of four characters, so "" decodes to no bytes and
    // "QQ" is refused.
    if (text.size() % 4 != 0) return std::nullopt;
    QByteArray bytes;
    // Each group gives at most three bytes, so this reserves no more than the text's own size.
    bytes.reserve(static_cast<qsizetype>(text.size() / 4 * 3));
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int values[4];
        // Counts "=" in this group; a letter after an "=" is refused below.
        int padding = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = text[i + static_cast<std::size_t>(j)];
            if (c == '=') {
                // Padding only in the last group, only in its last two places, and only at the end.
                if (!last || j < 2) return std::nullopt;
                ++padding;
                values[j] = 0;
            } else {
                // A data character after padding, as in "QQ=A", is refused.
                if (padding > 0) return std::nullopt;
                values[j] = base64Value(c);
                if (values[j] < 0) return std::nullopt;
            }
        }
        // Four 6-bit values make 24 bits. For "TWE=" the values 19, 22, 4 and 0 give the bytes
        // 0x4D and 0x61 ("Ma"), and the third byte is dropped because of the one padding
        // character.
        const unsigned group = (static_cast<unsigned>(values[0]) << 18) | (static_cast<unsigned>(values[1]) << 12) |
                               (static_cast<unsigned>(values[2]) << 6) | static_cast<unsigned>(values[3]);
        bytes.append(static_cast<char>((group >> 16) & 0xFF));
        // One "=" drops the last byte and two drop the last two; the dropped bytes hold only zeros
        // taken from the padding.
        if (padding < 2) bytes.append(static_cast<char>((group >> 8) & 0xFF));
        if (padding < 1) bytes.append(static_cast<char>(group & 0xFF));
    }
    return bytes;
}

QByteArray base64Encode(const QByteArray& bytes) {
    return bytes.toBase64(QByteArray::Base64Encoding);
}

}  // namespace ostinel
