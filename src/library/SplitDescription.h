#pragma once
// The description a split keeps beside its stems: "split.json" in the split's folder.
//
// library.json names a split's folder; the folder itself says what it holds, so a folder that no
// song names (a library restored from a backup, a folder copied in from another data folder) can
// be told to be a song's split, or not, by its content rather than by its name or its time. The
// description is the split's reference in the form library.json stores it: the model, the
// length and format of the stems, each stem with its volume, and the identity of the recording
// the split was made from (its audio's fingerprint above all). A split writes it into its folder
// before the folder appears; the volumes follow the mixer.
//
//     writeSplitDescription(folder, reference);              // replaced atomically
//     const SplitDescription read = readSplitDescription(folder);
//     if (read.state == SplitDescription::State::Read) ... read.reference names the folder's stems ...
//
// Read strictly: any fault (bad JSON, a wrong type, a stem path that leaves the folder, a volume
// out of 0...1) makes the whole description unreadable, and such a folder is never acted on.
// Any thread; each call touches only the folder it is given.

#include "library/Song.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace ostinel {

/// "split.json".
QString splitDescriptionFileName();

/// The description's bytes: `reference` as library.json writes a stem reference.
QByteArray encodeSplitDescription(const SongStemReference& reference);

struct SplitDescription {
    enum class State { Missing, Unreadable, Read };
    State state = State::Missing;
    /// When read: the reference, each stem's relativePath naming its file in the folder as it is
    /// called now ("<folder name>/<stem file>"), whatever folder name the description was written in.
    SongStemReference reference;
    /// Why it is unreadable.
    QString problem;
};

/// Reads "<folder>/split.json" (rules above). A link in its place counts as unreadable.
SplitDescription readSplitDescription(const QString& folder);

/// Writes the description of `reference` into `folder`, replacing any (see FileSaving). Returns
/// the reason when it could not be written.
std::optional<QString> writeSplitDescription(const QString& folder, const SongStemReference& reference);

/// The folder a reference's stems lie in, when they all lie in one folder directly inside the
/// stems root; none otherwise.
std::optional<QString> splitFolderOf(const SongStemReference& reference);

/// What writeSplitDescriptionOf did.
struct SplitDescriptionWrite {
    enum class Outcome {
        Same,          ///< the folder already describes the split as `reference` has it
        Written,       ///< the description now is `reference`
        NotThisSplit,  ///< the folder describes another split (copied over by hand): left alone
        NewerInFolder, ///< the folder's volumes were set later (`newer`): left alone
        NoFolder,      ///< the reference names no split folder that exists: nothing written
        Failed,        ///< it could not be written (`problem` says why)
    };
    Outcome outcome = Outcome::NoFolder;
    QString folder;
    /// What the folder held before: Missing or Unreadable when it was written for that reason.
    SplitDescription::State before = SplitDescription::State::Missing;
    QString problem;
    /// For NewerInFolder: what the folder says, its stems named as the folder is called now.
    SongStemReference newer;
};

/// Makes the description in the folder of `reference` say what `reference` says (its volumes,
/// the recording it was made from), so the split's two copies never disagree. A description
/// that is missing or cannot be read is written whole; one that describes another split (another
/// model or recording) is left alone, and so is one whose volumes were set after `reference`'s
/// (volumesSetAt): the later setting wins. The file's stamp the folder holds (size and time when
/// the split was made) is kept, and so is the fingerprint when `reference` has none.
SplitDescriptionWrite writeSplitDescriptionOf(const SongStemReference& reference);

}  // namespace ostinel
