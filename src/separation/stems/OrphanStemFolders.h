#pragma once
// Split folders in the stems root that no song refers to, settled at start-up.
//
// A split writes its folder whole, with a description of itself (SplitDescription), and the
// library records it right after. A folder nothing names is the musician's all the same: a kill
// between the two steps, a library restored from a backup, a folder copied in from another data
// folder, or one kept by hand. None of them is ever removed here (what a killed split left
// unfinished, its staging folder, is cleared by removeInterruptedStemWrites). A folder is taken
// back, as its song's active split with the volumes it had, only when it provably holds the
// stems of that song's recording:
//
// - its description reads (strictly) and names the recording's audio fingerprint;
// - every stem the model makes is there, a plain WAV file of the described length and format;
// - exactly one song fits: its file is named as the folder says and is there, it is as long as
//   the stems, it has no split of that model whose files are all there, and its audio, decoded
//   now, has that fingerprint (a touched or re-tagged file still does; another recording of the
//   same name does not);
// - of several such folders for one song and model, the newest.
//
// Everything else is left exactly as it is: a folder without a description or with a corrupt
// one (which is told as a file notice, naming the folder), a hand-reduced one, another recording's, and every folder at all when the library could
// not be read whole. Only folders directly in the stems root and named as split folders are
// looked at; symbolic links are never followed.

#include "library/Library.h"

#include <QString>
#include <QUuid>

#include <vector>

namespace ostinel {

struct AdoptedStemFolder {
    QString folder;  ///< the folder's absolute path
    QUuid songID;
    QString title;   ///< the song's title when it was taken back
};

/// "Found the stems of “<title>” from an earlier split and took them back".
QString adoptedStemFolderNotice(const QString& title);

/// "The split of “<title>” was interrupted before its stems were in place; split it again to have
/// them." for a split a kill stopped, whose staging folder bears `folderTitle` (the song file's
/// name, cut as a split folder's is): the title the library gives each song of that file name,
/// which the musician may have renamed; the file's name only when no song has it.
QString interruptedSplitNotice(const Library& library, const QString& folderTitle);

/// Every split in the stems root made from the recording whose audio has `fingerprint`, of a
/// file named `fileBaseName` (without extension), whole (as above) and of a model this build
/// offers, newest first, for the song `songID` of `library`: folders that song names are
/// included, folders any other song names never are (a second copy of one recording is a song
/// of its own, and splits anew). For a song whose own splits are of another recording (its
/// original file given back after it was trimmed and split again) or that has none (removed and
/// added again). Reads descriptions and WAV headers only.
std::vector<SongStemReference> splitsOfRecording(const Library& library, const QUuid& songID, const QString& fileBaseName,
                                                 const QString& fingerprint);

/// Settles the unreferenced split folders (above) and records adopted ones in `library` (which
/// saves). Call once at start-up, before any split runs: a split's own folder is unreferenced
/// until it ends. Decodes only the files of songs that a described folder may belong to.
std::vector<AdoptedStemFolder> settleUnreferencedStemFolders(Library& library);

}  // namespace ostinel
