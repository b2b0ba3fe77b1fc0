#pragma once
// Bookmarks: a lasting reference to a file the user chose, kept in the song library.
//
// There is no sandbox here, so a bookmark is a small versioned blob: the file's absolute path
// and its identity (device and inode) at creation. Resolving finds the file at that path and
// reports it stale when the path now holds a different file (the user replaced it); a missing
// file is an error. "Access" is a readability check that brackets each use of the file, so the
// callers keep the start/stop discipline of a sandboxed platform.
//
// Bookmark bytes come from library.json and are untrusted: every length and field is checked,
// nothing is allocated beyond the blob's own size, and a damaged blob is a BookmarkError.
// Functions are pure apart from reading file metadata; safe on any thread.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <stdexcept>

namespace ostinel {

class BookmarkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Creation option bits, as the library asks for them (security scope, read-only access).
enum BookmarkOption : std::uint32_t {
    bookmarkWithSecurityScope = 0x800,
    bookmarkSecurityScopeAllowOnlyReadAccess = 0x1000,
};

/// Makes a bookmark of the existing file or folder at absolute `path` (symbolic links followed
/// for the identity; the path is kept as given, cleaned). Throws BookmarkError when `path` is
/// not absolute or nothing exists there.
QByteArray createBookmark(const QString& path, std::uint32_t options);

struct ResolvedBookmark {
    QString path;              ///< where the file is
    bool isStale = false;      ///< the path now holds a different file than when bookmarked
    std::uint32_t options = 0; ///< the creation options
};

/// Throws BookmarkError when the blob is damaged or of an unknown version, or when nothing
/// exists at its path any more.
ResolvedBookmark resolveBookmark(const QByteArray& bookmark);

/// Begins use of a bookmarked file: true when it can be read now. Balanced by stop only when
/// it returned true.
bool startAccessingSecurityScopedResource(const QString& path);
/// Ends use of a bookmarked file.
void stopAccessingSecurityScopedResource(const QString& path);

}  // namespace ostinel
