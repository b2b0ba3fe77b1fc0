/*
 * Serializes an absolute path together with the device and inode that stat reports for it, and
 * later turns that blob back into a path, marking it stale when the file now found there has
 * another identity. createBookmark appends the fields in order, and resolveBookmark reads them
 * back at fixed offsets that must match: magic at 0, version at 4, options at 6, device at 10,
 * inode at 18, path length at 26, path bytes from 30. The two security-scoped functions only check
 * that the file exists and is readable, or do nothing.
 */
#include "platform/Bookmark.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <optional>
#include <sys/stat.h>

namespace ostinel {

namespace {

// Layout, little-endian: "OSBM", version u8, reserved u8, options u32, device u64, inode u64,
// path length u32, path bytes (the file system's own encoding). Nothing follows the path.
constexpr char magic[4] = {'O', 'S', 'B', 'M'};
constexpr std::uint8_t currentVersion = 1;
// 30 bytes, the offset at which the path begins.
constexpr qsizetype headerSize = 4 + 1 + 1 + 4 + 8 + 8 + 4;
// Bounds the path when writing and when reading, so a damaged length field cannot claim more.
constexpr std::uint32_t maximumPathBytes = 64 * 1024;

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

void appendLittleEndian(QByteArray& out, std::uint64_t value, int bytes) {
    // Lowest byte first: 0x0102 written with 4 bytes appends 02 01 00 00.
    for (int i = 0; i < bytes; ++i) out.append(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint64_t readLittleEndian(const QByteArray& in, qsizetype offset, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        // The unsigned char cast keeps bytes of 0x80 and above from being sign-extended into the
        // upper bits.
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[offset + i])) << (8 * i);
    }
    return value;
}

// The errno of a failed stat, or nothing on success.
std::optional<int> identityOf(const QByteArray& nativePath, FileIdentity& identity) {
    struct stat info {};
    // stat follows symbolic links, so the identity is that of the file a link leads to.
    if (::stat(nativePath.constData(), &info) != 0) return errno;
    identity.device = static_cast<std::uint64_t>(info.st_dev);
    identity.inode = static_cast<std::uint64_t>(info.st_ino);
    return std::nullopt;
}

}  // namespace

QByteArray createBookmark(const QString& path, std::uint32_t options) {
    if (path.isEmpty() || !QDir::isAbsolutePath(path)) {
        throw BookmarkError("Cannot bookmark \"" + path.toStdString() + "\": the path is not absolute.");
    }
    const QString cleanPath = QDir::cleanPath(path);
    const QByteArray nativePath = QFile::encodeName(cleanPath);
    // An embedded NUL would cut the path short once it is passed to stat as a C string.
    if (nativePath.contains('\0') || nativePath.size() > static_cast<qsizetype>(maximumPathBytes)) {
        throw BookmarkError("Cannot bookmark \"" + cleanPath.toStdString() + "\": the path is not valid.");
    }
    FileIdentity identity;
    if (const auto error = identityOf(nativePath, identity)) {
        throw BookmarkError("Cannot bookmark \"" + cleanPath.toStdString() + "\": " + std::strerror(*error) + ".");
    }
    QByteArray blob;
    blob.reserve(headerSize + nativePath.size());
    blob.append(magic, 4);
    blob.append(static_cast<char>(currentVersion));
    blob.append('\0');
    appendLittleEndian(blob, options, 4);
    appendLittleEndian(blob, identity.device, 8);
    appendLittleEndian(blob, identity.inode, 8);
    appendLittleEndian(blob, static_cast<std::uint64_t>(nativePath.size()), 4);
    blob.append(nativePath);
    return blob;
}

ResolvedBookmark resolveBookmark(const QByteArray& bookmark) {
    // The header must be complete before any field is read at its fixed offset.
    if (bookmark.size() < headerSize || std::memcmp(bookmark.constData(), magic, 4) != 0) {
        throw BookmarkError("The bookmark data is damaged.");
    }
    if (static_cast<std::uint8_t>(bookmark[4]) != currentVersion) {
        throw BookmarkError("The bookmark was made by a newer version of Ostinel.");
    }
    ResolvedBookmark resolved;
    resolved.options = static_cast<std::uint32_t>(readLittleEndian(bookmark, 6, 4));
    const FileIdentity stored{readLittleEndian(bookmark, 10, 8), readLittleEndian(bookmark, 18, 8)};
    const std::uint64_t pathBytes = readLittleEndian(bookmark, 26, 4);
    // The length must match the remaining bytes exactly: a 40-byte blob must declare 10.
    if (pathBytes == 0 || pathBytes > maximumPathBytes ||
        static_cast<std::uint64_t>(bookmark.size() - headerSize) != pathBytes) {
        throw BookmarkError("The bookmark data is damaged.");
    }
    const QByteArray nativePath = bookmark.mid(headerSize);
    // front() has a byte to read because a zero length was refused above.
    if (nativePath.contains('\0') || nativePath.front() != '/') {
        throw BookmarkError("The bookmark data is damaged.");
    }
    resolved.path = QFile::decodeName(nativePath);
    FileIdentity current;
    if (const auto error = identityOf(nativePath, current)) {
        throw BookmarkError("The bookmarked file \"" + resolved.path.toStdString() + "\" cannot be found: " +
                            std::strerror(*error) + ".");
    }
    // A file replaced or moved at the same path is only stale, while a missing file throws.
    resolved.isStale = current.device != stored.device || current.inode != stored.inode;
    return resolved;
}

bool startAccessingSecurityScopedResource(const QString& path) {
    const QFileInfo info(path);
    // Access here means only that the file exists and is readable at the time of the call.
    return info.exists() && info.isReadable();
}

void stopAccessingSecurityScopedResource(const QString&) {}

}  // namespace ostinel
