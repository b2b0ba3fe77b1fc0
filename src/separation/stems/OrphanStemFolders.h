#pragma once
// Split folders in the stems root that no song refers to, settled at start-up.
//
// A split writes its folder whole and the library records it right after; a kill in between
// leaves a complete folder that nothing names, and the next split of the song writes another
// beside it. At start-up, before any split can run, each such folder is judged against the
// library:
//
// - adopted, as the song's active split, when it is a complete split (the stem files of one
//   model, of one length and format) of exactly one song's current recording: a file named as
//   the folder says, not changed since the split began, as long as the stems, and with no split
//   of that model already;
// - removed when it belongs to a song by its name but is not that (incomplete, of a recording
//   that has changed since, or a second split of a model the song has);
// - left alone otherwise: a folder of a song no longer in the library (deleting a song keeps its
//   stems), of a song whose file cannot be found now, of several songs at once, one that holds
//   anything but plain WAV files, and every folder at all when the library could not be read
//   whole.
//
// Only folders directly in the stems root and named as split folders are looked at; symbolic
// links are never followed, and nothing outside the stems root is touched.

#include "library/Library.h"

#include <QStringList>

namespace ostinel {

struct SettledStemFolders {
    QStringList adopted;  ///< folders now recorded as a song's split
    QStringList removed;  ///< folders deleted
};

/// Settles the unreferenced split folders (above) and records adopted ones in `library` (which
/// saves). Call once at start-up, before any split runs: a split's own folder is unreferenced
/// until it ends.
SettledStemFolders settleUnreferencedStemFolders(Library& library);

}  // namespace ostinel
