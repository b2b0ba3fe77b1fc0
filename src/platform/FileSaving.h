#pragma once
// Replacing the application's own files without ever losing the old content.
//
// Every file the program rewrites (library.json, patterns.json, the model marker, stem files)
// goes through `replaceFile`: the new bytes go into a temporary file beside the target, every
// byte is checked to have reached the disk (write, fsync, close), and only then is the temporary
// renamed over the target. On any failure the old file stays as it was, the temporary is removed,
// and the caller gets the system's own reason ("No space left on device"). A process killed at
// any moment leaves either the old or the new file, plus at most one temporary file of our
// naming, which `removeStaleTemporaryFiles` clears at the next start.
//
// Also here: moving an unreadable state file aside under one name form for every file.
//
// Any thread; each call touches only the paths it is given.

#include <QByteArrayView>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

namespace ostinel {

/// The system's text for an errno value ("No space left on device").
QString systemErrorText(int errorNumber);

/// Makes the folder at `path` and every missing folder above it. Returns nothing when it is a
/// folder afterwards, else the system's reason ("Read-only file system", "Not a directory").
std::optional<QString> makeFolder(const QString& path);

/// Replaces the file at `path` with `bytes` (see above). A new file gets mode 0644, a replaced one
/// keeps its permission bits. Returns nothing on success, else the reason.
std::optional<QString> replaceFile(const QString& path, QByteArrayView bytes);

/// The temporary name used for `fileName`: ".<fileName>.<8 lower-case hex digits>.tmp".
QString temporaryFileNameFor(const QString& fileName, quint32 random);
/// True for a name of that form.
bool isTemporaryFileName(const QString& name);

/// Removes the regular files in `folder` whose names are ours: temporary names of the form
/// above, and `<name>.XXXXXX` (six letters or digits) for each name in `formerNames` (the form
/// earlier versions left behind). Returns the removed paths; failures are skipped silently.
QStringList removeStaleTemporaryFiles(const QString& folder, const QStringList& formerNames = {});

/// The outcome of moving a file aside: the new path, or why the file stayed where it was.
struct MovedAside {
    QString path;
    QString failure;
    bool ok() const { return failure.isEmpty(); }
};

/// The name an unreadable "<base>.json" is kept under:
/// "<base>.unreadable-YYYYMMDD-HHMMSS.json" (time in UTC), "-2", "-3", ... before ".json" when
/// that name is taken in `folder`.
QString unreadableFileAsideName(const QString& folder, const QString& fileName, const QDateTime& now);

/// Renames the file at `path` to unreadableFileAsideName, never over an existing file.
MovedAside moveUnreadableFileAside(const QString& path, const QDateTime& now = QDateTime::currentDateTimeUtc());

}  // namespace ostinel
