#pragma once
// Channels-first building blocks of the separation networks.
//
// The networks keep activations channels-first ([B, C, T] and [B, C, F, T]); the layer kit's
// convolutions store channels-last weights. The wrappers here hold one layer-kit layer under the
// key "conv" and run it on channels-first arrays (the library computes in that layout directly,
// without transposed copies). Composite layers reach their children through the two small
// interfaces `DemucsUnaryLayer` and `GroupNormParameters` (a dynamic query), so a child slot can
// hold an identity, a group normalisation or any other single-input layer.
//
// Threads: built and loaded on one thread; forward calls only read the layer and run on the one
// thread that drives the network at a time. Nothing here keeps state between calls.

#include "array/ArrayLibrary.h"

#include <cstdint>
#include <memory>
#include <string>

namespace ostinel {

/// Every single-input layer of the networks.
class DemucsUnaryLayer {
public:
    virtual ~DemucsUnaryLayer() = default;
    virtual Array forward(const Array& x) const = 0;
};

/// What the fused normalisation kernels need of a group normalisation.
class GroupNormParameters {
public:
    virtual ~GroupNormParameters() = default;
    virtual std::int64_t groupCount() const = 0;
    virtual std::int64_t channels() const = 0;
    virtual float eps() const = 0;
    virtual const Array& weight() const = 0;
    virtual const Array& bias() const = 0;
};

/// Applies `layer` (which must answer DemucsUnaryLayer) to x. A layer that does not is a fault of
/// the network definition: std::logic_error naming its type.
Array applyUnary(const nn::Module& layer, const Array& x);

/// The layer's unqualified type name, for messages.
std::string layerTypeName(const nn::Module& layer);

class DemucsIdentity : public nn::Module, public DemucsUnaryLayer {
public:
    DemucsIdentity() = default;
    Array forward(const Array& x) const override { return x; }
};

/// A learned factor per channel; the channel axis is the last one or axis 1 of [B, C, T].
class DemucsLayerScale : public nn::Module, public DemucsUnaryLayer {
public:
    DemucsLayerScale(std::int64_t channels, bool channelLast, float initialScale);
    void visit(nn::ModuleVisitor& visitor) override;
    Array forward(const Array& x) const override;

    Array scale;  // "scale" [C]
    bool channelLast;
};

class Conv1dNCL : public nn::Module, public DemucsUnaryLayer {
public:
    explicit Conv1dNCL(std::shared_ptr<nn::Conv1d> conv);
    void visit(nn::ModuleVisitor& visitor) override;
    Array forward(const Array& x) const override;  // [B, C, T] -> [B, Cout, Tout]
    std::shared_ptr<nn::Conv1d> conv;
};

class ConvTranspose1dNCL : public nn::Module, public DemucsUnaryLayer {
public:
    explicit ConvTranspose1dNCL(std::shared_ptr<nn::ConvTranspose1d> conv);
    void visit(nn::ModuleVisitor& visitor) override;
    /// [B, C, T] -> [B, Cout, Tout]. When the estimated intermediate of a batch would pass 36 GiB
    /// the batch runs one item at a time (same result).
    Array forward(const Array& x) const override;
    /// True when a batch of this shape is processed item by item (exposed for tests).
    bool splitsBatch(std::int64_t batch, std::int64_t inChannels, std::int64_t length) const;
    std::shared_ptr<nn::ConvTranspose1d> conv;
};

class Conv2dNCHW : public nn::Module, public DemucsUnaryLayer {
public:
    explicit Conv2dNCHW(std::shared_ptr<nn::Conv2d> conv);
    void visit(nn::ModuleVisitor& visitor) override;
    Array forward(const Array& x) const override;  // [B, C, F, T] -> [B, Cout, Fout, Tout]
    std::shared_ptr<nn::Conv2d> conv;
};

class ConvTranspose2dNCHW : public nn::Module, public DemucsUnaryLayer {
public:
    explicit ConvTranspose2dNCHW(std::shared_ptr<nn::ConvTranspose2d> conv);
    void visit(nn::ModuleVisitor& visitor) override;
    Array forward(const Array& x) const override;
    std::shared_ptr<nn::ConvTranspose2d> conv;
};

/// Group normalisation of channels-first input ([B, C, T] or [B, C, F, T]): each (batch item,
/// group of C / G consecutive channels) is normalised over all its values, population variance,
/// eps added to the variance; then the per-channel weight and bias.
class GroupNormNC : public nn::Module, public DemucsUnaryLayer, public GroupNormParameters {
public:
    /// Throws std::invalid_argument when groupCount < 1 or does not divide channels.
    GroupNormNC(std::int64_t groupCount, std::int64_t channels, float eps);
    void visit(nn::ModuleVisitor& visitor) override;
    Array forward(const Array& x) const override;

    std::int64_t groupCount() const override { return groupCount_; }
    std::int64_t channels() const override { return channels_; }
    float eps() const override { return eps_; }
    const Array& weight() const override { return weight_; }
    const Array& bias() const override { return bias_; }

private:
    std::int64_t groupCount_;
    std::int64_t channels_;
    float eps_;
    Array weight_;  // "weight" [C], ones
    Array bias_;    // "bias" [C], zeros
};

/// The two layouts share one implementation; the names say which layout a slot holds.
class GroupNormNCL : public GroupNormNC {
public:
    using GroupNormNC::GroupNormNC;
};
class GroupNormNCHW : public GroupNormNC {
public:
    using GroupNormNC::GroupNormNC;
};

/// Population variance (divisor N) over `axes`, kept.
Array populationVariance(const Array& x, const array::Axes& axes);

/// Plain-array group normalisation + affine of channels-first x, for callers without a module.
Array groupNormChannelsFirst(const Array& x, const Array& weight, const Array& bias, std::int64_t groups, float eps);

}  // namespace ostinel
