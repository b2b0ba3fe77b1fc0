/*
 * Reads and writes the safetensors format: an 8-byte header length, a JSON header that names each
 * tensor's dtype, shape and byte range, then a data area. Parsing checks every entry against the
 * data area before convert turns its bytes into one of the library's dtypes. Half, bfloat16 and
 * double are widened or narrowed to float32, and the smaller and 64-bit integer types become
 * int32, checked for range. Serialising runs the other way, with optional float16 or bfloat16
 * storage. Saving writes a temporary file and renames it over the target, and every failure is a
 * SafetensorsError of a given kind.
 */
#include "array/Safetensors.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>

namespace ostinel::array {

namespace {

using Json = nlohmann::json;

// A header larger than this is not a weights file we wrote or will ever read.
constexpr uint64_t kMaxHeaderBytes = 100ull * 1024 * 1024;

// Declared noreturn, so callers such as jsonSize may end on it without a return value.
[[noreturn]] void malformed(const std::string& message) {
    throw SafetensorsError(SafetensorsError::Kind::malformed, "Malformed safetensors data: " + message);
}

// Moves half-precision fields into float32 positions: the exponent bias changes from 15 to 127,
// and the 10 mantissa bits move up by 13.
float halfToFloat(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    const uint32_t exponent = (h >> 10) & 0x1fu;
    uint32_t mantissa = h & 0x3ffu;
    uint32_t bits;
    if (exponent == 0) {
        if (mantissa == 0) {
            bits = sign;
        } else {
            // Subnormal half: normalise into a float.
            int e = -1;
            do {
                ++e;
                mantissa <<= 1;
            } while ((mantissa & 0x400u) == 0);
            // For example, mantissa 0x200 takes one shift to reach bit 0x400, so e = 0. The float
            // exponent is then 112, giving 2^-15, the value of that subnormal half.
            bits = sign | (static_cast<uint32_t>(127 - 15 - e) << 23) | ((mantissa & 0x3ffu) << 13);
        }
    } else if (exponent == 0x1f) {
        // Exponent 31 is infinity or NaN; the NaN payload is kept in the top mantissa bits.
        bits = sign | 0x7f800000u | (mantissa << 13);
    } else {
        bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
    }
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Rounds float32 to the nearest half, with ties going to the even value.
uint16_t floatToHalf(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
    const uint32_t exponent = (bits >> 23) & 0xffu;
    uint32_t mantissa = bits & 0x7fffffu;
    // NaN is forced to a quiet NaN (bit 0x200), so a payload lost by the shift cannot turn it into
    // infinity.
    if (exponent == 0xff) return static_cast<uint16_t>(sign | 0x7c00u | (mantissa ? 0x200u : 0u));
    const int e = static_cast<int>(exponent) - 127 + 15;
    // Too large for half: infinity with the sign kept.
    if (e >= 0x1f) return static_cast<uint16_t>(sign | 0x7c00u);
    // Subnormal results. The implicit leading bit is restored and shifted down by 14 - e. Anything
    // below e = -10 rounds to a signed zero.
    if (e <= 0) {
        if (e < -10) return sign;
        mantissa |= 0x800000u;
        const int shift = 14 - e;
        uint32_t half = mantissa >> shift;
        const uint32_t rest = mantissa & ((1u << shift) - 1u);
        const uint32_t halfway = 1u << (shift - 1);
        if (rest > halfway || (rest == halfway && (half & 1u))) ++half;
        return static_cast<uint16_t>(sign | half);
    }
    // For example, 1.0f has e = 15, which gives 0x3C00. The dropped 13 bits are compared with the
    // halfway value 0x1000.
    uint32_t half = (static_cast<uint32_t>(e) << 10) | (mantissa >> 13);
    const uint32_t rest = mantissa & 0x1fffu;
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;  // may carry into the exponent: correct
    return static_cast<uint16_t>(sign | half);
}

float bfloat16ToFloat(uint16_t b) {
    const uint32_t bits = static_cast<uint32_t>(b) << 16;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Keeps the top 16 bits of a float32, rounding to nearest with ties to even.
uint16_t floatToBfloat16(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    // Sets a quiet bit so a NaN whose payload is only in the low bits does not become infinity.
    if ((bits & 0x7f800000u) == 0x7f800000u && (bits & 0x7fffffu)) return static_cast<uint16_t>((bits >> 16) | 0x40u);
    // Adding 0x7FFF plus the lowest kept bit rounds exact ties up only when that bit is 1. A carry
    // may step into the exponent, or up to infinity.
    const uint32_t rounding = 0x7fffu + ((bits >> 16) & 1u);
    return static_cast<uint16_t>((bits + rounding) >> 16);
}

struct FileType {
    const char* name;
    int64_t size;
};

// The dtypes this reader accepts, with the bytes per element used to check each entry's byte
// range.
const FileType kTypes[] = {{"F32", 4}, {"F16", 2}, {"BF16", 2}, {"F64", 8}, {"I32", 4}, {"U32", 4}, {"I64", 8},
                           {"U64", 8}, {"I16", 2}, {"U16", 2}, {"I8", 1},  {"U8", 1},  {"BOOL", 1}};

const FileType* findType(const std::string& name) {
    for (const FileType& t : kTypes) {
        if (name == t.name) return &t;
    }
    return nullptr;
}

// memcpy reads values that need not be aligned within the byte buffer.
template <typename T>
T readLE(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Accepts JSON integers in [0, INT64_MAX]; a float, a string or a negative value is malformed.
int64_t jsonSize(const Json& v, const std::string& what) {
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) malformed(what + " is too large");
        return static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) {
        const int64_t i = v.get<int64_t>();
        if (i < 0) malformed(what + " is negative");
        return i;
    }
    malformed(what + " is not a whole number");
}

// count elements start at data. The caller has already checked that count * type.size bytes lie
// inside the data area.
Array convert(const std::string& name, const FileType& type, const Shape& shape, const char* data, int64_t count) {
    const std::string t = type.name;
    if (t == "F32") {
        Array a = Array::empty(shape);
        if (count) std::memcpy(a.mutableData<float>(), data, static_cast<size_t>(count) * 4);
        return a;
    }
    if (t == "F16" || t == "BF16" || t == "F64") {
        Array a = Array::empty(shape);
        float* o = a.mutableData<float>();
        for (int64_t i = 0; i < count; ++i) {
            if (t == "F16") o[i] = halfToFloat(readLE<uint16_t>(data + 2 * i));
            else if (t == "BF16") o[i] = bfloat16ToFloat(readLE<uint16_t>(data + 2 * i));
            else o[i] = static_cast<float>(readLE<double>(data + 8 * i));
        }
        return a;
    }
    if (t == "U32") {
        Array a = Array::empty(shape, Dtype::uint32);
        if (count) std::memcpy(a.mutableData<uint32_t>(), data, static_cast<size_t>(count) * 4);
        return a;
    }
    // Any nonzero byte reads as true.
    if (t == "BOOL") {
        Array a = Array::empty(shape, Dtype::boolean);
        bool* o = a.mutableData<bool>();
        for (int64_t i = 0; i < count; ++i) o[i] = data[i] != 0;
        return a;
    }
    // Every remaining integer type is stored as int32, and a value outside int32 is malformed
    // instead of wrapped.
    Array a = Array::empty(shape, Dtype::int32);
    int32_t* o = a.mutableData<int32_t>();
    for (int64_t i = 0; i < count; ++i) {
        int64_t v = 0;
        if (t == "I32") v = readLE<int32_t>(data + 4 * i);
        else if (t == "I16") v = readLE<int16_t>(data + 2 * i);
        else if (t == "U16") v = readLE<uint16_t>(data + 2 * i);
        else if (t == "I8") v = readLE<int8_t>(data + i);
        else if (t == "U8") v = readLE<uint8_t>(data + i);
        else if (t == "I64") v = readLE<int64_t>(data + 8 * i);
        else {
            // Unsigned 64-bit values are range-checked before the cast, so large ones cannot wrap
            // to negative numbers.
            const uint64_t u = readLE<uint64_t>(data + 8 * i);
            if (u > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) malformed("\"" + name + "\" holds a value beyond int32");
            v = static_cast<int64_t>(u);
        }
        if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
            malformed("\"" + name + "\" holds a value beyond int32");
        }
        o[i] = static_cast<int32_t>(v);
    }
    return a;
}

}  // namespace

// The bytes are only read while parsing: numeric and boolean entries are converted into new
// arrays, and 32-bit float and uint32 entries are copied into them.
SafetensorsContents parseSafetensors(std::string_view bytes) {
    if (bytes.size() < 8) malformed("shorter than its 8-byte header length");
    const uint64_t headerLength = readLE<uint64_t>(bytes.data());
    // Checked before the size limit and before any sum with 8, so a huge length cannot overflow 8
    // + headerLength below.
    if (headerLength > bytes.size() - 8) malformed("header length " + std::to_string(headerLength) + " runs past the end of the data");
    if (headerLength > kMaxHeaderBytes) malformed("header of " + std::to_string(headerLength) + " bytes is too large");
    const std::string_view headerText = bytes.substr(8, static_cast<size_t>(headerLength));
    // With exceptions disabled, invalid JSON yields a discarded value instead of a throw.
    const Json header = Json::parse(headerText.begin(), headerText.end(), nullptr, false);
    if (header.is_discarded()) malformed("header is not valid JSON");
    if (!header.is_object()) malformed("header is not a JSON object");
    // Entry offsets count from the end of the header, not from the start of the file.
    const std::string_view dataArea = bytes.substr(static_cast<size_t>(8 + headerLength));
    const int64_t dataSize = static_cast<int64_t>(dataArea.size());

    SafetensorsContents contents;
    for (auto it = header.begin(); it != header.end(); ++it) {
        const std::string& name = it.key();
        const Json& entry = it.value();
        // Metadata values must all be strings; a later entry with the same key overwrites an
        // earlier one.
        if (name == "__metadata__") {
            if (!entry.is_object()) malformed("__metadata__ is not an object");
            for (auto m = entry.begin(); m != entry.end(); ++m) {
                if (!m.value().is_string()) malformed("__metadata__ value \"" + m.key() + "\" is not a string");
                contents.metadata[m.key()] = m.value().get<std::string>();
            }
            continue;
        }
        if (!entry.is_object()) malformed("entry \"" + name + "\" is not an object");
        const auto dtypeIt = entry.find("dtype");
        const auto shapeIt = entry.find("shape");
        const auto offsetsIt = entry.find("data_offsets");
        if (dtypeIt == entry.end() || !dtypeIt->is_string()) malformed("entry \"" + name + "\" has no dtype");
        if (shapeIt == entry.end() || !shapeIt->is_array()) malformed("entry \"" + name + "\" has no shape");
        if (offsetsIt == entry.end() || !offsetsIt->is_array() || offsetsIt->size() != 2) {
            malformed("entry \"" + name + "\" has no [begin, end] data_offsets");
        }
        const FileType* type = findType(dtypeIt->get<std::string>());
        if (!type) malformed("entry \"" + name + "\" has the unsupported dtype " + dtypeIt->get<std::string>());
        Shape shape;
        for (const Json& d : *shapeIt) shape.push_back(jsonSize(d, "a dimension of \"" + name + "\""));
        int64_t count = 0;
        try {
            count = shapeElementCount(shape);
        } catch (const ArrayError&) {
            malformed("shape of \"" + name + "\" has too many elements");
        }
        // Guards count * type->size against int64 overflow.
        if (count > std::numeric_limits<int64_t>::max() / type->size) malformed("shape of \"" + name + "\" has too many bytes");
        const int64_t byteCount = count * type->size;
        const int64_t begin = jsonSize((*offsetsIt)[0], "the start offset of \"" + name + "\"");
        const int64_t end = jsonSize((*offsetsIt)[1], "the end offset of \"" + name + "\"");
        // For example, an F16 entry of shape [2, 3] needs 12 bytes, so offsets [100, 112] pass and
        // [100, 110] are malformed. A shape with a zero dimension needs begin == end.
        if (begin > end || end > dataSize) malformed("data of \"" + name + "\" lies outside the data area");
        if (end - begin != byteCount) {
            malformed("\"" + name + "\" has " + std::to_string(end - begin) + " bytes for shape " + shapeText(shape) +
                      " of " + type->name);
        }
        contents.arrays.emplace(name, convert(name, *type, shape, dataArea.data() + begin, count));
    }
    return contents;
}

// Reads the whole file into memory, then parses it. A short read is unreadable, not malformed.
SafetensorsContents loadSafetensors(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) throw SafetensorsError(SafetensorsError::Kind::unreadable, "Cannot read safetensors file " + path + ": " + ec.message());
    std::ifstream in(path, std::ios::binary);
    if (!in) throw SafetensorsError(SafetensorsError::Kind::unreadable, "Cannot open safetensors file " + path);
    std::string bytes;
    bytes.resize(static_cast<size_t>(size));
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    if (static_cast<uint64_t>(in.gcount()) != size) {
        throw SafetensorsError(SafetensorsError::Kind::unreadable, "Cannot read all of safetensors file " + path);
    }
    return parseSafetensors(bytes);
}

// Builds the whole file in memory. Only float32 arrays take the float16 or bfloat16 storage
// option, and complex64 arrays cannot be written.
std::string serializeSafetensors(const std::map<std::string, Array>& arrays, const std::map<std::string, std::string>& metadata,
                                 FloatStorage floatStorage) {
    Json header = Json::object();
    std::string data;
    // std::map iterates in name order, so tensors are laid out in the data area sorted by name.
    for (const auto& [name, array] : arrays) {
        if (name == "__metadata__") {
            throw SafetensorsError(SafetensorsError::Kind::unwritable, "The name __metadata__ is reserved");
        }
        std::string dtype;
        std::string bytes;
        switch (array.dtype()) {
        case Dtype::float32: {
            const float* p = array.data<float>();
            if (floatStorage == FloatStorage::float32) {
                dtype = "F32";
                bytes.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(array.nbytes()));
            } else {
                dtype = floatStorage == FloatStorage::float16 ? "F16" : "BF16";
                bytes.resize(static_cast<size_t>(array.size()) * 2);
                for (int64_t i = 0; i < array.size(); ++i) {
                    const uint16_t v = floatStorage == FloatStorage::float16 ? floatToHalf(p[i]) : floatToBfloat16(p[i]);
                    std::memcpy(bytes.data() + 2 * i, &v, 2);
                }
            }
            break;
        }
        case Dtype::int32:
            dtype = "I32";
            bytes.assign(reinterpret_cast<const char*>(array.data<int32_t>()), static_cast<size_t>(array.nbytes()));
            break;
        case Dtype::uint32:
            dtype = "U32";
            bytes.assign(reinterpret_cast<const char*>(array.data<uint32_t>()), static_cast<size_t>(array.nbytes()));
            break;
        case Dtype::boolean: {
            dtype = "BOOL";
            const bool* p = array.data<bool>();
            for (int64_t i = 0; i < array.size(); ++i) bytes.push_back(p[i] ? 1 : 0);
            break;
        }
        case Dtype::complex64:
            throw SafetensorsError(SafetensorsError::Kind::unwritable, "safetensors has no complex64 type (\"" + name + "\")");
        }
        // Offsets are relative to the start of the data area, and each entry starts where the
        // previous one ended.
        const uint64_t begin = data.size();
        data += bytes;
        header[name] = {{"dtype", dtype}, {"shape", array.shape()}, {"data_offsets", {begin, static_cast<uint64_t>(data.size())}}};
    }
    if (!metadata.empty()) header["__metadata__"] = metadata;
    // For example, a 61-byte header is padded with 3 spaces to 64; trailing spaces are still valid
    // JSON.
    std::string text = header.dump();
    while (text.size() % 8 != 0) text.push_back(' ');  // keeps the data area 8-byte aligned
    // The first 8 bytes hold the padded header length, written as raw memory of a uint64_t.
    std::string out(8, '\0');
    const uint64_t length = text.size();
    std::memcpy(out.data(), &length, 8);
    out += text;
    out += data;
    return out;
}

// Writes path.partial first, so path never holds half a file; on any failure the partial file is
// removed.
void saveSafetensors(const std::string& path, const std::map<std::string, Array>& arrays,
                     const std::map<std::string, std::string>& metadata, FloatStorage floatStorage) {
    const std::string bytes = serializeSafetensors(arrays, metadata, floatStorage);
    const std::string temporary = path + ".partial";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out) {
            std::remove(temporary.c_str());
            throw SafetensorsError(SafetensorsError::Kind::unwritable, "Cannot write safetensors file " + path);
        }
    }
    std::error_code ec;
    // Renaming replaces an existing file at path.
    std::filesystem::rename(temporary, path, ec);
    if (ec) {
        std::remove(temporary.c_str());
        throw SafetensorsError(SafetensorsError::Kind::unwritable, "Cannot write safetensors file " + path + ": " + ec.message());
    }
}

}  // namespace ostinel::array
