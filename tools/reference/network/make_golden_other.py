#!/usr/bin/python3
"""Golden fixtures for the tests of the hybrid network without a transformer (HDemucs), its
multi-band levels, and the time-domain network (Demucs) with its 2x resampling.

An independent composition of both networks from torch's generic building blocks (the layer
primitives of make_golden.py: conv1d/conv2d and their transposes, group_norm, gelu, glu, nn.LSTM,
stft/istft), written from the networks' description and computed in float64. The weights are
randomised away from their initial values (norm gains and biases, layer scales included) and are
stored under the keys and in the channels-last layouts the C++ loader expects.

Run with Debian's torch:  /usr/bin/python3 tools/reference/network/make_golden_other.py [out_dir]
"""

import json
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_golden import (Params, blstm, conv1d, conv2d, conv_tr1d, conv_tr2d, dconv, group_norm, istft, j,  # noqa
                         rand, stft, write_safetensors)

torch.set_default_dtype(torch.float64)
OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "separation", "network", "data")


def norm_or_identity(P, prefix, x, use_norm, groups, channels):
    return group_norm(P, prefix, x, groups, channels) if use_norm else x


def nearest(v):
    v = np.float32(v)
    return int(math.floor(abs(v) + 0.5)) * (1 if v >= 0 else -1)


# ---------------------------------------------------------------------------------------------
# hybrid levels, every switch of the layer description

def branch(P, prefix, y, freq, channels, depth, compress, lstm, attn):
    if freq:
        B, C, Fr, T = y.shape
        y2 = y.permute(0, 2, 1, 3).reshape(B * Fr, C, T)
        y2 = dconv(P, prefix, y2, channels, depth, compress, lstm=lstm, attn=attn)
        return y2.reshape(B, Fr, C, T).permute(0, 2, 1, 3)
    return dconv(P, prefix, y, channels, depth, compress, lstm=lstm, attn=attn)


def henc(P, prefix, x, chin, chout, K, S, groups, empty, freq, use_dconv, use_norm, ctx, depth, compress, pad,
         rewrite, lstm, attn, inject=None):
    p = K // 4 if pad else 0
    if freq:
        y = conv2d(P, j(prefix, "conv.conv"), x, chin, chout, (K, 1), (S, 1), (p, 0))
    else:
        if x.dim() == 4:
            x = x.reshape(x.shape[0], -1, x.shape[-1])
        L = x.shape[-1]
        if L % S:
            x = F.pad(x, (0, S - L % S))
        y = conv1d(P, j(prefix, "conv.conv"), x, chin, chout, K, stride=S, padding=p)
    if empty:
        return y
    if inject is not None:
        if inject.dim() == 3 and y.dim() == 4:
            inject = inject[:, :, None]
        y = y + inject
    y = F.gelu(norm_or_identity(P, j(prefix, "norm1"), y, use_norm, groups, chout))
    if use_dconv and depth > 0:
        y = branch(P, j(prefix, "dconv"), y, freq, chout, depth, compress, lstm, attn)
    if rewrite:
        if freq:
            z = conv2d(P, j(prefix, "rewrite.conv"), y, chout, 2 * chout, (1 + 2 * ctx, 1 + 2 * ctx), (1, 1),
                       (ctx, ctx))
        else:
            z = conv1d(P, j(prefix, "rewrite.conv"), y, chout, 2 * chout, 1 + 2 * ctx, padding=ctx)
        y = F.glu(norm_or_identity(P, j(prefix, "norm2"), z, use_norm, groups, 2 * chout), dim=1)
    return y


def hdec(P, prefix, x, skip, length, chin, chout, last, K, S, groups, empty, freq, use_dconv, use_norm, ctx, depth,
         compress, pad, context_freq, lstm, attn):
    p = K // 4 if pad else 0
    if freq and x.dim() == 3:
        x = x.reshape(x.shape[0], chin, -1, x.shape[-1])
    if not empty:
        x = x + skip
        if freq:
            if context_freq:
                z = conv2d(P, j(prefix, "rewrite.conv"), x, chin, 2 * chin, (1 + 2 * ctx, 1 + 2 * ctx), (1, 1),
                           (ctx, ctx))
            else:
                z = conv2d(P, j(prefix, "rewrite.conv"), x, chin, 2 * chin, (1, 1 + 2 * ctx), (1, 1), (0, ctx))
        else:
            z = conv1d(P, j(prefix, "rewrite.conv"), x, chin, 2 * chin, 1 + 2 * ctx, padding=ctx)
        y = F.glu(norm_or_identity(P, j(prefix, "norm1"), z, use_norm, groups, 2 * chin), dim=1)
        d = depth if use_dconv else 0
        if d != 0:
            y = branch(P, j(prefix, "dconv"), y, freq, chin, d, compress, lstm, attn)
    else:
        y = x
    if freq:
        z = conv_tr2d(P, j(prefix, "conv_tr.conv"), y, chin, chout, (K, 1), (S, 1))
    else:
        z = conv_tr1d(P, j(prefix, "conv_tr.conv"), y, chin, chout, K, S)
    z = norm_or_identity(P, j(prefix, "norm2"), z, use_norm, groups, chout)
    if freq:
        if p >= 1:
            z = z[:, :, p:max(p, z.shape[2] - p), :]
    else:
        z = z[..., p:min(p + length, z.shape[-1])]
    if not last:
        z = F.gelu(z)
    return z, y


def multi_enc(P, prefix, x, ratios, args):
    # args: henc arguments after x (chin .. attn) with pad forced off
    K, S = args[2], args[3]
    pad = K // 4
    Fr = x.shape[2]
    start = 0
    outs = []
    rs = list(ratios) + [1.0]
    for k, r in enumerate(rs):
        last = r >= 1
        if last:
            limit = Fr
        else:
            limit = nearest(np.float32(r) * np.float32(Fr))
            le = limit - start + (pad if start == 0 else 0)
            frames = nearest(np.float32(le - K) / np.float32(S) + np.float32(1))
            limit = start + (frames - 1) * S + K - (pad if start == 0 else 0)
        y = x[:, :, start:limit]
        if start == 0:
            y = F.pad(y, (0, 0, pad, 0))
        if last:
            y = F.pad(y, (0, 0, 0, pad))
        a = list(args)
        a[12] = False  # pad
        outs.append(henc(P, j(prefix, "layers.%d" % k), y, *a))
        start = limit - K + S
    return torch.cat(outs, dim=2)


def multi_dec(P, prefix, x, skip, ratios, args):
    # args: hdec arguments after length (chin .. attn) with pad forced off; args[2] is `last`
    S = args[4]
    Fr = x.shape[2]
    start = 0
    outs = []
    rs = list(ratios) + [1.0]
    for k, r in enumerate(rs):
        last = r >= 1
        limit = Fr if last else nearest(np.float32(r) * np.float32(Fr))
        a = list(args)
        a[2] = True  # last
        a[13] = False  # pad
        out, _ = hdec(P, j(prefix, "layers.%d" % k), x[:, :, start:limit], skip[:, :, start:limit], 0, *a)
        if outs:
            prev = outs[-1]
            D = prev.shape[2]
            head = out[:, :, :S]
            if args[7]:  # freq
                bias = torch.from_numpy(P.values[j(prefix, "layers.%d.conv_tr.conv.bias" % k)].astype(np.float64))
                head = head - bias.reshape(1, -1, 1, 1)
            outs[-1] = torch.cat([prev[:, :, :D - S], prev[:, :, D - S:] + head], dim=2)
            out = out[:, :, S:]
        n = out.shape[2]
        if last and S // 2 < n:
            out = out[:, :, :n - S // 2]
        if start == 0 and S // 2 < out.shape[2]:
            out = out[:, :, S // 2:]
        outs.append(out)
        start = limit
    out = torch.cat(outs, dim=2)
    if not args[2]:
        out = F.gelu(out)
    return out


# ---------------------------------------------------------------------------------------------
# HDemucs

def hdemucs(P, cfg, mix):
    S_ = len(cfg["sources"])
    C = cfg["audio_channels"]
    nfft, depth, K, stride, ts = cfg["nfft"], cfg["depth"], cfg["kernel_size"], cfg["stride"], cfg["time_stride"]
    cac, hybrid, hybrid_old = cfg["cac"], cfg["hybrid"], cfg["hybrid_old"]
    groups, norm_starts = cfg["norm_groups"], cfg["norm_starts"]
    ddepth, comp = cfg["dconv_depth"], cfg["dconv_comp"]
    enc_dc, dec_dc = bool(cfg["dconv_mode"] & 1), bool(cfg["dconv_mode"] & 2)
    mf, mfd = cfg["multi_freqs"], cfg["multi_freqs_depth"]
    hop = nfft // 4
    # levels
    chin, chin_z = C, (2 * C if cac else C)
    chout = cfg.get("channels_time") or cfg["channels"]
    chout_z = cfg["channels"]
    freqs = nfft // 2
    levels = []
    emb_rows = None
    for index in range(depth):
        lv = dict(lstm=index >= cfg["dconv_lstm"], attn=index >= cfg["dconv_attn"], norm=index >= norm_starts,
                  freq=freqs > 1)
        ker, stri, pad, last_freq = K, stride, True, False
        if not lv["freq"]:
            ker, stri = 2 * ts, ts
        if lv["freq"] and freqs <= K:
            ker, pad, last_freq = freqs, False, True
            chout_z = max(chout, chout_z)
            chout = chout_z
        lv.update(ker=ker, stri=stri, pad=pad, last_freq=last_freq, multi=bool(mf) and index < mfd)
        lv["enc"] = (chin_z, chout_z)
        lv["tenc"] = (chin, chout)
        if index == 0:
            chin = C * S_
            chin_z = 2 * chin if cac else chin
        lv["dec"] = (chout_z, chin_z)
        lv["tdec"] = (chout, chin)
        levels.append(lv)
        chin, chin_z = chout, chout_z
        chout, chout_z = chout * cfg["growth"], chout_z * cfg["growth"]
        if lv["freq"]:
            freqs = 1 if freqs <= K else freqs // stride
        if index == 0:
            emb_rows = freqs
    T = mix.shape[-1]
    B = mix.shape[0]
    # spec
    le = int(math.ceil(T / hop))
    pad = (hop // 2) * 3
    if hybrid_old:
        xpad = F.pad(mix, (pad, pad + le * hop - T))
    else:
        xpad = F.pad(mix, (pad, pad + le * hop - T), mode="reflect")
    zre, zim = stft(xpad, nfft, hop)
    zre, zim = zre[:, :, :-1, 2:2 + le], zim[:, :, :-1, 2:2 + le]
    if cac:
        x = torch.stack([zre, zim], dim=2).reshape(B, 2 * C, nfft // 2, le)
    else:
        x = torch.sqrt(zre ** 2 + zim ** 2)
    Fq, L = x.shape[2], x.shape[3]
    mean = x.mean(dim=(1, 2, 3), keepdim=True)
    std = x.std(dim=(1, 2, 3), keepdim=True, unbiased=False)
    x = (x - mean) / (1e-5 + std)
    if hybrid:
        meant = mix.mean(dim=(1, 2), keepdim=True)
        stdt = mix.std(dim=(1, 2), keepdim=True, unbiased=False)
        xt = (mix - meant) / (1e-5 + stdt)
    saved, saved_t, lengths, lengths_t = [], [], [], []
    ntime = sum(1 for lv in levels if lv["freq"]) if hybrid else 0
    for i, lv in enumerate(levels):
        lengths.append(x.shape[-1])
        inject = None
        if hybrid and i < ntime:
            lengths_t.append(xt.shape[-1])
            xt = henc(P, "tencoder.%d" % i, xt, *lv["tenc"], K, stride, groups, lv["last_freq"], False, enc_dc,
                      lv["norm"], cfg["context_enc"], ddepth, comp, True, cfg["rewrite"], lv["lstm"], lv["attn"])
            if lv["last_freq"]:
                inject = xt
            else:
                saved_t.append(xt)
        args = (*lv["enc"], lv["ker"], lv["stri"], groups, False, lv["freq"], enc_dc, lv["norm"], cfg["context_enc"],
                ddepth, comp, lv["pad"], cfg["rewrite"], lv["lstm"], lv["attn"])
        if lv["multi"]:
            x = multi_enc(P, "encoder.%d" % i, x, mf, args)
        else:
            x = henc(P, "encoder.%d" % i, x, *args, inject=inject)
        if i == 0 and cfg["freq_emb"] > 0:
            bins = x.shape[-2]
            emb = P.get("freq_emb.embedding.weight", [emb_rows, lv["enc"][1]], "embedding")[:bins] * cfg["emb_scale"]
            x = x + cfg["freq_emb"] * emb.t()[None, :, :, None]
        saved.append(x)
    x = torch.zeros_like(x)
    if hybrid:
        xt = torch.zeros_like(xt)
    offset = depth - ntime
    for i in range(depth):
        lv = levels[depth - 1 - i]
        skip, length = saved.pop(), lengths.pop()
        args = (*lv["dec"], depth - 1 - i == 0, lv["ker"], lv["stri"], groups, False, lv["freq"], dec_dc, lv["norm"],
                cfg["context"], ddepth, comp, lv["pad"], not lv["multi"], lv["lstm"], lv["attn"])
        if lv["multi"]:
            x = multi_dec(P, "decoder.%d" % i, x, skip, mf, args)
            pre = torch.zeros(1)
        else:
            x, pre = hdec(P, "decoder.%d" % i, x, skip, length, *args)
        if hybrid and i >= offset:
            length_t = lengths_t.pop()
            targs = (*lv["tdec"], depth - 1 - i == 0, K, stride, groups, lv["last_freq"], False, dec_dc, lv["norm"],
                     cfg["context"], ddepth, comp, True, True, lv["lstm"], lv["attn"])
            if lv["last_freq"]:
                xt, _ = hdec(P, "tdecoder.%d" % (i - offset), pre[:, :, 0], torch.zeros(1), length_t, *targs)
            else:
                xt, _ = hdec(P, "tdecoder.%d" % (i - offset), xt, saved_t.pop(), length_t, *targs)
    x = x.reshape(B, S_, -1, Fq, L) * std[:, None] + mean[:, None]
    if cac:
        m = x.reshape(B, S_, -1, 2, Fq, L).permute(0, 1, 2, 4, 5, 3)
        re, im = m[..., 0], m[..., 1]
    else:
        phase = torch.atan2(zim, zre)[:, None]
        re, im = x * torch.cos(phase), x * torch.sin(phase)
    re = F.pad(re, (2, 2, 0, 1))
    im = F.pad(im, (2, 2, 0, 1))
    le2 = hop * int(math.ceil(T / hop)) + 2 * pad
    offs = pad + hop if hybrid_old else pad
    y = istft(re, im, nfft, hop, le2)[..., offs:offs + T]
    if hybrid:
        xt = xt.reshape(B, S_, -1, xt.shape[-1]) * stdt[:, None] + meant[:, None]
        n = min(xt.shape[-1], y.shape[-1])
        dx, dy = xt.shape[-1] - n, y.shape[-1] - n
        y = xt[..., dx // 2:dx // 2 + n] + y[..., dy // 2:dy // 2 + n]
    return y


# ---------------------------------------------------------------------------------------------
# Demucs

def taps():
    k = np.arange(63, dtype=np.float32)
    n = k - np.float32(31)
    arg = n * np.float32(1.5707963)
    with np.errstate(invalid="ignore", divide="ignore"):
        sinc = np.where(n == 0, np.float32(1), np.sin(arg) / arg).astype(np.float32)
    w = (np.float32(0.5) - np.float32(0.5) * np.cos(np.float32(6.283185) * k / np.float32(62))).astype(np.float32)
    h = (np.float32(0.5) * sinc * w).astype(np.float32)
    h = (h / h.sum(dtype=np.float32)).astype(np.float32)
    return torch.from_numpy(h.astype(np.float64))


def reflect_index(p, n):
    p = np.where(p < 0, -p, p)
    p = np.where(p >= n, 2 * n - 2 - p, p)
    return np.clip(p, 0, n - 1)


def resample2x(x):
    B, C, T = x.shape
    zi = torch.zeros(B, C, 2 * T)
    zi[..., 0::2] = x
    h = taps()
    out = torch.zeros(B, C, 2 * T)
    pos = np.arange(2 * T)
    for k in range(63):
        idx = reflect_index(pos + k - 31, 2 * T)
        out = out + zi[..., torch.from_numpy(idx)] * h[k]
    return out * 2.0


def resample_half(x):
    B, C, T = x.shape
    n_out = (T + 1) // 2
    h = taps()
    out = torch.zeros(B, C, n_out)
    pos = np.arange(n_out)
    for k in range(63):
        idx = reflect_index(2 * pos + k - 31, T)
        out = out + x[..., torch.from_numpy(idx)] * h[k]
    return out


def valid_length(cfg, length):
    K, S, depth = cfg["kernel_size"], cfg["stride"], cfg["depth"]
    if cfg["resample"]:
        length *= 2
    for _ in range(depth):
        length = max(1, int(math.ceil((length - K) / S)) + 1)
    for _ in range(depth):
        length = (length - 1) * S + K
    if cfg["resample"]:
        length = int(math.ceil(length * 0.5))
    return length


def demucs(P, cfg, mix):
    C, S_, depth = cfg["audio_channels"], len(cfg["sources"]), cfg["depth"]
    K, stride, groups = cfg["kernel_size"], cfg["stride"], cfg["norm_groups"]
    ddepth, comp, ctx = cfg["dconv_depth"], cfg["dconv_comp"], cfg["context"]
    enc_dc, dec_dc = bool(cfg["dconv_mode"] & 1), bool(cfg["dconv_mode"] & 2)
    T = mix.shape[-1]
    if cfg["normalize"]:
        mono = mix.mean(dim=1, keepdim=True)
        mean = mono.mean(dim=-1, keepdim=True)
        std = mono.std(dim=-1, keepdim=True, unbiased=False)
        x = (mix - mean) / (1e-5 + std)
    else:
        x, mean, std = mix, 0.0, 1.0
    delta = valid_length(cfg, T) - T
    if delta > 0:
        x = F.pad(x, (delta // 2, delta - delta // 2))
    if cfg["resample"]:
        x = resample2x(x)
    widths = []
    w = cfg["channels"]
    for _ in range(depth):
        widths.append(w)
        w = int(np.float32(w) * np.float32(cfg["growth"]))
    saved = []
    chin = C
    blocks = []
    for i in range(depth):
        chout = widths[i]
        norm = i >= cfg["norm_starts"]
        lstm, attn = i >= cfg["dconv_lstm"], i >= cfg["dconv_attn"]
        blocks.append((chin, chout, norm, lstm, attn, C * S_ if i == 0 else chin))
        p = "encoder.%d.layers" % i
        x = conv1d(P, p + ".0.conv", x, chin, chout, K, stride=stride)
        x = F.gelu(norm_or_identity(P, p + ".1", x, norm, groups, chout))
        pos = 3
        if enc_dc:
            x = dconv(P, p + ".3", x, chout, ddepth, comp, lstm=lstm, attn=attn)
            pos = 4
        if cfg["rewrite"]:
            x = conv1d(P, "%s.%d.conv" % (p, pos), x, chout, 2 * chout, 1)
            x = F.glu(norm_or_identity(P, "%s.%d" % (p, pos + 1), x, norm, groups, 2 * chout), dim=1)
        saved.append(x)
        chin = chout
    if cfg["lstm_layers"] >= 1:
        x = blstm(P, "lstm", x, chin, cfg["lstm_layers"], None, False)
    for i in range(depth):
        chin_b, chout_b, norm, lstm, attn, out_b = blocks[depth - 1 - i]
        skip = saved.pop()
        d = skip.shape[-1] - x.shape[-1]
        if d > 0:
            skip = skip[..., d // 2:d // 2 + x.shape[-1]]
        x = x + skip
        p = "decoder.%d.layers" % i
        pos = 0
        if cfg["rewrite"]:
            x = conv1d(P, p + ".0.conv", x, chout_b, 2 * chout_b, 2 * ctx + 1, padding=ctx)
            x = F.glu(norm_or_identity(P, p + ".1", x, norm, groups, 2 * chout_b), dim=1)
            pos = 3
        if dec_dc:
            x = dconv(P, "%s.%d" % (p, pos), x, chout_b, ddepth, comp, lstm=lstm, attn=attn)
            pos += 1
        x = conv_tr1d(P, "%s.%d.conv" % (p, pos), x, chout_b, out_b, K, stride)
        if i != depth - 1:
            x = F.gelu(norm_or_identity(P, "%s.%d" % (p, pos + 1), x, norm, groups, out_b))
    if cfg["resample"]:
        x = resample_half(x)
    x = x * std + mean
    d = x.shape[-1] - T
    if d > 0:
        x = x[..., d // 2:d // 2 + T]
    return x.reshape(x.shape[0], S_, C, -1)


# ---------------------------------------------------------------------------------------------

def main():
    os.makedirs(OUT, exist_ok=True)
    rng = np.random.default_rng(20261214)

    # multi-band levels on their own: frequency encoder and decoder, two ratios, norms and rewrite
    P = Params(11)
    ratios = [0.25, 0.5]
    x = rand(rng, 1, 4, 64, 5)
    enc_args = (4, 8, 8, 4, 2, False, True, True, True, 1, 2, 4.0, False, True, False, False)
    enc = multi_enc(P, "enc", x, ratios, enc_args)
    dx = rand(rng, 1, 8, enc.shape[2], 5)
    dskip = rand(rng, 1, 8, enc.shape[2], 5)
    dec_args = (8, 4, False, 8, 4, 2, False, True, True, True, 1, 2, 4.0, False, False, False, False)
    dec = multi_dec(P, "dec", dx, dskip, ratios, dec_args)
    write_safetensors(os.path.join(OUT, "multiband.safetensors"),
                      {**{"param." + k: v for k, v in P.values.items()}, "enc_in": x.numpy(), "enc_out": enc.numpy(),
                       "dec_in": dx.numpy(), "dec_skip": dskip.numpy(), "dec_out": dec.numpy()})

    # the resampling pair on its own
    x = rand(rng, 2, 2, 101)
    write_safetensors(os.path.join(OUT, "resample.safetensors"),
                      {"input": x.numpy(), "up": resample2x(x).numpy(), "down": resample_half(x).numpy()})

    hdemucs_cases = {
        "golden_hdemucs_multi": dict(
            kwargs=dict(sources=["drums", "bass", "other", "vocals"], audio_channels=2, channels=4, growth=2,
                        nfft=64, depth=4, kernel_size=8, stride=4, time_stride=2, context=1, context_enc=1,
                        norm_starts=1, norm_groups=2, dconv_mode=3, dconv_depth=2, dconv_comp=4, dconv_attn=2,
                        dconv_lstm=2, multi_freqs=[0.5], multi_freqs_depth=1, freq_emb=0.2, emb_scale=10,
                        cac=True, hybrid=True, hybrid_old=False, rewrite=True, samplerate=8000, segment=10),
            frames=1000),
        "golden_hdemucs_plain": dict(
            kwargs=dict(sources=["a", "b", "c", "d", "e", "f"], audio_channels=2, channels=4, channels_time=6,
                        growth=2, nfft=256, depth=3, kernel_size=8, stride=4, time_stride=2, context=0,
                        context_enc=0, norm_starts=0, norm_groups=2, dconv_mode=2, dconv_depth=-1, dconv_comp=2,
                        dconv_attn=9, dconv_lstm=9, multi_freqs=[], multi_freqs_depth=2, freq_emb=0, emb_scale=10,
                        cac=False, hybrid=True, hybrid_old=True, rewrite=False, samplerate=8000, segment=5),
            frames=700),
        "golden_hdemucs_bands": dict(
            kwargs=dict(sources=["drums", "bass", "other", "vocals"], audio_channels=2, channels=4, growth=2,
                        nfft=64, depth=3, kernel_size=8, stride=4, time_stride=2, context=0, context_enc=0,
                        norm_starts=0, norm_groups=2, dconv_mode=1, dconv_depth=1, dconv_comp=2, dconv_attn=9,
                        dconv_lstm=9, multi_freqs=[0.25, 0.5], multi_freqs_depth=1, freq_emb=0.5, emb_scale=3,
                        cac=True, hybrid=False, hybrid_old=False, rewrite=True, samplerate=8000, segment=10),
            frames=777),
    }
    for name, case in hdemucs_cases.items():
        kw = case["kwargs"]
        P = Params(len(name) * 104729)
        mix = rand(rng, 1, 2, case["frames"])
        out = hdemucs(P, kw, mix)
        write_safetensors(os.path.join(OUT, name + ".safetensors"), dict(P.values))
        with open(os.path.join(OUT, name + "_config.json"), "w") as f:
            json.dump({"model_class": "HDemucsMLX", "kwargs": kw}, f, indent=1)
        write_safetensors(os.path.join(OUT, name + "_io.safetensors"), {"mix": mix.numpy(), "out": out.numpy()})

    demucs_cases = {
        "golden_demucs": dict(
            kwargs=dict(sources=["drums", "bass", "other", "vocals"], audio_channels=2, channels=4, growth=2.0,
                        depth=3, rewrite=True, lstm_layers=1, kernel_size=8, stride=4, context=1, normalize=True,
                        resample=True, norm_starts=1, norm_groups=2, dconv_mode=3, dconv_depth=2, dconv_comp=4,
                        dconv_attn=2, dconv_lstm=2, samplerate=8000, segment=10),
            frames=500),
        "golden_demucs_plain": dict(
            kwargs=dict(sources=["drums", "bass", "other", "vocals"], audio_channels=2, channels=6, growth=1.5,
                        depth=3, rewrite=False, lstm_layers=0, kernel_size=8, stride=4, context=0, normalize=False,
                        resample=False, norm_starts=9, norm_groups=1, dconv_mode=2, dconv_depth=1, dconv_comp=2,
                        dconv_attn=9, dconv_lstm=9, samplerate=8000, segment=10),
            frames=333),
    }
    for name, case in demucs_cases.items():
        kw = case["kwargs"]
        P = Params(len(name) * 130363)
        mix = rand(rng, 1, 2, case["frames"])
        out = demucs(P, kw, mix)
        write_safetensors(os.path.join(OUT, name + ".safetensors"), dict(P.values))
        with open(os.path.join(OUT, name + "_config.json"), "w") as f:
            json.dump({"model_class": "DemucsMLX", "kwargs": kw}, f, indent=1)
        write_safetensors(os.path.join(OUT, name + "_io.safetensors"), {"mix": mix.numpy(), "out": out.numpy()})
    # A time stride of 1 below the frequency collapse: kernel 2, no padding, each time-only level
    # one step shorter than its input. Its own generator keeps the fixtures above unchanged.
    rng = np.random.default_rng(20261215)
    name = "golden_hdemucs_stride1"
    kw = dict(sources=["drums", "bass", "other", "vocals"], audio_channels=2, channels=4, growth=2, nfft=64,
              depth=4, kernel_size=8, stride=4, time_stride=1, context=1, context_enc=0, norm_starts=2,
              norm_groups=2, dconv_mode=3, dconv_depth=2, dconv_comp=4, dconv_attn=3, dconv_lstm=2, multi_freqs=[],
              multi_freqs_depth=2, freq_emb=0.2, emb_scale=10, cac=True, hybrid=True, hybrid_old=False,
              rewrite=True, samplerate=8000, segment=10)
    P = Params(len(name) * 104729)
    mix = rand(rng, 1, 2, 600)
    out = hdemucs(P, kw, mix)
    write_safetensors(os.path.join(OUT, name + ".safetensors"), dict(P.values))
    with open(os.path.join(OUT, name + "_config.json"), "w") as f:
        json.dump({"model_class": "HDemucsMLX", "kwargs": kw}, f, indent=1)
    write_safetensors(os.path.join(OUT, name + "_io.safetensors"), {"mix": mix.numpy(), "out": out.numpy()})
    print("fixtures written to", os.path.abspath(OUT))


if __name__ == "__main__":
    main()
