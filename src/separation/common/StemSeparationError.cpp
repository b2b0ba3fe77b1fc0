/*
 * Builds the stem-job errors. Every factory except noTrackLoaded and trackChanged goes through
 * invalidConfiguration, so its text is both the payload and the exact message the user sees.
 */
#include "separation/common/StemSeparationError.h"

#include <cctype>

namespace ostinel {

StemSeparationError StemSeparationError::invalidConfiguration(const std::string& text) {
    // Payload and message are the same string.
    return {Kind::invalidConfiguration, text, text};
}

StemSeparationError StemSeparationError::noTrackLoaded() {
    // Fixed message and an empty payload. The same holds for trackChanged.
    return {Kind::noTrackLoaded, {}, "No loaded track is available for stem separation."};
}

StemSeparationError StemSeparationError::trackChanged() {
    return {Kind::trackChanged, {}, "The loaded track changed before stem separation finished."};
}

StemSeparationError StemSeparationError::noRemoteCatalogEntry(std::string_view rawValue) {
    return invalidConfiguration("No remote catalog entry for " + std::string(rawValue) + ".");
}

// The status is written in decimal, so 404 gives "Download failed for x with HTTP 404.".
StemSeparationError StemSeparationError::downloadFailed(std::string_view fileName, int httpStatus) {
    return invalidConfiguration("Download failed for " + std::string(fileName) + " with HTTP " +
                                std::to_string(httpStatus) + ".");
}

StemSeparationError StemSeparationError::checksumMismatch(std::string_view fileName) {
    return invalidConfiguration("Downloaded " + std::string(fileName) + " did not match the expected checksum.");
}

StemSeparationError StemSeparationError::bundleIncomplete(std::string_view displayName) {
    std::string lower(displayName);
    // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return invalidConfiguration("Downloaded " + lower + " bundle is incomplete.");
}

// This text and the one in savedStemsDoNotMatchFile end without a full stop, unlike the other
// messages.
StemSeparationError StemSeparationError::savedReferenceHasNoStems() {
    return invalidConfiguration("The saved stem reference does not contain any stems");
}

// The file name is inserted exactly as given.
StemSeparationError StemSeparationError::savedStemFileMissing(std::string_view fileName) {
    return invalidConfiguration("Saved stem file is missing: " + std::string(fileName));
}

StemSeparationError StemSeparationError::savedStemsDoNotMatchFile() {
    return invalidConfiguration("Saved stems do not match the loaded file");
}

}  // namespace ostinel
