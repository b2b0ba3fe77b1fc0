#pragma once
// What identifies the recording a song's file holds, beyond its length: the file's size and
// modification time, and a fingerprint of its decoded audio. A split is stamped with the identity
// of the recording it was made from, and a saved split is played only over that recording.
//
//     const RecordingIdentity loaded = identifyRecording(path, player.audioBuffer.get());
//     if (reference.fitsRecording(seconds, loaded)) ... play the saved stems ...
//
// Cheap: two file-system calls and a hash of eight short stretches of the audio (a few tens of
// thousands of samples, whatever the song's length). Any thread.

#include "library/StemSeparationResult.h"
#include "platform/audio/PcmBuffer.h"

#include <filesystem>
#include <string>

namespace ostinel {

/// The fingerprint of decoded audio: a SHA-256 digest (as "v1-" and 64 hexadecimal digits) of
/// its length, format and eight evenly spaced stretches of 2048 frames, first and last included,
/// each sample rounded to 16 bits. Another take of the same length differs in it, and the same
/// file decodes to the same fingerprint every time.
std::string audioFingerprint(const PcmBuffer& decoded);

/// The file's size and modification time as the file system tells them now (each unknown when
/// it cannot be read), and the fingerprint of `decoded` when given.
RecordingIdentity identifyRecording(const std::filesystem::path& file, const PcmBuffer* decoded);

/// The file's size and modification time only.
RecordingIdentity fileStamp(const std::filesystem::path& file);

}  // namespace ostinel
