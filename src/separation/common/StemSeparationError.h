#pragma once
// The error of stem splitting, model installation and saved-stem loading. `what()` and
// `errorDescription()` give the user's message exactly. Thrown on the main thread by the stem
// jobs; a value, safe to copy.

#include <stdexcept>
#include <string>
#include <string_view>

namespace ostinel {

class StemSeparationError : public std::runtime_error {
public:
    enum class Kind { invalidConfiguration, noTrackLoaded, trackChanged };

    /// The message is the carried text itself.
    static StemSeparationError invalidConfiguration(const std::string& text);
    /// "No loaded track is available for stem separation."
    static StemSeparationError noTrackLoaded();
    /// "The loaded track changed before stem separation finished."
    static StemSeparationError trackChanged();

    // The texts every invalidConfiguration of the system carries.
    /// "No remote catalog entry for <raw value>."
    static StemSeparationError noRemoteCatalogEntry(std::string_view rawValue);
    /// "Download failed for <file name> with HTTP <status>."
    static StemSeparationError downloadFailed(std::string_view fileName, int httpStatus);
    /// "Downloaded <file name> did not match the expected checksum."
    static StemSeparationError checksumMismatch(std::string_view fileName);
    /// "Downloaded <display name in lower case> bundle is incomplete."
    static StemSeparationError bundleIncomplete(std::string_view displayName);
    /// "The saved stem reference does not contain any stems"
    static StemSeparationError savedReferenceHasNoStems();
    /// "Saved stem file is missing: <last path component>"
    static StemSeparationError savedStemFileMissing(std::string_view fileName);
    /// "Saved stems do not match the loaded file": made from a recording of another length.
    static StemSeparationError savedStemsDoNotMatchFile();

    Kind kind() const noexcept { return kind_; }
    /// The carried text of invalidConfiguration; empty for the other kinds.
    const std::string& payload() const noexcept { return payload_; }
    std::string errorDescription() const { return what(); }

private:
    StemSeparationError(Kind kind, std::string payload, const std::string& message)
        : std::runtime_error(message), kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    std::string payload_;
};

}  // namespace ostinel
