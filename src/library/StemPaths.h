#pragma once
// Where stem files live and how a song stores their location.
//
// Every split writes its stems into one folder directly inside the stems root
// ("<app folder>/Stems"); a song stores each stem as a path relative to that root, so the
// library survives the data folder moving. Stored paths come from library.json and are
// untrusted: `stemFileLocation` only ever answers with a file inside the root.
// Main thread or any thread: the functions read file metadata only and change nothing.

#include <QString>

#include <filesystem>
#include <optional>

namespace ostinel {

/// "<app folder>/Stems". Creates nothing; the split job creates it with its first folder.
QString stemsRootDirectory();

/// The text to store as `relativePath` for the stem file at `filePath`:
/// - with symbolic links resolved on both sides (also for paths that do not exist yet), the
///   part after "<root>/" when the file lies below the root (compared by canonical equivalence,
///   cut by whole characters, returned as the file path writes it);
/// - otherwise the last two components of `filePath` as given, joined by "/" (all of them when
///   it has fewer), so a split folder elsewhere keeps its folder and file name.
QString stemRelativePath(const QString& filePath);
QString stemRelativePath(const std::filesystem::path& filePath);

/// The stem file a stored `relativePath` names: the root with it appended. Nothing when the text
/// is empty or absolute, has a ".." component, or (symbolic links resolved) leads outside the
/// root; callers treat that as a missing stem file. Does not check that the file exists.
std::optional<QString> stemFileLocation(const QString& relativePath);

/// `path` with symbolic links resolved in the part that exists and "." and ".." removed in the
/// rest; a relative path is returned unchanged.
QString resolvingSymlinks(const QString& path);

/// Conversions between Qt and standard paths in the file system's own encoding.
std::filesystem::path toFilesystemPath(const QString& path);
QString fromFilesystemPath(const std::filesystem::path& path);

}  // namespace ostinel
