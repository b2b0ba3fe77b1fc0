/*
 * Builds and runs the hybrid network with a cross-transformer between its branches. A
 * frequency-branch U-Net works over the normalised spectrogram and a time-branch U-Net over the
 * normalised waveform, and CrossTransformerEncoder joins them at the bottom. The constructor
 * validates the configuration, then appends encoders shallowest first and inserts decoders deepest
 * first, with time layers only where the frequency axis still exists. forward runs STFT, encoders,
 * transformer, decoders and inverse STFT, reporting progress and checking cancellation between
 * stages, then sums both branches. checkSegmentLength guards the time layers before any work, and
 * flopCount estimates a pass's cost from the layers actually built.
 */
#include "separation/network/HTDemucsGraph.h"

#include "separation/common/DemucsError.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ostinel {

namespace {

// Rounds up through doubles: ceilDiv(10000, 1024) is 10.
std::int64_t ceilDiv(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(std::ceil(static_cast<double>(a) / static_cast<double>(b)));
}

// A kernel-1 Conv1d from in to out channels. It changes the channel width before and after the
// transformer.
std::shared_ptr<Conv1dNCL> pointwiseConv(std::int64_t in, std::int64_t out) {
    return std::make_shared<Conv1dNCL>(std::make_shared<nn::Conv1d>(in, out, 1, 1, 0, 1, 1, true));
}

// Longer array centre-cropped to the shorter along the last axis.
Array centreCrop(const Array& x, std::int64_t length) {
    // Example: cropping 10 samples to 7 gives d = 3 and keeps [1, 8), one sample off the front and
    // two off the back. The input is returned unchanged when it is already short enough.
    const std::int64_t d = x.dim(-1) - length;
    if (d <= 0) return x;
    return array::sliceAxis(x, -1, d / 2, d / 2 + length);
}

// A monotonic clock in seconds, read only when profiling.
double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

ScaledEmbedding::ScaledEmbedding(std::int64_t count, std::int64_t dimensions, float scale)
    : embedding(std::make_shared<nn::Embedding>(count, dimensions)), scale(scale) {}

void ScaledEmbedding::visit(nn::ModuleVisitor& visitor) { visitor.module("embedding", *embedding); }

// Looks up one row per index and multiplies every value by scale.
Array ScaledEmbedding::forward(const Array& indices) const { return embedding->forward(indices) * scale; }

// Validation runs before any layer is built, so an unusable configuration throws before
// construction starts.
HTDemucsGraph::HTDemucsGraph(const HTDemucsRuntimeConfig& config) : config_(config) {
    config.validateForBuilding();
    const auto& c = config_;
    hopLength = c.nFFT / 4;
    freqEmbScale = c.freqEmb;
    const std::int64_t sources = static_cast<std::int64_t>(c.sources.size());
    std::int64_t chin = c.audioChannels;
    std::int64_t chinZ = c.cac ? 2 * c.audioChannels : c.audioChannels;
    std::int64_t chout = c.channelsTime.value_or(c.channels);
    std::int64_t choutZ = c.channels;
    std::int64_t freqs = c.nFFT / 2;
    const std::int64_t divisor = c.stride >= 2 ? c.stride : 1;
    // tChannels is the deepest encoder's width, channels * growth^(depth - 1). For example, 48
    // with growth 2 at depth 4 gives 384, which is the transformer's width unless bottom_channels
    // replaces it.
    std::int64_t tChannels = c.channels;
    for (std::int64_t i = 1; i < c.depth; ++i) tChannels *= c.growth;

    // Rows: the frequency rows after the first level, at least 1. For example, 2048 / 4 = 512.
    freqEmb = std::make_shared<ScaledEmbedding>(std::max<std::int64_t>((c.nFFT / 2) / divisor, 1), c.channels,
                                                c.embScale);
    std::int64_t dim = tChannels;
    // With bottom_channels, four kernel-1 convolutions move each branch to that width before the
    // transformer and back after it.
    if (c.bottomChannels >= 1) {
        channelUpsampler = pointwiseConv(tChannels, c.bottomChannels);
        channelDownsampler = pointwiseConv(c.bottomChannels, tChannels);
        channelUpsamplerT = pointwiseConv(tChannels, c.bottomChannels);
        channelDownsamplerT = pointwiseConv(c.bottomChannels, tChannels);
        dim = c.bottomChannels;
    }
    crosstransformer = std::make_shared<CrossTransformerEncoder>(dim, c.tHeads, c.tLayers, c.tCrossFirst, c.tNormFirst,
                                                                 c.tNormOut, c.tHiddenScale, c.tMaxPeriod,
                                                                 c.tWeightPosEmbed, c.tLayerScale, c.tSinRandomShift);
    // Bit 1 of dconv_mode gives encoders their residual branch, and bit 2 gives it to decoders.
    const bool encDConv = (c.dconvMode & 1) != 0;
    const bool decDConv = (c.dconvMode & 2) != 0;
    for (std::int64_t index = 0; index < c.depth; ++index) {
        const bool norm = index >= c.normStarts;
        const bool freq = freqs > 1;
        std::int64_t ker = 2 * c.timeStride;
        std::int64_t stri = c.timeStride;
        bool pad = true;
        // A frequency level's kernel never exceeds the remaining rows. Padding turns off once the
        // kernel covers every row, which is the level where the axis collapses.
        if (freq) {
            ker = std::min(c.kernelSize, freqs);
            stri = c.stride;
            pad = c.kernelSize < freqs;
        }
        encoder.append(std::make_shared<HEncLayer>(chinZ, choutZ, ker, stri, c.normGroups, false, c.dconvComp,
                                                   c.dconvInit, freq, encDConv, norm, c.contextEnc, c.dconvDepth, pad,
                                                   c.rewrite, false, false));
        // Time layers exist only on frequency levels, using kernel_size and stride with padding.
        if (freq) {
            tencoder.append(std::make_shared<HEncLayer>(chin, chout, c.kernelSize, c.stride, c.normGroups, false,
                                                        c.dconvComp, c.dconvInit, false, encDConv, norm, c.contextEnc,
                                                        c.dconvDepth, true, c.rewrite, false, false));
        }
        // Decoders of level 0 output one set of audio channels per source (doubled for cac). This
        // update has to come before they are built.
        if (index == 0) {
            chin = c.audioChannels * sources;
            chinZ = c.cac ? 2 * chin : chin;
        }
        // insertFront keeps decoders deepest first, which is the order forward pops its skips in.
        // The index == 0 flag marks the outermost decoder.
        decoder.insertFront(std::make_shared<HDecLayer>(choutZ, chinZ, index == 0, ker, stri, c.normGroups, c.dconvComp,
                                                        c.dconvInit, false, freq, decDConv, norm, c.context,
                                                        c.dconvDepth, pad, true, false, false));
        if (freq) {
            tdecoder.insertFront(std::make_shared<HDecLayer>(chout, chin, index == 0, c.kernelSize, c.stride,
                                                             c.normGroups, c.dconvComp, c.dconvInit, false, false,
                                                             decDConv, norm, c.context, c.dconvDepth, true, true,
                                                             false, false));
        }
        chin = chout;
        chinZ = choutZ;
        chout *= c.growth;
        choutZ *= c.growth;
        // Rows divide by stride until the kernel covers them, then stay at 1.
        if (freq) freqs = c.kernelSize < freqs ? freqs / divisor : 1;
    }
    spectral = std::make_unique<DemucsSpectralPair>(c.nFFT, hopLength, true);
}

// The names are the checkpoint's keys. The four optional convolutions are visited only when built,
// so a network without bottom_channels expects none of them.
void HTDemucsGraph::visit(nn::ModuleVisitor& visitor) {
    visitor.module("encoder", encoder);
    visitor.module("decoder", decoder);
    visitor.module("tencoder", tencoder);
    visitor.module("tdecoder", tdecoder);
    visitor.module("freq_emb", *freqEmb);
    if (channelUpsampler) visitor.module("channel_upsampler", *channelUpsampler);
    if (channelDownsampler) visitor.module("channel_downsampler", *channelDownsampler);
    if (channelUpsamplerT) visitor.module("channel_upsampler_t", *channelUpsamplerT);
    if (channelDownsamplerT) visitor.module("channel_downsampler_t", *channelDownsamplerT);
    visitor.module("crosstransformer", *crosstransformer);
}

// Example: t = 10000 with hop 1024 gives 10 frames and 1536 mirrored samples on each side, plus
// 240 more on the right so the frames cover whole hops. hybridSpectrogram is then asked for nfft /
// 2 bins and 10 frames.
std::pair<Array, Array> HTDemucsGraph::spec(const Array& mix) const {
    const std::int64_t t = mix.dim(-1);
    const std::int64_t hop = hopLength;
    const std::int64_t frames = ceilDiv(t, hop);
    const std::int64_t pad = (hop / 2) * 3;
    const Array x = hybridReflectPad(mix, pad, pad + frames * hop - t);
    return hybridSpectrogram(*spectral, x, config_.nFFT / 2, frames);
}

std::pair<Array, Array> HTDemucsGraph::mask(const Array& zRe, const Array& zIm, const Array& m) const {
    if (!config_.cac) return {zRe, zIm};
    return channelsAsComplex(m);
}

Array HTDemucsGraph::ispec(const Array& re, const Array& im, std::int64_t length) const {
    return hybridInverseSpectrogram(*spectral, re, im, length, 0);
}

Array HTDemucsGraph::forward(const Array& input, const std::optional<SeparationMonitor>& monitor) const {
    const auto& c = config_;
    // The input must be a non-empty [batch, audio_channels, frames] array; anything else is
    // refused before any work.
    if (input.ndim() != 3 || input.dim(1) != c.audioChannels || input.dim(0) < 1 || input.dim(2) < 1) {
        throw DemucsError::invalidAudioData("the network expects [batch, " + std::to_string(c.audioChannels) +
                                            ", frames] with at least one frame, got " +
                                            array::shapeText(input.shape()));
    }
    // Timing is on only when VESKIT_PROFILE is exactly "1". It is printed to stderr at the end of
    // the pass.
    const char* profileSwitch = std::getenv("VESKIT_PROFILE");
    const bool profiling = profileSwitch && std::strcmp(profileSwitch, "1") == 0;
    const double t0 = profiling ? seconds() : 0.0;
    double t1 = 0.0, t2 = 0.0, t3 = 0.0;

    Array mix = input;
    const std::int64_t originalLength = mix.dim(2);
    bool padded = false;
    const auto trainLength = c.trainLength();
    // Inputs shorter than the training segment are padded on the time axis up to it and cut back
    // at the end. Longer inputs run as they are.
    if (c.useTrainSegment && trainLength && originalLength < *trainLength) {
        mix = array::padAxis(mix, 2, 0, *trainLength - originalLength);
        padded = true;
    }
    const std::int64_t length = mix.dim(2);
    // A length the time layers cannot encode and decode throws here, before the STFT.
    checkSegmentLength(length);
    // Progress steps are the STFT, depth encoders, tLayers transformer layers, depth decoders and
    // the output stage. For example, depth 4 with 5 layers gives 15, and the output stage reports
    // 14/15.
    const float total = static_cast<float>(2 * c.depth + c.tLayers + 2);
    const std::string depthText = std::to_string(c.depth);

    reportProgress(monitor, 0.0f, "STFT");
    checkCancellation(monitor);
    const auto [zRe, zIm] = spec(mix);
    if (profiling) t1 = seconds();

    Array x = hybridMagnitude(zRe, zIm, c.cac);
    // Each batch item is normalised by its own mean and population deviation, over channels, bins
    // and frames for the spectrogram and over channels and time for the waveform. The 1e-5 keeps
    // silent input finite.
    const Array mean = array::mean(x, {1, 2, 3}, true);
    const Array stdev = array::sqrt(populationVariance(x, {1, 2, 3}));
    x = (x - mean) / (stdev + 1e-5f);
    const Array meant = array::mean(mix, {1, 2}, true);
    const Array stdt = array::sqrt(populationVariance(mix, {1, 2}));
    Array xt = (mix - meant) / (stdt + 1e-5f);

    float step = 1.0f;
    std::vector<std::int64_t> lengths, lengthsT;
    std::vector<Array> saved, savedT;
    for (std::size_t i = 0; i < encoder.size(); ++i) {
        reportProgress(monitor, step / total, "Encoder " + std::to_string(i + 1) + "/" + depthText);
        checkCancellation(monitor);
        // Lengths are recorded before each encoder, so the matching decoder can trim its output
        // back to them.
        lengths.push_back(x.dim(-1));
        lengthsT.push_back(xt.dim(-1));
        xt = tencoder[i].forward(xt, std::nullopt);
        savedT.push_back(xt);
        x = encoder[i].forward(x, std::nullopt);
        // After the first encoder, the embedding [F, channels] is turned into [1, channels, F, 1]
        // and added, scaled, to every batch item and frame.
        if (i == 0) {
            const std::int64_t bins = x.dim(-2);
            const Array emb = freqEmb->forward(array::arange(bins, Dtype::int32));  // [F, channels]
            const Array column = array::reshape(array::transpose(emb, {1, 0}), {1, emb.dim(1), bins, 1});
            x = x + column * freqEmbScale;
        }
        saved.push_back(x);
        step += 1.0f;
    }
    checkCancellation(monitor);

    if (c.tLayers > 0) {
        // The transformer gets a monitor with the same cancel token and a handler that maps its 0
        // to 1 fraction into its share of the pass. For example, step 9 with 5 layers of 15 maps
        // 0.5 to 0.6 + 0.333 * 0.5 = 0.77.
        std::optional<SeparationMonitor> derived;
        if (monitor) {
            derived = SeparationMonitor{monitor->cancelToken, nullptr};
            if (monitor->progressHandler) {
                const float start = step / total;
                const float end = (step + static_cast<float>(c.tLayers)) / total;
                const auto handler = monitor->progressHandler;
                derived->progressHandler = [handler, start, end](float fraction, const std::string& label) {
                    handler(start + (end - start) * fraction, label);
                };
            }
        }
        // The spectrogram branch is flattened to [b, c, f * n] for the kernel-1 convolutions and
        // reshaped back afterwards.
        if (c.bottomChannels > 0 && channelUpsampler && channelDownsampler && channelUpsamplerT &&
            channelDownsamplerT) {
            const std::int64_t b = x.dim(0), cx = x.dim(1), f = x.dim(2), n = x.dim(3);
            x = array::reshape(channelUpsampler->forward(array::reshape(x, {b, cx, f * n})),
                               {b, c.bottomChannels, f, n});
            xt = channelUpsamplerT->forward(xt);
            std::tie(x, xt) = crosstransformer->forward(x, xt, derived);
            x = array::reshape(channelDownsampler->forward(array::reshape(x, {b, c.bottomChannels, f * n})),
                               {b, cx, f, n});
            xt = channelDownsamplerT->forward(xt);
        } else {
            std::tie(x, xt) = crosstransformer->forward(x, xt, derived);
        }
        step += static_cast<float>(c.tLayers);
    }
    if (profiling) t2 = seconds();

    // Decoders run deepest first, and time decoders exist only for frequency levels, so they line
    // up with the last tdecoder.size() decoder steps.
    const std::size_t offset = decoder.size() - tdecoder.size();
    for (std::size_t i = 0; i < decoder.size(); ++i) {
        reportProgress(monitor, step / total, "Decoder " + std::to_string(i + 1) + "/" + depthText);
        checkCancellation(monitor);
        // The layers take over the input and the skip, so neither outlives its last use.
        Array skip = std::move(saved.back());
        saved.pop_back();
        // Lengths and skips are popped together, deepest first, mirroring the order the encoders
        // pushed them.
        const std::int64_t decodedLength = lengths.back();
        lengths.pop_back();
        x = decoder[i].forwardConsuming(std::move(x), std::move(skip), decodedLength);
        if (i >= offset) {
            const std::int64_t lengthT = lengthsT.back();
            lengthsT.pop_back();
            Array skipT = std::move(savedT.back());
            savedT.pop_back();
            xt = tdecoder[i - offset].forwardConsuming(std::move(xt), std::move(skipT), lengthT);
        }
        step += 1.0f;
    }
    reportProgress(monitor, step / total, "Output");
    checkCancellation(monitor);

    const std::int64_t sources = static_cast<std::int64_t>(c.sources.size());
    const std::int64_t b = x.dim(0);
    // Splits the channels into one group per source, then undoes the normalisation with the mix
    // statistics broadcast over the source axis.
    x = array::reshape(x, {b, sources, -1, x.dim(2), x.dim(3)});
    x = x * array::expandDims(stdev, 1) + array::expandDims(mean, 1);
    const auto [re, im] = mask(zRe, zIm, x);
    x = Array();  // the masked spectrogram replaces it: not held through the inverse transform
    const Array zout = ispec(re, im, length);
    if (profiling) t3 = seconds();

    xt = array::reshape(xt, {b, sources, -1, xt.dim(-1)});
    xt = xt * array::expandDims(stdt, 1) + array::expandDims(meant, 1);
    Array time = xt;
    Array spectralOut = zout;
    // When the branches differ in length, both are centre-cropped to the shorter one before they
    // are summed.
    if (time.dim(-1) != spectralOut.dim(-1)) {
        const std::int64_t shorter = std::min(time.dim(-1), spectralOut.dim(-1));
        time = centreCrop(time, shorter);
        spectralOut = centreCrop(spectralOut, shorter);
    }
    Array out = time + spectralOut;
    // Cut to the processed length first, and then to the caller's length when training-segment
    // padding was added.
    out = array::sliceAxis(out, -1, 0, length);
    if (padded) out = array::sliceAxis(out, -1, 0, originalLength);
    // The output must match the input length exactly, or the pass throws.
    if (out.dim(-1) != originalLength) {
        throw DemucsError::invalidAudioData("the network returned " + std::to_string(out.dim(-1)) + " samples for " +
                                            std::to_string(originalLength));
    }
    if (profiling) {
        const double t4 = seconds();
        std::fprintf(stderr, "HTDemucs profile ms: spec=%.2f core=%.2f ispec=%.2f tail=%.2f total=%.2f\n",
                     (t1 - t0) * 1000.0, (t2 - t1) * 1000.0, (t3 - t2) * 1000.0, (t4 - t3) * 1000.0,
                     (t4 - t0) * 1000.0);
    }
    return out;
}

// Uses the same length arithmetic as the time encoders themselves: pad up to a multiple of the
// stride, then convolve.
void HTDemucsGraph::checkSegmentLength(std::int64_t length) const {
    // Every strided time encoder needs at least a kernel's span, and every time decoder must give
    // back as many samples as its encoder took; otherwise the layers would fail half-way.
    std::vector<std::int64_t> inputs;
    std::vector<std::int64_t> outputs;
    std::int64_t samples = length;
    for (const auto& layer : tencoder.items) {
        const std::int64_t s = layer->strideValue;
        const std::int64_t padded = (samples + s - 1) / s * s;
        const std::int64_t span = padded + 2 * layer->padValue - layer->kernelSizeValue;
        if (span < 0) {
            throw DemucsError::invalidAudioData("a segment of " + std::to_string(length) +
                                                " samples is too short for this network");
        }
        inputs.push_back(samples);
        samples = span / s + 1;
        outputs.push_back(samples);
    }
    for (std::size_t i = 0; i < tencoder.size(); ++i) {
        // Encoder i pairs with the decoder counted from the end, because tdecoder is stored
        // deepest first.
        const HDecLayer& decoder = tdecoder[tdecoder.size() - 1 - i];
        const auto* convTr = dynamic_cast<const ConvTranspose1dNCL*>(decoder.convTr.get());
        // Only transposed 1-D convolutions of this wrapper type are checked; other layers are
        // skipped.
        if (!convTr) continue;
        // Example: kernel 8, stride 4, pad 2 and 10 input samples give 3 steps. 2 * 4 + 8 = 16
        // produced minus the pad of 2 leaves 14, which covers the 10 needed.
        const std::int64_t produced = (outputs[i] - 1) * decoder.strideValue + convTr->conv->kernelSize;
        if (produced - decoder.padValue < inputs[i]) {
            throw DemucsError::invalidAudioData("a segment of " + std::to_string(length) +
                                                " samples does not fit this network's time layers");
        }
    }
}

// Counts 2 flops per multiply-add in the convolutions, residual branches and transformer, plus the
// transforms, for one pass over batch inputs of frames samples each. The length is raised to the
// training segment as forward does.
double HTDemucsGraph::flopCount(std::int64_t batch, std::int64_t frames) const {
    const auto& c = config_;
    const double b = static_cast<double>(batch);
    std::int64_t t = frames;
    if (const auto train = c.trainLength(); c.useTrainSegment && train && t < *train) t = *train;
    const std::int64_t l = ceilDiv(t, hopLength);
    const double sources = static_cast<double>(c.sources.size());
    double flops = 0.0;
    // Transforms: about 2.5 n log2 n per real FFT of n points, forward and inverse.
    const double fft = 2.5 * double(c.nFFT) * std::log2(double(c.nFFT));
    // Each transform is counted over l + 4 frames, once for the mix and once per source for the
    // inverse, for each batch item and audio channel.
    flops += fft * double(l + 4) * b * double(c.audioChannels) * (1.0 + sources);

    // Adds up the convolutions inside every residual block at the given number of output
    // positions.
    const auto dconvFlops = [&](const DConv* dconv, double positions, double channels) {
        if (!dconv) return 0.0;
        double sum = 0.0;
        for (const auto& block : dconv->layers.items) {
            for (const auto& module : block->layers.items) {
                const auto* slot = dynamic_cast<const DConvSlot*>(module.get());
                if (slot && slot->conv) {
                    sum += 2.0 * positions * double(slot->conv->outChannels) * double(slot->conv->inChannels) *
                           double(slot->conv->kernelSize);
                }
            }
        }
        (void)channels;
        return sum;
    };
    const auto conv2dFlops = [](const nn::Module& wrapper, double outPositions) {
        const auto* conv = dynamic_cast<const Conv2dNCHW*>(&wrapper);
        if (!conv) return 0.0;
        return 2.0 * outPositions * double(conv->conv->outChannels) * double(conv->conv->inChannels) *
               double(conv->conv->kernelSize[0] * conv->conv->kernelSize[1]);
    };
    const auto conv1dFlops = [](const nn::Module& wrapper, double outPositions) {
        const auto* conv = dynamic_cast<const Conv1dNCL*>(&wrapper);
        if (!conv) return 0.0;
        return 2.0 * outPositions * double(conv->conv->outChannels) * double(conv->conv->inChannels) *
               double(conv->conv->kernelSize);
    };

    std::int64_t f = c.nFFT / 2;
    std::int64_t tt = t;
    std::vector<std::int64_t> fs, ts;
    for (std::size_t i = 0; i < encoder.size(); ++i) {
        const HEncLayer& enc = encoder[i];
        const auto* conv = dynamic_cast<const Conv2dNCHW*>(enc.conv.get());
        const std::int64_t k = conv->conv->kernelSize[0];
        const std::int64_t s = conv->conv->stride[0];
        fs.push_back(f);
        // Frequency encoders shrink only the rows. The frame count l is the same at every
        // frequency level.
        f = (f + 2 * enc.padValue - k) / s + 1;
        const double pos = b * double(f) * double(l);
        flops += conv2dFlops(*enc.conv, pos) + dconvFlops(enc.dconv.get(), pos, 0) +
                 (enc.rewrite ? conv2dFlops(*enc.rewrite, pos) : 0.0);
        const HEncLayer& tenc = tencoder[i];
        ts.push_back(tt);
        const std::int64_t padded = ceilDiv(tt, tenc.strideValue) * tenc.strideValue;
        // The time branch follows checkSegmentLength's arithmetic: pad to a multiple of the
        // stride, then convolve.
        tt = (padded + 2 * tenc.padValue - tenc.kernelSizeValue) / tenc.strideValue + 1;
        const double tpos = b * double(tt);
        flops += conv1dFlops(*tenc.conv, tpos) + dconvFlops(tenc.dconv.get(), tpos, 0) +
                 (tenc.rewrite ? conv1dFlops(*tenc.rewrite, tpos) : 0.0);
    }
    if (c.tLayers > 0) {
        // Token counts: f * l spectrogram positions for one branch and tt time steps for the
        // other.
        const double n1 = double(f * l);
        const double n2 = double(tt);
        const double d = double(c.bottomChannels > 0 ? c.bottomChannels : crosstransformer->normIn->weight->dim(0));
        const double hidden = double(crosstransformer->layers[0].linear1->outputDims());
        for (std::int64_t i = 0; i < c.tLayers; ++i) {
            const bool cross = crosstransformer->layers[static_cast<std::size_t>(i)].isCross;
            // Every layer runs each branch as the query side. Cross layers take keys from the
            // other branch, and the other layers take them from the same branch.
            for (const auto& [nq, nk] : {std::pair<double, double>{n1, cross ? n2 : n1},
                                         std::pair<double, double>{n2, cross ? n1 : n2}}) {
                // This covers query, key, value and output projections (2 * d^2 per token), scores
                // and weighted sums (4 * nq * nk * d), and the two feed-forward matrices (4 * nq *
                // d * hidden).
                flops += b * (2.0 * d * d * (2.0 * nq + 2.0 * nk) + 4.0 * nq * nk * d + 4.0 * nq * d * hidden);
            }
        }
        if (c.bottomChannels > 0) {
            const double tc = double(channelUpsampler->conv->inChannels);
            // This covers two kernel-1 convolutions per branch at 2 flops per multiply-add, from
            // the deepest width to bottom_channels and back.
            flops += b * 4.0 * (n1 + n2) * tc * double(c.bottomChannels);
        }
    }
    for (std::size_t i = 0; i < decoder.size(); ++i) {
        const HDecLayer& dec = decoder[i];
        // Each decoder is costed at the rows it receives, and then the rows are restored to what
        // its encoder received.
        const double pos = b * double(f) * double(l);
        flops += (dec.rewrite ? conv2dFlops(*dec.rewrite, pos) : 0.0) + dconvFlops(dec.dconv.get(), pos, 0);
        const auto* tr = dynamic_cast<const ConvTranspose2dNCHW*>(dec.convTr.get());
        flops += 2.0 * pos * double(tr->conv->inChannels) * double(tr->conv->outChannels) *
                 double(tr->conv->kernelSize[0]);
        f = fs[fs.size() - 1 - i];
        const HDecLayer& tdec = tdecoder[i];
        const double tpos = b * double(tt);
        flops += (tdec.rewrite ? conv1dFlops(*tdec.rewrite, tpos) : 0.0) + dconvFlops(tdec.dconv.get(), tpos, 0);
        const auto* ttr = dynamic_cast<const ConvTranspose1dNCL*>(tdec.convTr.get());
        flops += 2.0 * tpos * double(ttr->conv->inChannels) * double(ttr->conv->outChannels) *
                 double(ttr->conv->kernelSize);
        tt = ts[ts.size() - 1 - i];
    }
    return flops;
}

}  // namespace ostinel
