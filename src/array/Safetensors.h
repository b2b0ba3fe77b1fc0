#pragma once

// Reading and writing safetensors files: an 8-byte little-endian header length N, N bytes of
// JSON mapping names to {"dtype", "shape", "data_offsets": [begin, end]} (plus an optional
// "__metadata__" object of strings), then the data area.
//
// The reader trusts nothing: the header length must lie within the file, the header must be a
// JSON object, every dtype known, every shape a list of non-negative integers whose byte size
// fits in 64 bits and equals end - begin, and every range inside the data area. Any fault throws
// SafetensorsError before an array is returned; memory is bounded by the file's own size.
// float16, bfloat16 and float64 become float32; 8-, 16- and 64-bit integers become int32 (a
// 64-bit value outside the int32 range is an error); BOOL becomes boolean.
//
// Threads: pure functions of their arguments; safe from any thread.

#include "array/Array.h"

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ostinel::array {

class SafetensorsError : public std::runtime_error {
public:
    enum class Kind { unreadable, malformed, unwritable };
    SafetensorsError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

struct SafetensorsContents {
    std::map<std::string, Array> arrays;
    std::map<std::string, std::string> metadata;
};

SafetensorsContents loadSafetensors(const std::string& path);
SafetensorsContents parseSafetensors(std::string_view bytes);

// How float32 arrays are stored by the writer (tests use the half-precision forms to check the
// reader's conversion).
enum class FloatStorage { float32, float16, bfloat16 };

std::string serializeSafetensors(const std::map<std::string, Array>& arrays,
                                 const std::map<std::string, std::string>& metadata = {},
                                 FloatStorage floatStorage = FloatStorage::float32);
// Writes through a temporary file and a rename, so a reader never sees half a file.
void saveSafetensors(const std::string& path, const std::map<std::string, Array>& arrays,
                     const std::map<std::string, std::string>& metadata = {},
                     FloatStorage floatStorage = FloatStorage::float32);

}  // namespace ostinel::array
