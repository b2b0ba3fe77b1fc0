#pragma once
// Local attention of the residual branch: every time step of a [B, C, T] sequence attends, per
// head, to the other steps of the same sequence, with optional periodic and distance-decay terms
// in the logits and its own position masked to -100. The result is projected back to C channels
// and added to the input.
//
// The attention is exact but computed in blocks of queries, so a long sequence never holds the
// full [B, heads, T, T] logits at once. Threads: forward only reads the layer.

#include "separation/network/NetworkLayers.h"

#include <cstdint>
#include <memory>

namespace ostinel {

class DemucsLocalState : public nn::Module, public DemucsUnaryLayer {
public:
    /// Throws std::invalid_argument when heads < 1 or does not divide channels.
    DemucsLocalState(std::int64_t channels, std::int64_t heads, std::int64_t nfreqs, std::int64_t ndecay);
    void visit(nn::ModuleVisitor& visitor) override;
    Array forward(const Array& x) const override;  // [B, C, T] -> [B, C, T]

    /// (delta, diagonal) for T steps: delta[t][s] = s - t (float32), diagonal the T x T identity.
    static std::pair<Array, Array> distanceMatrix(std::int64_t length);

    std::int64_t heads;
    std::int64_t nfreqs;
    std::int64_t ndecay;
    std::shared_ptr<Conv1dNCL> content;     // "content"
    std::shared_ptr<Conv1dNCL> query;       // "query"
    std::shared_ptr<Conv1dNCL> key;         // "key"
    std::shared_ptr<Conv1dNCL> queryFreqs;  // "query_freqs" (nfreqs >= 1)
    std::shared_ptr<Conv1dNCL> queryDecay;  // "query_decay" (ndecay >= 1)
    std::shared_ptr<Conv1dNCL> proj;        // "proj"

    /// Most logits held at once (elements); sets the query block size.
    std::int64_t blockElements = std::int64_t{1} << 22;
};

}  // namespace ostinel
