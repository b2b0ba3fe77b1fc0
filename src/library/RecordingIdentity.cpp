/*
 * Identifies a song's recording. `fileStamp` asks the file system for the file's size and
 * modification time, `audioFingerprint` hashes the decoded audio with SHA-256, and
 * `identifyRecording` joins the two, adding the fingerprint only when a buffer is passed. Calls
 * share no state.
 */
#include "library/RecordingIdentity.h"

#include "library/StemPaths.h"
#include "platform/Date.h"

#include <QCryptographicHash>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace ostinel {

namespace {

constexpr std::uint32_t stretchCount = 8;
constexpr std::uint32_t stretchFrames = 2048;

// Feeds the value as eight bytes, least significant first, so the digest does not depend on the
// machine's byte order.
void addInteger(QCryptographicHash& hash, std::uint64_t value) {
    std::array<char, 8> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    hash.addData(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

}  // namespace

std::string audioFingerprint(const PcmBuffer& decoded) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    const std::uint32_t frames = decoded.frameLength();
    const std::uint32_t channels = decoded.format().channelCount;
    addInteger(hash, frames);
    addInteger(hash, channels);
    // The sample rate enters in rounded thousandths, so 44100.0 is hashed as 44100000. A negative
    // rate counts as 0.
    addInteger(hash, static_cast<std::uint64_t>(std::llround(std::max(decoded.format().sampleRate, 0.0) * 1000.0)));
    const std::uint32_t length = std::min(frames, stretchFrames);
    QByteArray samples;
    samples.reserve(static_cast<qsizetype>(length) * 2);
    // With zero frames the loop does not run, and the digest covers only the frame count, channel
    // count and rate.
    for (std::uint32_t stretch = 0; stretch < stretchCount && length > 0; ++stretch) {
        // First and last stretch at the ends; the others evenly between.
        const std::uint64_t start = static_cast<std::uint64_t>(frames - length) * stretch / (stretchCount - 1);
        for (std::uint32_t channel = 0; channel < channels; ++channel) {
            const float* data = decoded.channelData(channel) + start;
            samples.clear();
            for (std::uint32_t i = 0; i < length; ++i) {
                // NaN becomes 0 and other values are clamped to ±1 before scaling, so the 16-bit
                // conversion stays in range. Each sample is appended low byte first.
                const float sample = std::isnan(data[i]) ? 0.0f : std::clamp(data[i], -1.0f, 1.0f);
                const auto value = static_cast<std::int16_t>(std::lround(sample * 32767.0f));
                samples.append(static_cast<char>(value & 0xff));
                samples.append(static_cast<char>((value >> 8) & 0xff));
            }
            hash.addData(samples);
        }
    }
    return "v1-" + hash.result().toHex().toStdString();
}

RecordingIdentity fileStamp(const std::filesystem::path& file) {
    RecordingIdentity identity;
    const QFileInfo info(fromFilesystemPath(file));
    // A missing path or a directory gives an identity with no field set.
    if (!info.isFile()) return identity;
    identity.fileSize = info.size();
    const QDateTime modified = info.lastModified();
    if (modified.isValid()) {
        identity.fileModificationDate =
            Date::fromSecondsSince1970(static_cast<double>(modified.toMSecsSinceEpoch()) / 1000.0).secondsSinceReferenceDate;
    }
    return identity;
}

RecordingIdentity identifyRecording(const std::filesystem::path& file, const PcmBuffer* decoded) {
    RecordingIdentity identity = fileStamp(file);
    if (decoded) identity.audioFingerprint = audioFingerprint(*decoded);
    return identity;
}

}  // namespace ostinel
