#pragma once
// A 32-bit float WAVE file written byte by byte (interleaved, as the format stores it), so that
// the reading side is tested against a file made independently of it.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace ostinel::testing {

/// channelMajor holds each channel's samples after the other's. Returns whether the file was written.
inline bool writeFloatWav(const std::filesystem::path& path, const std::vector<float>& channelMajor,
                          std::int64_t channels, std::int64_t sampleRate) {
    const auto frames = static_cast<std::uint32_t>(static_cast<std::int64_t>(channelMajor.size()) / channels);
    const auto dataBytes = static_cast<std::uint32_t>(frames * channels * 4);
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF)); };
    auto u16 = [&](std::uint16_t v) { for (int i = 0; i < 2; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF)); };
    out.write("RIFF", 4);
    u32(36 + dataBytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(3);  // IEEE float
    u16(static_cast<std::uint16_t>(channels));
    u32(static_cast<std::uint32_t>(sampleRate));
    u32(static_cast<std::uint32_t>(sampleRate * channels * 4));
    u16(static_cast<std::uint16_t>(channels * 4));
    u16(32);
    out.write("data", 4);
    u32(dataBytes);
    for (std::uint32_t t = 0; t < frames; ++t) {
        for (std::int64_t c = 0; c < channels; ++c) {
            std::uint32_t bits;
            std::memcpy(&bits, &channelMajor[static_cast<std::size_t>(c * frames + t)], 4);
            u32(bits);
        }
    }
    out.close();
    return static_cast<bool>(out);
}

}  // namespace ostinel::testing
