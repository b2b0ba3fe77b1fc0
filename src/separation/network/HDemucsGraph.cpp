/*
 * Runs the hybrid separator, which has a spectrogram branch and an optional waveform branch. build
 * turns the configuration's level plan into frequency encoders and decoders, and on frequency
 * levels into time encoders and decoders. It keeps raw pointers to the frequency layers, in
 * forward order, next to the owning module lists. forward normalises the STFT magnitude and the
 * waveform separately, then encodes both. A time layer marked empty hands its output to the
 * frequency encoder at the level where the branches merge. It decodes from zeros using only the
 * skips, turns the frequency output back into audio with the mix's phase or as complex channels,
 * and adds the time output after centre-cropping both.
 */
#include "separation/network/HDemucsGraph.h"

#include "separation/common/DemucsError.h"

#include <cmath>
#include <stdexcept>

namespace ostinel {

namespace {

// Rounds up for positive a and b; for example, ceilDiv(10000, 1024) is 10.
std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

// Keeps the middle length frames and returns x unchanged when it is not longer; a difference of 5
// drops 2 on the left and 3 on the right.
Array centreCrop(const Array& x, std::int64_t length) {
    const std::int64_t d = x.dim(-1) - length;
    if (d <= 0) return x;
    return array::sliceAxis(x, -1, d / 2, d / 2 + length);
}

}  // namespace

HDemucsGraph::HDemucsGraph(const HDemucsRuntimeConfig& config) : config_(config) {
    config_.validateForBuilding();
    try {
        build();
    } catch (const std::invalid_argument& error) {
        // A layer refused its sizes: the configuration is one this program cannot run.
        throw DemucsError::unsupportedModelBackend(std::string("Invalid model configuration: ") + error.what());
    }
}

void HDemucsGraph::build() {
    const auto& c = config_;
    // The hop is a quarter of the FFT size.
    hopLength = c.nFFT / 4;
    freqEmbScale = c.freqEmb;
    const bool encDConv = (c.dconvMode & 1) != 0;
    const bool decDConv = (c.dconvMode & 2) != 0;
    const auto plan = c.levels();
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const HDemucsLevel& level = plan[i];
        const bool first = i == 0;
        HEncLayerSettings enc;
        enc.chin = level.encoderIn;
        enc.chout = level.encoderOut;
        enc.kernelSize = level.kernel;
        enc.stride = level.stride;
        enc.normGroups = c.normGroups;
        enc.empty = false;
        enc.freq = level.freq;
        enc.useDConv = encDConv;
        enc.useNorm = level.norm;
        enc.context = c.contextEnc;
        enc.dconvDepth = c.dconvDepth;
        enc.dconvCompress = c.dconvComp;
        enc.dconvInit = c.dconvInit;
        enc.pad = level.pad;
        enc.useRewrite = c.rewrite;
        enc.dconvLstm = level.lstm;
        enc.dconvAttn = level.attn;
        if (level.multi) {
            auto wrapped = std::make_shared<MultiWrapEnc>(enc, c.multiFreqs);
            // The raw pointer stays valid while encoder holds the shared_ptr; forward calls the
            // layers through these pointers in encoder order.
            encoderLayers_.push_back(wrapped.get());
            encoder.append(wrapped);
        } else {
            auto layer = std::make_shared<HEncLayer>(enc.chin, enc.chout, enc.kernelSize, enc.stride, enc.normGroups,
                                                     false, enc.dconvCompress, enc.dconvInit, enc.freq, enc.useDConv,
                                                     enc.useNorm, enc.context, enc.dconvDepth, enc.pad,
                                                     enc.useRewrite, enc.dconvLstm, enc.dconvAttn);
            encoderLayers_.push_back(layer.get());
            encoder.append(layer);
        }
        // Time layers exist only on frequency levels of a hybrid model, so tencoder can be shorter
        // than encoder.
        if (c.hybrid && level.freq) {
            tencoder.append(std::make_shared<HEncLayer>(level.timeIn, level.timeOut, c.kernelSize, c.stride,
                                                        c.normGroups, level.lastFreq, c.dconvComp, c.dconvInit, false,
                                                        encDConv, level.norm, c.contextEnc, c.dconvDepth, true,
                                                        c.rewrite, level.lstm, level.attn));
        }
        HDecLayerSettings dec;
        dec.chin = level.encoderOut;
        dec.chout = level.decoderOut;
        // The shallowest decoder is the last one to run, and it produces the output channels.
        dec.last = first;
        dec.kernelSize = level.kernel;
        dec.stride = level.stride;
        dec.normGroups = c.normGroups;
        dec.empty = false;
        dec.freq = level.freq;
        dec.useDConv = decDConv;
        dec.useNorm = level.norm;
        dec.context = c.context;
        dec.dconvDepth = c.dconvDepth;
        dec.dconvCompress = c.dconvComp;
        dec.dconvInit = c.dconvInit;
        dec.pad = level.pad;
        // A multi-band decoder level gets false here.
        dec.contextFreq = !level.multi;
        dec.dconvLstm = level.lstm;
        dec.dconvAttn = level.attn;
        if (level.multi) {
            auto wrapped = std::make_shared<MultiWrapDec>(dec, c.multiFreqs);
            // Inserting at the front mirrors decoder, so decoderLayers_[0] is the deepest layer.
            decoderLayers_.insert(decoderLayers_.begin(), wrapped.get());
            decoder.insertFront(wrapped);
        } else {
            auto layer = std::make_shared<HDecLayer>(dec.chin, dec.chout, dec.last, dec.kernelSize, dec.stride,
                                                     dec.normGroups, dec.dconvCompress, dec.dconvInit, false, dec.freq,
                                                     dec.useDConv, dec.useNorm, dec.context, dec.dconvDepth, dec.pad,
                                                     true, dec.dconvLstm, dec.dconvAttn);
            decoderLayers_.insert(decoderLayers_.begin(), layer.get());
            decoder.insertFront(layer);
        }
        if (c.hybrid && level.freq) {
            tdecoder.insertFront(std::make_shared<HDecLayer>(level.timeOut, level.timeDecoderOut, first, c.kernelSize,
                                                             c.stride, c.normGroups, c.dconvComp, c.dconvInit,
                                                             level.lastFreq, false, decDConv, level.norm, c.context,
                                                             c.dconvDepth, true, true, level.lstm, level.attn));
        }
    }
    if (c.freqEmb > 0.0f) {
        // The table's width matches the first encoder's output, because forward adds the embedding
        // right after that layer.
        freqEmb = std::make_shared<ScaledEmbedding>(c.frequencyEmbeddingRows(), plan.front().encoderOut, c.embScale);
    }
    spectral = std::make_unique<DemucsSpectralPair>(c.nFFT, hopLength, true);
    // Cached so that forward can refuse short inputs before doing any work.
    shortestInput_ = c.shortestInput();
}

void HDemucsGraph::visit(nn::ModuleVisitor& visitor) {
    visitor.module("encoder", encoder);
    visitor.module("decoder", decoder);
    visitor.module("tencoder", tencoder);
    visitor.module("tdecoder", tdecoder);
    if (freqEmb) visitor.module("freq_emb", *freqEmb);
}

std::pair<Array, Array> HDemucsGraph::spec(const Array& mix) const {
    const std::int64_t t = mix.dim(-1);
    const std::int64_t hop = hopLength;
    // Example: t = 10000 and hop 1024 give 10 frames, pad 1536 and right 1536 + 10240 - 10000 =
    // 1776.
    const std::int64_t frames = ceilDiv(t, hop);
    const std::int64_t pad = (hop / 2) * 3;
    const std::int64_t right = pad + frames * hop - t;
    // The old hybrid layout pads with padAxis; otherwise the signal is reflected.
    const Array x = config_.hybridOld ? array::padAxis(mix, -1, pad, right) : reflectPad(mix, pad, right);
    return hybridSpectrogram(*spectral, x, config_.nFFT / 2, frames);
}

std::pair<Array, Array> HDemucsGraph::mask(const Array& zRe, const Array& zIm, const Array& m) const {
    // Without complex-as-channels, the network predicts a magnitude, which takes the mix's phase
    // broadcast over the new sources axis.
    if (!config_.cac) {
        const Array phase = array::expandDims(array::arctan2(zIm, zRe), 1);
        return {m * array::cos(phase), m * array::sin(phase)};
    }
    return channelsAsComplex(m);
}

Array HDemucsGraph::ispec(const Array& re, const Array& im, std::int64_t length) const {
    // The hop is passed only in the old hybrid layout; otherwise 0 is passed.
    return hybridInverseSpectrogram(*spectral, re, im, length, config_.hybridOld ? hopLength : 0);
}

Array HDemucsGraph::forward(const Array& mix, const std::optional<SeparationMonitor>& monitor) const {
    const auto& c = config_;
    if (mix.ndim() != 3 || mix.dim(1) != c.audioChannels || mix.dim(0) < 1 || mix.dim(2) < 1) {
        throw DemucsError::invalidAudioData("the network expects [batch, " + std::to_string(c.audioChannels) +
                                            ", frames] with at least one frame, got " + array::shapeText(mix.shape()));
    }
    const std::int64_t length = mix.dim(-1);
    if (length < shortestInput_) {
        throw DemucsError::invalidAudioData("the network needs at least " + std::to_string(shortestInput_) +
                                            " frames, got " + std::to_string(length));
    }
    // One step for the STFT, one per encoder, one per decoder and one for the output.
    const float steps = static_cast<float>(2 * c.depth + 2);
    const std::string depthText = std::to_string(c.depth);

    reportProgress(monitor, 0.0f, "STFT");
    checkCancellation(monitor);
    const auto [zRe, zIm] = spec(mix);
    Array x = magnitude(zRe, zIm);
    const std::int64_t b = x.dim(0);
    const std::int64_t fq = x.dim(2);
    const std::int64_t frames = x.dim(3);
    // One mean and one population deviation per batch item, over channels, bins and frames.
    const Array mean = array::mean(x, {1, 2, 3}, true);
    const Array stdev = array::sqrt(populationVariance(x, {1, 2, 3}));
    x = (x - mean) / (stdev + 1e-5f);
    Array xt, meant, stdt;
    if (c.hybrid) {
        // The waveform branch is normalised on its own, over channels and time.
        meant = array::mean(mix, {1, 2}, true);
        stdt = array::sqrt(populationVariance(mix, {1, 2}));
        xt = (mix - meant) / (stdt + 1e-5f);
    }

    std::vector<Array> saved, savedT;
    std::vector<std::int64_t> lengths, lengthsT;
    float step = 1.0f;
    for (std::size_t i = 0; i < encoderLayers_.size(); ++i) {
        reportProgress(monitor, step / steps, "Encoder " + std::to_string(i + 1) + "/" + depthText);
        checkCancellation(monitor);
        // Lengths before each layer, which the matching decoder is given to restore.
        lengths.push_back(x.dim(-1));
        std::optional<Array> inject;
        // Time layers pair by index with the first frequency levels.
        if (c.hybrid && i < tencoder.size()) {
            lengthsT.push_back(xt.dim(-1));
            const HEncLayer& tenc = tencoder[i];
            xt = tenc.forward(xt, std::nullopt);
            if (tenc.empty) {
                // At the merge level, the time output feeds the frequency encoder instead of being
                // saved as a skip.
                inject = xt;
            } else {
                savedT.push_back(xt);
            }
        }
        x = encoderLayers_[i]->forward(x, inject);
        if (i == 0 && freqEmb) {
            const std::int64_t bins = x.dim(-2);
            const Array emb = freqEmb->forward(array::arange(bins, Dtype::int32));  // [bins, channels]
            // The embedding [bins, channels] becomes [1, channels, bins, 1], so it broadcasts over
            // batch and frames.
            const Array column = array::reshape(array::transpose(emb, {1, 0}), {1, emb.dim(1), bins, 1});
            x = x + column * freqEmbScale;
        }
        saved.push_back(x);
        step += 1.0f;
    }
    checkCancellation(monitor);

    // Both branches decode from zero: the signal comes back through the skips alone.
    x = array::zerosLike(x);
    if (c.hybrid) xt = array::zerosLike(xt);
    // Time decoders pair with the last, shallowest frequency decoders; for example, 6 frequency
    // and 5 time decoders give offset 1.
    const std::size_t offset = decoderLayers_.size() - tdecoder.size();
    for (std::size_t i = 0; i < decoderLayers_.size(); ++i) {
        reportProgress(monitor, step / steps, "Decoder " + std::to_string(i + 1) + "/" + depthText);
        checkCancellation(monitor);
        const Array skip = saved.back();
        saved.pop_back();
        const std::int64_t decodedLength = lengths.back();
        lengths.pop_back();
        auto [out, pre] = decoderLayers_[i]->forward(x, skip, decodedLength);
        x = out;
        if (c.hybrid && i >= offset) {
            const HDecLayer& tdec = tdecoder[i - offset];
            const std::int64_t lengthT = lengthsT.back();
            lengthsT.pop_back();
            if (tdec.empty) {
                // At the merge level, the time decoder starts from the frequency decoder's pre
                // output along axis 2, with a one-element zero skip.
                const Array fromFrequency = array::squeeze(array::sliceAxis(pre, 2, 0, 1), 2);
                xt = tdec.forward(fromFrequency, Array::zeros({1}), lengthT).first;
            } else {
                const Array skipT = savedT.back();
                savedT.pop_back();
                xt = tdec.forward(xt, skipT, lengthT).first;
            }
        }
        step += 1.0f;
    }
    reportProgress(monitor, step / steps, "Output");
    checkCancellation(monitor);

    const std::int64_t sources = static_cast<std::int64_t>(c.sources.size());
    // Splits the output channels per source again, keeping the bins and frames from the STFT.
    x = array::reshape(x, {b, sources, -1, fq, frames});
    // The new axis 1 lets each batch item's statistics broadcast over the sources.
    x = x * array::expandDims(stdev, 1) + array::expandDims(mean, 1);
    const auto [re, im] = mask(zRe, zIm, x);
    Array out = ispec(re, im, length);
    if (c.hybrid) {
        xt = array::reshape(xt, {b, sources, -1, xt.dim(-1)});
        xt = xt * array::expandDims(stdt, 1) + array::expandDims(meant, 1);
        // The two branches can differ in length, so both are centre-cropped to the shorter one
        // before they are added.
        const std::int64_t shorter = std::min(xt.dim(-1), out.dim(-1));
        out = centreCrop(xt, shorter) + centreCrop(out, shorter);
    }
    // Refuses any output whose length or channel count does not match the input.
    if (out.dim(-1) != length || out.dim(2) != c.audioChannels) {
        throw DemucsError::invalidAudioData("the network returned " + array::shapeText(out.shape()) + " for " +
                                            std::to_string(length) + " samples");
    }
    return out;
}

}  // namespace ostinel
