/*
 * Encodes a stereo sine tone into an MP3 file through FFmpeg's MP3 encoder and "mp3" muxer, with
 * one audio stream. The encoder is opened first so its settings can be copied into the stream, and
 * the header is written before any packet. Each filled frame is sent and its packets are drained
 * at once. A null frame then flushes what the encoder still holds, and the trailer is written
 * before the contexts are freed.
 */
#pragma once
// Writes a real MP3 file (LAME through FFmpeg, with the Xing header that states the whole
// length), for the tests of files whose header claims more than what decodes.

#include <QString>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <cmath>
#include <stdexcept>
#include <string>

namespace ostinel::ui::testing {

/// A stereo 220 Hz sine of `seconds` at 44.1 kHz, 128 kbit/s. Throws when the build's FFmpeg has no
/// MP3 encoder.
inline void writeMp3Tone(const QString& path, double seconds) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MP3);
    if (!codec) throw std::runtime_error("no MP3 encoder");
    AVFormatContext* format = nullptr;
    const std::string file = path.toStdString();
    if (avformat_alloc_output_context2(&format, nullptr, "mp3", file.c_str()) < 0) throw std::runtime_error("mp3 muxer");
    AVStream* stream = avformat_new_stream(format, nullptr);
    AVCodecContext* encoder = avcodec_alloc_context3(codec);
    encoder->sample_rate = 44100;
    encoder->bit_rate = 128000;
    encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&encoder->ch_layout, 2);
    if (avcodec_open2(encoder, codec, nullptr) < 0) throw std::runtime_error("mp3 encoder");
    avcodec_parameters_from_context(stream->codecpar, encoder);
    // Counts time in samples. Writing the header may change this base, so the drain rescales
    // against stream->time_base as it stands then.
    stream->time_base = AVRational{1, encoder->sample_rate};
    if (avio_open(&format->pb, file.c_str(), AVIO_FLAG_WRITE) < 0) throw std::runtime_error("open " + file);
    if (avformat_write_header(format, nullptr) < 0) throw std::runtime_error("mp3 header");

    AVPacket* packet = av_packet_alloc();
    const auto drain = [&] {
        while (avcodec_receive_packet(encoder, packet) == 0) {
            av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
            packet->stream_index = stream->index;
            av_interleaved_write_frame(format, packet);
        }
    };
    // The tone's length in samples: 8.0 s at 44100 Hz gives 352800.
    const auto total = static_cast<std::int64_t>(std::llround(seconds * encoder->sample_rate));
    AVFrame* frame = av_frame_alloc();
    // Steps one whole encoder frame at a time, so the last frame can run past total. With
    // 1152-sample frames, 352800 samples take 307 frames.
    for (std::int64_t done = 0; done < total; done += encoder->frame_size) {
        frame->nb_samples = encoder->frame_size;
        frame->format = encoder->sample_fmt;
        av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout);
        frame->sample_rate = encoder->sample_rate;
        frame->pts = done;
        av_frame_get_buffer(frame, 0);
        for (int c = 0; c < 2; ++c) {
            auto* samples = reinterpret_cast<float*>(frame->data[c]);
            for (int i = 0; i < frame->nb_samples; ++i) {
                const double t = double(done + i) / encoder->sample_rate;
                // Samples past total are silence that pads the last frame, and the tone is at
                // quarter amplitude.
                samples[i] = done + i < total ? 0.25f * float(std::sin(2.0 * M_PI * 220.0 * t)) : 0.0f;
            }
        }
        avcodec_send_frame(encoder, frame);
        drain();
        // Releases the buffers so that av_frame_get_buffer allocates fresh ones on the next pass.
        av_frame_unref(frame);
    }
    // The null frame ends the stream, and the drain after it collects the encoder's remaining
    // packets.
    avcodec_send_frame(encoder, nullptr);
    drain();
    av_write_trailer(format);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&encoder);
    avio_closep(&format->pb);
    avformat_free_context(format);
}

}  // namespace ostinel::ui::testing
