/*
 * Implements the bidirectional LSTM block: the constructor builds one forward and one backward
 * LSTM per layer plus a 2*dim to dim projection, visit exposes them under their checkpoint names,
 * and forward runs them along the time axis. When maxSteps is set and shorter than the sequence,
 * forward cuts the input into half-overlapping windows with unfoldFrames, runs every window as its
 * own batch item, then keeps the middle part of each window and joins the parts back to the
 * original length.
 */
#include "separation/network/BLSTM.h"

#include "platform/CheckedConversion.h"

#include <cmath>
#include <stdexcept>

namespace ostinel {

DemucsBLSTM::DemucsBLSTM(std::int64_t dim, std::int64_t layers, std::optional<std::int64_t> maxSteps, bool skip)
    : maxSteps(maxSteps), skip(skip), lstmLayers(layers) {
    if (layers < 0) throw std::invalid_argument("BLSTM layer count must not be negative");
    if (maxSteps && *maxSteps < 2) throw std::invalid_argument("BLSTM window must be at least 2 steps");
    for (std::int64_t i = 0; i < layers; ++i) {
        // The first layer reads dim features; later layers read 2*dim because each layer's output
        // joins the forward and backward hidden states.
        forwardLstms.append(std::make_shared<nn::LSTM>(i == 0 ? dim : 2 * dim, dim, true));
    }
    for (std::int64_t i = 0; i < layers; ++i) {
        backwardLstms.append(std::make_shared<nn::LSTM>(i == 0 ? dim : 2 * dim, dim, true));
    }
    linear = std::make_shared<nn::Linear>(2 * dim, dim, true);
}

void DemucsBLSTM::visit(nn::ModuleVisitor& visitor) {
    visitor.module("forward_lstms", forwardLstms);
    visitor.module("backward_lstms", backwardLstms);
    visitor.module("linear", *linear);
}

Array DemucsBLSTM::unfoldFrames(const Array& x, std::int64_t width, std::int64_t stride) {
    const std::int64_t b = x.dim(0);
    const std::int64_t c = x.dim(1);
    const std::int64_t t = x.dim(2);
    if (stride < 1 || width < 1) throw std::invalid_argument("BLSTM windows need a positive width and stride");
    // Window count is ceil(t / stride); for t = 500 and stride 100 that is 5, so target = 4 * 100
    // + 200 = 600 for width 200 and the input gets 100 zero steps at the end.
    const auto frames = checkedInteger<std::int64_t>(std::ceil(static_cast<double>(t) / static_cast<double>(stride)));
    if (!frames) throw std::invalid_argument("BLSTM window count out of range");
    const std::int64_t target = (*frames - 1) * stride + width;
    const Array padded = target > t ? array::padAxis(x, 2, 0, target - t) : x;
    const std::int64_t length = padded.dim(2);
    // The strides describe a contiguous [B, C, length] layout, so window k starts k * stride steps
    // into each channel row and neighbouring windows share width - stride steps.
    return array::asStrided(padded, {b, c, *frames, width}, {c * length, length, stride, 1}, 0);
}

Array DemucsBLSTM::forward(const Array& x) const {
    const std::int64_t b = x.dim(0);
    const std::int64_t c = x.dim(1);
    const std::int64_t t = x.dim(2);
    // Only a sequence longer than maxSteps is windowed; otherwise the whole sequence runs as one
    // item per batch entry.
    const bool windowed = maxSteps && *maxSteps < t;
    std::int64_t frameCount = 1;
    std::int64_t width = t;
    Array h;
    if (windowed) {
        width = *maxSteps;
        const Array frames = unfoldFrames(x, width, width / 2);  // [B, C, nF, width]
        frameCount = frames.dim(2);
        // Each window becomes its own batch item of shape [width, C], with time on axis 1 and
        // features last, the layout the LSTM calls receive.
        h = array::reshape(array::transpose(frames, {0, 2, 3, 1}), {b * frameCount, width, c});
    } else {
        h = array::transpose(x, {0, 2, 1});
    }
    for (std::int64_t i = 0; i < lstmLayers; ++i) {
        const auto index = static_cast<std::size_t>(i);
        const Array f = forwardLstms[index].forward(h).first;
        // The backward direction reverses time, runs, and reverses the result again so its step i
        // lines up with the forward step i before concatenation.
        const Array g = array::flip(backwardLstms[index].forward(array::flip(h, 1)).first, 1);
        h = array::concatenate({f, g}, 2);
    }
    Array y = array::transpose(linear->forward(h), {0, 2, 1});  // [N, dim, L]
    if (windowed) {
        const std::int64_t dim = y.dim(1);
        // Each inner window edge loses a quarter of the width. For width 200 and stride 100:
        // window 0 keeps steps 0-150, middle windows keep 50-150 of their own span, the last keeps
        // 50-200, so the pieces cover 0-600 without gaps and are then cut back to t.
        const std::int64_t limit = *maxSteps / 4;
        const Array frames = array::reshape(y, {b, frameCount, dim, width});
        std::vector<Array> pieces;
        for (std::int64_t k = 0; k < frameCount; ++k) {
            const Array window = array::reshape(array::sliceAxis(frames, 1, k, k + 1), {b, dim, width});
            if (k == 0) {
                pieces.push_back(array::sliceAxis(window, 2, 0, width - limit));
            } else if (k == frameCount - 1) {
                pieces.push_back(array::sliceAxis(window, 2, limit, width));
            } else {
                pieces.push_back(array::sliceAxis(window, 2, limit, width - limit));
            }
        }
        // Removes the padding added by unfoldFrames so the output has exactly t steps again.
        y = array::sliceAxis(array::concatenate(pieces, 2), 2, 0, t);
    }
    // The residual sum needs the projection's output shape to match x.
    if (skip) y = y + x;
    return y;
}

}  // namespace ostinel
