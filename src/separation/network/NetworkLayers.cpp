/*
 * Implements the channels-first layer kit: type names for messages, dispatch of a module to its
 * single-input forward, the per-channel scale, convolution wrappers that forward to the layer
 * kit's channels-first methods, and group normalisation. ConvTranspose1dNCL::forward first asks
 * splitsBatch whether to run the batch item by item. GroupNormNC::forward checks the channel count
 * and then uses groupNormChannelsFirst, which callers without a module can also use directly.
 */
#include "separation/network/NetworkLayers.h"

#include <cxxabi.h>

#include <cstdlib>
#include <stdexcept>
#include <typeinfo>

namespace ostinel {

std::string layerTypeName(const nn::Module& layer) {
    const char* mangled = typeid(layer).name();
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer, freed below, and the mangled name is used when
    // status is not 0; only the text after the last "::" is kept, so ostinel::GroupNormNC becomes
    // GroupNormNC.
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
    const auto colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

Array applyUnary(const nn::Module& layer, const Array& x) {
    // This is a cross-cast from nn::Module to the interface, so it succeeds only for types that
    // inherit both.
    const auto* unary = dynamic_cast<const DemucsUnaryLayer*>(&layer);
    if (!unary) throw std::logic_error("Layer " + layerTypeName(layer) + " does not conform to DemucsUnaryLayer");
    return unary->forward(x);
}

DemucsLayerScale::DemucsLayerScale(std::int64_t channels, bool channelLast, float initialScale)
    : scale(Array::full({channels}, initialScale)), channelLast(channelLast) {}

void DemucsLayerScale::visit(nn::ModuleVisitor& visitor) { visitor.parameter("scale", scale); }

Array DemucsLayerScale::forward(const Array& x) const {
    if (channelLast) return x * scale;
    // In the channels-first case, scale reshaped to [C, 1] broadcasts over the time axis of [B, C,
    // T].
    return x * array::reshape(scale, {scale.dim(0), 1});
}

Conv1dNCL::Conv1dNCL(std::shared_ptr<nn::Conv1d> conv) : conv(std::move(conv)) {}
void Conv1dNCL::visit(nn::ModuleVisitor& visitor) { visitor.module("conv", *conv); }
Array Conv1dNCL::forward(const Array& x) const { return conv->forwardNCL(x); }

ConvTranspose1dNCL::ConvTranspose1dNCL(std::shared_ptr<nn::ConvTranspose1d> conv) : conv(std::move(conv)) {}
void ConvTranspose1dNCL::visit(nn::ModuleVisitor& visitor) { visitor.module("conv", *conv); }

bool ConvTranspose1dNCL::splitsBatch(std::int64_t batch, std::int64_t inChannels, std::int64_t length) const {
    // A single item gains nothing from splitting.
    if (batch < 2) return false;
    const std::int64_t kernel = conv->weight.dim(1);
    // n = ((T - 1) * stride + K) * B * Cin * K with overflow checks; an overflowing estimate
    // certainly passes the ceiling.
    std::int64_t n = 0;
    // Example: T 100, stride 4, K 8, B 2 and Cin 48 give (99 * 4 + 8) * 2 * 48 * 8 = 310272, far
    // below the ceiling, so the batch runs whole.
    if (__builtin_mul_overflow(length - 1, conv->stride, &n) || __builtin_add_overflow(n, kernel, &n) ||
        __builtin_mul_overflow(n, batch, &n) || __builtin_mul_overflow(n, inChannels, &n) ||
        __builtin_mul_overflow(n, kernel, &n)) {
        return true;
    }
    return n > std::int64_t{9663676416};
}

Array ConvTranspose1dNCL::forward(const Array& x) const {
    const std::int64_t batch = x.dim(0);
    if (!splitsBatch(batch, x.dim(1), x.dim(2))) return conv->forwardNCL(x);
    std::vector<Array> items;
    items.reserve(static_cast<std::size_t>(batch));
    // leadingSlice keeps the batch axis, so concatenating on axis 0 rebuilds the full batch shape.
    for (std::int64_t m = 0; m < batch; ++m) items.push_back(conv->forwardNCL(x.leadingSlice(m, m + 1)));
    return array::concatenate(items, 0);
}

Conv2dNCHW::Conv2dNCHW(std::shared_ptr<nn::Conv2d> conv) : conv(std::move(conv)) {}
void Conv2dNCHW::visit(nn::ModuleVisitor& visitor) { visitor.module("conv", *conv); }
Array Conv2dNCHW::forward(const Array& x) const { return conv->forwardNCHW(x); }

ConvTranspose2dNCHW::ConvTranspose2dNCHW(std::shared_ptr<nn::ConvTranspose2d> conv) : conv(std::move(conv)) {}
void ConvTranspose2dNCHW::visit(nn::ModuleVisitor& visitor) { visitor.module("conv", *conv); }
Array ConvTranspose2dNCHW::forward(const Array& x) const { return conv->forwardNCHW(x); }

GroupNormNC::GroupNormNC(std::int64_t groupCount, std::int64_t channels, float eps)
    : groupCount_(groupCount), channels_(channels), eps_(eps), weight_(Array::ones({channels})),
      bias_(Array::zeros({channels})) {
    // Checked at construction so that the reshape into groups in groupNormChannelsFirst always
    // divides evenly.
    if (groupCount < 1 || channels < 1 || channels % groupCount != 0) {
        throw std::invalid_argument("group count " + std::to_string(groupCount) + " does not divide " +
                                    std::to_string(channels) + " channels");
    }
}

void GroupNormNC::visit(nn::ModuleVisitor& visitor) {
    visitor.parameter("weight", weight_);
    visitor.parameter("bias", bias_);
}

Array GroupNormNC::forward(const Array& x) const {
    if (x.ndim() < 2 || x.dim(1) != channels_) {
        throw ArrayError("group normalisation over " + std::to_string(channels_) + " channels given " +
                         array::shapeText(x.shape()));
    }
    return groupNormChannelsFirst(x, weight_, bias_, groupCount_, eps_);
}

Array populationVariance(const Array& x, const array::Axes& axes) { return array::var(x, axes, true, 0); }

Array groupNormChannelsFirst(const Array& x, const Array& weight, const Array& bias, std::int64_t groups, float eps) {
    const std::int64_t b = x.dim(0);
    const std::int64_t c = x.dim(1);
    // Flattens every axis after the channels into one, so [B, C, T] and [B, C, F, T] share this
    // code; for example, [2, 8, 10] with 4 groups becomes [2, 4, 2, 10], and each group is
    // normalised over 20 values.
    const Array xg = array::reshape(x, {b, groups, c / groups, -1});
    const Array mean = array::mean(xg, {2, 3}, true);
    const Array var = populationVariance(xg, {2, 3});
    const Array xn = array::reshape((xg - mean) * array::rsqrt(var + eps), x.shape());
    // The affine shape is [1, C, 1] or [1, C, 1, 1], matching the rank of x so that weight and
    // bias broadcast per channel.
    Shape affine(static_cast<std::size_t>(x.ndim()), 1);
    affine[1] = c;
    return xn * array::reshape(weight, affine) + array::reshape(bias, affine);
}

}  // namespace ostinel
