#!/usr/bin/python3
"""Golden fixtures for the separation network tests.

An independent composition of the hybrid transformer network from torch's generic building blocks
(conv1d/conv2d and their transposes, group_norm, layer_norm, gelu, glu, nn.LSTM,
multi_head_attention_forward, stft/istft), written from the network's description, computed in
float64. Every fixture is a small safetensors file holding the inputs, the weights (under the
keys and in the channels-last layouts the C++ loader expects, randomised away from their initial
values: norms, biases and layer scales included) and the expected outputs.

Install Debian's numpy and torch with scripts/bootstrap-reference, then run
    /usr/bin/python3 tools/reference/network/make_golden.py [out_dir]
(default out_dir: tests/separation/network/data). The output is deterministic.
"""

import json
import math
import os
import struct
import sys

import numpy as np
import torch
import torch.nn.functional as F

torch.set_default_dtype(torch.float64)
OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "separation", "network", "data")


# ---------------------------------------------------------------------------------------------
# safetensors writing (float32 / int32 only)

def write_safetensors(path, tensors):
    header = {}
    blobs = []
    offset = 0
    for key in sorted(tensors):
        arr = np.ascontiguousarray(tensors[key])
        if arr.dtype == np.float64:
            arr = arr.astype(np.float32)
        dtype = {np.dtype(np.float32): "F32", np.dtype(np.int32): "I32"}[arr.dtype]
        raw = arr.tobytes()
        header[key] = {"dtype": dtype, "shape": list(arr.shape), "data_offsets": [offset, offset + len(raw)]}
        blobs.append(raw)
        offset += len(raw)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for raw in blobs:
            f.write(raw)


# ---------------------------------------------------------------------------------------------
# parameters: created on first use with our key and our (channels-last) shape

class Params:
    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.values = {}

    def get(self, key, shape, kind):
        if key not in self.values:
            if kind == "weight":
                fan_in = int(np.prod(shape[1:])) if len(shape) > 1 else 1
                v = self.rng.normal(0.0, 1.0 / math.sqrt(max(fan_in, 1)), size=shape)
            elif kind == "bias":
                v = self.rng.normal(0.0, 0.1, size=shape)
            elif kind == "gain":  # norm weights and layer scales, away from 1 and from 1e-4
                v = 1.0 + self.rng.normal(0.0, 0.25, size=shape)
            elif kind == "scale":
                v = 0.5 + self.rng.normal(0.0, 0.2, size=shape)
            elif kind == "embedding":
                v = self.rng.normal(0.0, 1.0, size=shape)
            else:
                raise ValueError(kind)
            self.values[key] = v.astype(np.float32)
        v = self.values[key]
        assert list(v.shape) == list(shape), (key, v.shape, shape)
        return torch.from_numpy(v.astype(np.float64))

    def numpy(self, prefix=""):
        return {prefix + k: v for k, v in self.values.items()}


def j(prefix, key):
    return prefix + "." + key if prefix else key


# ---------------------------------------------------------------------------------------------
# layers (channels-first activations, as the networks keep them)

def conv1d(P, prefix, x, cin, cout, k, stride=1, padding=0, dilation=1):
    w = P.get(j(prefix, "weight"), [cout, k, cin], "weight").permute(0, 2, 1)  # ours [o,k,i] -> [o,i,k]
    b = P.get(j(prefix, "bias"), [cout], "bias")
    return F.conv1d(x, w, b, stride=stride, padding=padding, dilation=dilation)


def conv2d(P, prefix, x, cin, cout, k, stride, padding):
    w = P.get(j(prefix, "weight"), [cout, k[0], k[1], cin], "weight").permute(0, 3, 1, 2)
    b = P.get(j(prefix, "bias"), [cout], "bias")
    return F.conv2d(x, w, b, stride=stride, padding=padding)


def conv_tr1d(P, prefix, x, cin, cout, k, stride):
    w = P.get(j(prefix, "weight"), [cout, k, cin], "weight").permute(2, 0, 1)  # -> [i, o, k]
    b = P.get(j(prefix, "bias"), [cout], "bias")
    return F.conv_transpose1d(x, w, b, stride=stride)


def conv_tr2d(P, prefix, x, cin, cout, k, stride):
    w = P.get(j(prefix, "weight"), [cout, k[0], k[1], cin], "weight").permute(3, 0, 1, 2)
    b = P.get(j(prefix, "bias"), [cout], "bias")
    return F.conv_transpose2d(x, w, b, stride=stride)


def group_norm(P, prefix, x, groups, channels):
    w = P.get(j(prefix, "weight"), [channels], "gain")
    b = P.get(j(prefix, "bias"), [channels], "bias")
    return F.group_norm(x, groups, w, b, eps=1e-5)


def layer_norm(P, prefix, x, dim):
    w = P.get(j(prefix, "weight"), [dim], "gain")
    b = P.get(j(prefix, "bias"), [dim], "bias")
    return F.layer_norm(x, (dim,), w, b, eps=1e-5)


def linear(P, prefix, x, cin, cout):
    return F.linear(x, P.get(j(prefix, "weight"), [cout, cin], "weight"), P.get(j(prefix, "bias"), [cout], "bias"))


def local_state(P, prefix, x, heads, nfreqs, ndecay):
    B, C, T = x.shape
    c = C // heads
    conv = lambda name, cout, inp, cin=C: conv1d(P, j(prefix, name + ".conv"), inp, cin, cout, 1)
    idx = torch.arange(T, dtype=x.dtype)
    delta = idx[None, :] - idx[:, None]  # [t, s] = s - t
    q = conv("query", C, x).view(B, heads, c, T)
    k = conv("key", C, x).view(B, heads, c, T)
    logits = torch.einsum("bhct,bhcs->bhts", k, q) / math.sqrt(c)
    if nfreqs > 0:
        periods = torch.arange(1, nfreqs + 1, dtype=x.dtype)
        kernel = torch.cos(6.283185 * delta[None] / periods[:, None, None])
        fq = conv("query_freqs", heads * nfreqs, x).view(B, heads, nfreqs, T) / math.sqrt(nfreqs)
        logits = logits + torch.einsum("fts,bhfs->bhts", kernel, fq)
    if ndecay > 0:
        decays = torch.arange(1, ndecay + 1, dtype=x.dtype)
        dq = torch.sigmoid(conv("query_decay", heads * ndecay, x).view(B, heads, ndecay, T)) / 2
        kernel_d = -decays[:, None, None] * delta.abs()[None] / math.sqrt(ndecay)
        logits = logits + torch.einsum("fts,bhfs->bhts", kernel_d, dq)
    logits = logits.masked_fill(torch.eye(T, dtype=torch.bool), -100.0)
    weights = torch.softmax(logits, dim=2)
    v = conv("content", C, x).view(B, heads, c, T)
    out = torch.einsum("bhct,bhts->bhcs", v, weights)
    if nfreqs > 0:
        sig = torch.einsum("bhts,fts->bhfs", weights, kernel)
        out = torch.cat([out, sig], dim=2)
    out = out.reshape(B, -1, T)
    return x + conv("proj", C, out, C + heads * nfreqs)


def blstm(P, prefix, x, dim, layers, max_steps, skip):
    B, C, T = x.shape
    lstm = torch.nn.LSTM(dim, dim, num_layers=layers, bidirectional=True, batch_first=True)
    with torch.no_grad():
        for i in range(layers):
            cin = dim if i == 0 else 2 * dim
            for suffix, side in (("", "forward_lstms"), ("_reverse", "backward_lstms")):
                p = j(prefix, "%s.%d" % (side, i))
                getattr(lstm, "weight_ih_l%d%s" % (i, suffix)).copy_(P.get(p + ".Wx", [4 * dim, cin], "weight"))
                getattr(lstm, "weight_hh_l%d%s" % (i, suffix)).copy_(P.get(p + ".Wh", [4 * dim, dim], "weight"))
                getattr(lstm, "bias_ih_l%d%s" % (i, suffix)).copy_(P.get(p + ".bias", [4 * dim], "bias"))
                getattr(lstm, "bias_hh_l%d%s" % (i, suffix)).zero_()
    windowed = max_steps is not None and max_steps < T
    if windowed:
        width, stride = max_steps, max_steps // 2
        nf = int(math.ceil(T / stride))
        target = (nf - 1) * stride + width
        xp = F.pad(x, (0, target - T))
        frames = xp.unfold(2, width, stride)  # [B, C, nF, width]
        h = frames.permute(0, 2, 3, 1).reshape(B * nf, width, C)
    else:
        h = x.permute(0, 2, 1)
    with torch.no_grad():
        y, _ = lstm(h)
    y = linear(P, j(prefix, "linear"), y, 2 * dim, dim).permute(0, 2, 1)
    if windowed:
        limit = max_steps // 4
        frames = y.reshape(B, nf, dim, width)
        pieces = []
        for kf in range(nf):
            if kf == 0:
                pieces.append(frames[:, 0, :, :width - limit])
            elif kf == nf - 1:
                pieces.append(frames[:, kf, :, limit:])
            else:
                pieces.append(frames[:, kf, :, limit:width - limit])
        y = torch.cat(pieces, dim=2)[..., :T]
    if skip:
        y = y + x
    return y


def dconv(P, prefix, x, channels, depth, compress, lstm=False, attn=False):
    hidden = int(channels / compress)
    hidden = max(hidden, 1) if hidden >= 2 else 1
    dilate = depth > 0
    depth = abs(depth)
    for d in range(depth):
        dilation = 2 ** d if dilate else 1
        p = j(prefix, "layers.%d.layers" % d)
        pos = 0
        h = conv1d(P, "%s.%d.conv" % (p, pos), x, channels, hidden, 3, padding=dilation, dilation=dilation)
        pos += 1
        h = F.gelu(group_norm(P, "%s.%d" % (p, pos), h, 1, hidden))
        pos += 2  # identity slot
        if lstm:
            h = blstm(P, "%s.%d" % (p, pos), h, hidden, 2, 200, True)
            pos += 1
        if attn:
            h = local_state(P, "%s.%d" % (p, pos), h, 4, 0, 4)
            pos += 1
        h = conv1d(P, "%s.%d.conv" % (p, pos), h, hidden, 2 * channels, 1)
        pos += 1
        h = F.glu(group_norm(P, "%s.%d" % (p, pos), h, 1, 2 * channels), dim=1)
        pos += 2  # identity slot
        h = h * P.get("%s.%d.scale" % (p, pos), [channels], "scale")[:, None]
        x = x + h
    return x


def norm_or_identity(P, prefix, x, use_norm, groups, channels):
    return group_norm(P, prefix, x, groups, channels) if use_norm else x


def hdconv(P, prefix, y, freq, chout, depth, compress):
    if freq:
        B, C, Fr, T = y.shape
        y2 = y.permute(0, 2, 1, 3).reshape(B * Fr, C, T)
        y2 = dconv(P, prefix, y2, chout, depth, compress)
        return y2.reshape(B, Fr, C, T).permute(0, 2, 1, 3)
    return dconv(P, prefix, y, chout, depth, compress)


def henc(P, prefix, x, chin, chout, K, S, groups, freq, use_dconv, use_norm, ctx, depth, compress, pad=True,
         rewrite=True):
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
    y = F.gelu(norm_or_identity(P, j(prefix, "norm1"), y, use_norm, groups, chout))
    if use_dconv and depth > 0:
        y = hdconv(P, j(prefix, "dconv"), y, freq, chout, depth, compress)
    if rewrite:
        if freq:
            z = conv2d(P, j(prefix, "rewrite.conv"), y, chout, 2 * chout, (1 + 2 * ctx, 1 + 2 * ctx), (1, 1), (ctx, ctx))
        else:
            z = conv1d(P, j(prefix, "rewrite.conv"), y, chout, 2 * chout, 1 + 2 * ctx, padding=ctx)
        y = F.glu(norm_or_identity(P, j(prefix, "norm2"), z, use_norm, groups, 2 * chout), dim=1)
    return y


def hdec(P, prefix, x, skip, length, chin, chout, last, K, S, groups, freq, use_dconv, use_norm, ctx, depth,
         compress, pad=True):
    p = K // 4 if pad else 0
    if freq and x.dim() == 3:
        x = x.reshape(x.shape[0], chin, -1, x.shape[-1])
    x = x + skip
    if freq:
        z = conv2d(P, j(prefix, "rewrite.conv"), x, chin, 2 * chin, (1 + 2 * ctx, 1 + 2 * ctx), (1, 1), (ctx, ctx))
    else:
        z = conv1d(P, j(prefix, "rewrite.conv"), x, chin, 2 * chin, 1 + 2 * ctx, padding=ctx)
    y = F.glu(norm_or_identity(P, j(prefix, "norm1"), z, use_norm, groups, 2 * chin), dim=1)
    if use_dconv and depth > 0:
        y = hdconv(P, j(prefix, "dconv"), y, freq, chin, depth, compress)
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


# ---------------------------------------------------------------------------------------------
# cross transformer

def f32(x):
    return np.float32(x)


def pos_embedding_1d(length, dim, shift, max_period):
    half = dim // 2
    pos = (np.arange(length, dtype=np.float32) + np.float32(shift))[:, None]
    a = (np.arange(half, dtype=np.float32) / np.float32(half - 1))[None, :]
    phase = pos / (np.float32(max_period) ** a)
    out = np.concatenate([np.cos(phase), np.sin(phase)], axis=1).astype(np.float32)
    return torch.from_numpy(out.astype(np.float64))[None]


def pos_embedding_2d(channels, height, width, max_period):
    half = channels // 2
    scale = -math.log(max_period) / half
    div = np.exp(np.arange(0, half, 2, dtype=np.float32) * np.float32(scale)).astype(np.float32)
    pe = np.zeros((channels, height, width), dtype=np.float32)
    w = np.arange(width, dtype=np.float32)[:, None] * div[None, :]  # [W, half/2]
    h = np.arange(height, dtype=np.float32)[:, None] * div[None, :]
    pe[0:half:2] = np.sin(w).T[:, None, :]
    pe[1:half:2] = np.cos(w).T[:, None, :]
    pe[half::2] = np.sin(h).T[:, :, None]
    pe[half + 1::2] = np.cos(h).T[:, :, None]
    return torch.from_numpy(pe.astype(np.float64))[None]


def mha(P, prefix, q, k, v, dim, heads):
    g = lambda name, kind, shape: P.get(j(prefix, name), shape, kind)
    wq, wk, wv = g("query_proj.weight", "weight", [dim, dim]), g("key_proj.weight", "weight", [dim, dim]), g(
        "value_proj.weight", "weight", [dim, dim])
    bq, bk, bv = g("query_proj.bias", "bias", [dim]), g("key_proj.bias", "bias", [dim]), g("value_proj.bias", "bias",
                                                                                           [dim])
    wo, bo = g("out_proj.weight", "weight", [dim, dim]), g("out_proj.bias", "bias", [dim])
    out, _ = F.multi_head_attention_forward(
        q.transpose(0, 1), k.transpose(0, 1), v.transpose(0, 1), dim, heads,
        in_proj_weight=torch.cat([wq, wk, wv]), in_proj_bias=torch.cat([bq, bk, bv]),
        bias_k=None, bias_v=None, add_zero_attn=False, dropout_p=0.0, out_proj_weight=wo, out_proj_bias=bo,
        training=False, need_weights=False)
    return out.transpose(0, 1)


def mix_layer(P, prefix, x, y, dim, heads, hidden, cross, norm_first, norm_out, layer_scale):
    ff = lambda z: linear(P, j(prefix, "linear2"), F.gelu(linear(P, j(prefix, "linear1"), z, dim, hidden)), hidden, dim)
    g1 = (lambda z: z * P.get(j(prefix, "gamma_1.scale"), [dim], "scale")) if layer_scale else (lambda z: z)
    g2 = (lambda z: z * P.get(j(prefix, "gamma_2.scale"), [dim], "scale")) if layer_scale else (lambda z: z)
    ln = lambda name, z: layer_norm(P, j(prefix, name), z, dim)
    if not cross:
        if norm_first:
            n = ln("norm1", x)
            x1 = x + g1(mha(P, j(prefix, "attn"), n, n, n, dim, heads))
            x2 = x1 + g2(ff(ln("norm2", x1)))
        else:
            x1 = ln("norm1", x + g1(mha(P, j(prefix, "attn"), x, x, x, dim, heads)))
            return ln("norm2", x1 + g2(ff(x1)))
    else:
        if norm_first:
            k = ln("norm2", y)
            x1 = x + g1(mha(P, j(prefix, "cross_attn"), ln("norm1", x), k, k, dim, heads))
            x2 = x1 + g2(ff(ln("norm3", x1)))
        else:
            # norm3 exists in every cross layer but only pre-norm layers use it
            P.get(j(prefix, "norm3.weight"), [dim], "gain")
            P.get(j(prefix, "norm3.bias"), [dim], "bias")
            x1 = ln("norm1", x + g1(mha(P, j(prefix, "cross_attn"), x, y, y, dim, heads)))
            return ln("norm2", x1 + g2(ff(x1)))
    if norm_out:
        B, L, C = x2.shape
        w = P.get(j(prefix, "norm_out.gn.weight"), [dim], "gain")
        b = P.get(j(prefix, "norm_out.gn.bias"), [dim], "bias")
        x2 = F.group_norm(x2.transpose(1, 2), 1, w, b, eps=1e-5).transpose(1, 2)
    return x2


def cross_transformer(P, prefix, x, xt, dim, heads, layers, cross_first, norm_first, norm_out, hidden_scale,
                      max_period, weight_pos, layer_scale):
    B, C, Fr, T1 = x.shape
    hidden = int(f32(dim) * f32(hidden_scale))
    parity = 1 if cross_first else 0
    pe2 = pos_embedding_2d(C, Fr, T1, max_period).expand(B, C, Fr, T1)
    tok = lambda a: a.permute(0, 3, 2, 1).reshape(B, T1 * Fr, C)
    x = layer_norm(P, j(prefix, "norm_in"), tok(x), dim) + weight_pos * tok(pe2)
    T2 = xt.shape[-1]
    xt = layer_norm(P, j(prefix, "norm_in_t"), xt.permute(0, 2, 1), dim) + weight_pos * pos_embedding_1d(T2, C, 0,
                                                                                                       max_period)
    for i in range(layers):
        cross = i % 2 != parity
        args = (dim, heads, hidden, cross, norm_first, norm_first and norm_out, layer_scale)
        if not cross:
            x = mix_layer(P, j(prefix, "layers.%d" % i), x, None, *args)
            xt = mix_layer(P, j(prefix, "layers_t.%d" % i), xt, None, *args)
        else:
            old = x
            x = mix_layer(P, j(prefix, "layers.%d" % i), x, xt, *args)
            xt = mix_layer(P, j(prefix, "layers_t.%d" % i), xt, old, *args)
    x = x.reshape(B, T1, Fr, C).permute(0, 3, 2, 1)
    xt = xt.permute(0, 2, 1)
    return x, xt


# ---------------------------------------------------------------------------------------------
# spectral pair and the whole network

def hann(n):
    i = np.arange(n, dtype=np.float32)
    w = (np.float32(1.0) - np.cos(i * np.float32(6.283185) / np.float32(n))) * np.float32(0.5)
    return torch.from_numpy(w.astype(np.float32).astype(np.float64))


def stft(x, nfft, hop):
    B, C, T = x.shape
    z = torch.stft(x.reshape(B * C, T), nfft, hop, window=hann(nfft), center=True, pad_mode="reflect",
                   normalized=False, onesided=True, return_complex=True)
    z = z.reshape(B, C, z.shape[-2], z.shape[-1])
    return z.real.contiguous(), z.imag.contiguous()


def istft(re, im, nfft, hop, length):
    lead = re.shape[:-2]
    z = torch.complex(re, im).reshape(-1, re.shape[-2], re.shape[-1])
    y = torch.istft(z, nfft, hop, window=hann(nfft), center=True, normalized=False, onesided=True, length=length)
    return y.reshape(*lead, length)


def htdemucs(P, cfg, mix):
    S = len(cfg["sources"])
    C = cfg["audio_channels"]
    nfft, depth, chans, growth = cfg["nfft"], cfg["depth"], cfg["channels"], cfg["growth"]
    K, stride, hop = cfg["kernel_size"], cfg["stride"], cfg["nfft"] // 4
    groups, norm_starts = cfg["norm_groups"], cfg["norm_starts"]
    dconv_depth, comp = cfg["dconv_depth"], cfg["dconv_comp"]
    ctx, ctx_enc = cfg["context"], cfg["context_enc"]
    bottom = cfg.get("bottom_channels", 0)
    enc_dconv, dec_dconv = bool(cfg["dconv_mode"] & 1), bool(cfg["dconv_mode"] & 2)
    train_length = int(f32(cfg["samplerate"]) * f32(cfg["segment_value"]))
    T0 = mix.shape[-1]
    padded = cfg["use_train_segment"] and T0 < train_length
    if padded:
        mix = F.pad(mix, (0, train_length - T0))
    T = mix.shape[-1]
    # spec: reflect pad, stft, crop
    L = int(math.ceil(T / hop))
    pad = (hop // 2) * 3
    xpad = F.pad(mix, (pad, pad + L * hop - T), mode="reflect")
    zre, zim = stft(xpad, nfft, hop)
    zre, zim = zre[:, :, :-1, 2:2 + L], zim[:, :, :-1, 2:2 + L]
    B = mix.shape[0]
    x = torch.stack([zre, zim], dim=2).reshape(B, 2 * C, nfft // 2, L)
    mean = x.mean(dim=(1, 2, 3), keepdim=True)
    std = x.std(dim=(1, 2, 3), keepdim=True, unbiased=False)
    x = (x - mean) / (1e-5 + std)
    meant = mix.mean(dim=(1, 2), keepdim=True)
    stdt = mix.std(dim=(1, 2), keepdim=True, unbiased=False)
    xt = (mix - meant) / (1e-5 + stdt)

    chin, chin_z = C, 2 * C
    chout, chout_z = chans, chans
    freqs = nfft // 2
    levels = []
    for index in range(depth):
        norm = index >= norm_starts
        ker, stri, padf = min(K, freqs), stride, K < freqs
        lv = dict(norm=norm, ker=ker, stri=stri, padf=padf, enc_z=(chin_z, chout_z), enc_t=(chin, chout))
        if index == 0:
            chin = C * S
            chin_z = 2 * chin
        lv["dec_z"] = (chout_z, chin_z)
        lv["dec_t"] = (chout, chin)
        levels.append(lv)
        chin, chin_z = chout, chout_z
        chout, chout_z = chout * growth, chout_z * growth
        freqs = freqs // stride if K < freqs else 1
    emb_count = (nfft // 2) // stride
    lengths, lengths_t, saved, saved_t = [], [], [], []
    for i, lv in enumerate(levels):
        lengths.append(x.shape[-1])
        lengths_t.append(xt.shape[-1])
        xt = henc(P, "tencoder.%d" % i, xt, *lv["enc_t"], K, stride, groups, False, enc_dconv, lv["norm"], ctx_enc,
                  dconv_depth, comp)
        saved_t.append(xt)
        x = henc(P, "encoder.%d" % i, x, *lv["enc_z"], lv["ker"], lv["stri"], groups, True, enc_dconv, lv["norm"],
                 ctx_enc, dconv_depth, comp, pad=lv["padf"])
        if i == 0:
            Fq = x.shape[-2]
            emb = P.get("freq_emb.embedding.weight", [emb_count, chans], "embedding")[:Fq] * cfg["emb_scale"]
            x = x + cfg["freq_emb"] * emb.t()[None, :, :, None]
        saved.append(x)
    if cfg["t_layers"] > 0:
        tdim = chans * growth ** (depth - 1)
        dim = bottom if bottom else tdim
        if bottom:
            Bx, Cx, Fx, Nx = x.shape
            x = conv1d(P, "channel_upsampler.conv", x.reshape(Bx, Cx, Fx * Nx), tdim, bottom, 1).reshape(
                Bx, bottom, Fx, Nx)
            xt = conv1d(P, "channel_upsampler_t.conv", xt, tdim, bottom, 1)
        x, xt = cross_transformer(P, "crosstransformer", x, xt, dim, cfg["t_heads"], cfg["t_layers"],
                                  cfg["t_cross_first"], True, True, cfg["t_hidden_scale"], 10000.0, 1.0, True)
        if bottom:
            x = conv1d(P, "channel_downsampler.conv", x.reshape(Bx, bottom, Fx * Nx), bottom, tdim, 1).reshape(
                Bx, Cx, Fx, Nx)
            xt = conv1d(P, "channel_downsampler_t.conv", xt, bottom, tdim, 1)
    for i in range(depth):
        lv = levels[depth - 1 - i]
        skip, length = saved.pop(), lengths.pop()
        x, _ = hdec(P, "decoder.%d" % i, x, skip, length, *lv["dec_z"], depth - 1 - i == 0, lv["ker"], lv["stri"],
                    groups, True, dec_dconv, lv["norm"], ctx, dconv_depth, comp, pad=lv["padf"])
        skip_t, length_t = saved_t.pop(), lengths_t.pop()
        xt, _ = hdec(P, "tdecoder.%d" % i, xt, skip_t, length_t, *lv["dec_t"], depth - 1 - i == 0, K, stride,
                     groups, False, dec_dconv, lv["norm"], ctx, dconv_depth, comp)
    Bx, _, Fq, Lx = x.shape
    x = x.reshape(Bx, S, -1, Fq, Lx) * std[:, None] + mean[:, None]
    m = x.reshape(Bx, S, -1, 2, Fq, Lx).permute(0, 1, 2, 4, 5, 3)
    re, im = m[..., 0], m[..., 1]
    re = F.pad(re, (2, 2, 0, 1))
    im = F.pad(im, (2, 2, 0, 1))
    length = T
    le = hop * int(math.ceil(length / hop)) + 2 * pad
    zout = istft(re, im, nfft, hop, le)[..., pad:pad + length]
    xt = xt.reshape(Bx, S, -1, xt.shape[-1]) * stdt[:, None] + meant[:, None]
    out = xt + zout
    return out[..., :T0]


# ---------------------------------------------------------------------------------------------
# fixtures

def tensors_of(P, **arrays):
    out = {"param." + k: v for k, v in P.values.items()}
    for name, value in arrays.items():
        out[name] = value.detach().numpy() if isinstance(value, torch.Tensor) else value
    return out


def rand(rng, *shape):
    return torch.from_numpy(rng.normal(0.0, 1.0, size=shape).astype(np.float32).astype(np.float64))


def main():
    os.makedirs(OUT, exist_ok=True)
    rng = np.random.default_rng(20261213)

    # spectral pair
    x = rand(rng, 2, 2, 50)
    re, im = stft(x, 16, 4)
    y = istft(re, im, 16, 4, 50)
    write_safetensors(os.path.join(OUT, "spectral_pair.safetensors"),
                      {"input": x.numpy(), "re": re.numpy(), "im": im.numpy(), "istft": y.numpy()})

    # group normalisations with their activations: [B, C, F, T], groups 2
    P = Params(1)
    x = rand(rng, 2, 8, 5, 7)
    gn = group_norm(P, "gn", x, 2, 8)
    write_safetensors(os.path.join(OUT, "group_norm.safetensors"),
                      tensors_of(P, input=x, norm=gn, gelu=F.gelu(gn), glu=F.glu(gn, dim=1)))

    # local attention with periodic and decay terms
    P = Params(2)
    x = rand(rng, 2, 8, 11)
    write_safetensors(os.path.join(OUT, "local_state.safetensors"),
                      tensors_of(P, input=x, output=local_state(P, "", x, 4, 2, 4)))

    # bidirectional LSTM, windowed (T > maxSteps) with the skip
    P = Params(3)
    x = rand(rng, 2, 4, 45)
    write_safetensors(os.path.join(OUT, "blstm.safetensors"),
                      tensors_of(P, input=x, output=blstm(P, "", x, 4, 2, 20, True)))

    # residual branch with LSTM and attention, dilation on
    P = Params(4)
    x = rand(rng, 2, 16, 30)
    write_safetensors(os.path.join(OUT, "dconv.safetensors"),
                      tensors_of(P, input=x, output=dconv(P, "", x, 16, 2, 4.0, lstm=True, attn=True)))

    # encoder and decoder layers (frequency and time), with norms, rewrite and residual branch
    P = Params(5)
    xf = rand(rng, 1, 4, 32, 6)
    enc_f = henc(P, "enc_f", xf, 4, 8, 8, 4, 2, True, True, True, 1, 2, 4.0)
    xt = rand(rng, 1, 4, 30)
    enc_t = henc(P, "enc_t", xt, 4, 8, 8, 4, 2, False, True, True, 0, 2, 4.0)
    skip_f = rand(rng, 1, 8, 8, 6)
    dec_in_f = rand(rng, 1, 8, 8, 6)
    dec_f, pre_f = hdec(P, "dec_f", dec_in_f, skip_f, 32, 8, 4, False, 8, 4, 2, True, True, True, 1, 2,
                        4.0)
    skip_t = rand(rng, 1, 8, 8)
    dec_in_t = rand(rng, 1, 8, 8)
    dec_t, pre_t = hdec(P, "dec_t", dec_in_t, skip_t, 30, 8, 4, True, 8, 4, 2, False, True, True, 1, 2, 4.0)
    write_safetensors(os.path.join(OUT, "hybrid_layers.safetensors"),
                      tensors_of(P, enc_f_in=xf, enc_f_out=enc_f, enc_t_in=xt, enc_t_out=enc_t,
                                 dec_f_in=dec_in_f, dec_f_skip=skip_f, dec_f_out=dec_f, dec_f_pre=pre_f,
                                 dec_t_in=dec_in_t, dec_t_skip=skip_t, dec_t_out=dec_t, dec_t_pre=pre_t))

    # cross transformer: self then cross, pre-norm, output norms, layer scales
    P = Params(6)
    x = rand(rng, 1, 16, 3, 5)
    xt = rand(rng, 1, 16, 7)
    ox, oxt = cross_transformer(P, "", x, xt, 16, 4, 2, False, True, True, 2.0, 10000.0, 1.0, True)
    write_safetensors(os.path.join(OUT, "cross_transformer.safetensors"),
                      tensors_of(P, x=x, xt=xt, out_x=ox, out_xt=oxt))

    # cross transformer: post-norm layers, cross attention first, no layer scales, odd lengths
    P = Params(7)
    x = rand(rng, 2, 8, 2, 3)
    xt = rand(rng, 2, 8, 5)
    ox, oxt = cross_transformer(P, "", x, xt, 8, 2, 3, True, False, True, 1.5, 100.0, 0.5, False)
    write_safetensors(os.path.join(OUT, "cross_transformer_post.safetensors"),
                      tensors_of(P, x=x, xt=xt, out_x=ox, out_xt=oxt))

    # whole networks: small checkpoints written as the loader reads them
    cases = {
        "golden_small": dict(kwargs=dict(sources=["drums", "bass", "other", "vocals"], audio_channels=2, channels=8,
                                         growth=2, nfft=256, depth=2, kernel_size=8, stride=4, context=1,
                                         context_enc=0, norm_starts=1, norm_groups=4, dconv_mode=3, dconv_depth=2,
                                         dconv_comp=4, t_layers=2, t_heads=4, t_hidden_scale=2.0,
                                         freq_emb=0.2, emb_scale=10, samplerate=8000, segment="1/2",
                                         t_cross_first=False, use_train_segment=True),
                             segment_value=0.5, frames=3000),
        "golden_bottom": dict(kwargs=dict(sources=["a", "b", "c", "d", "e", "f"], audio_channels=2, channels=8,
                                          growth=2, nfft=256, depth=2, kernel_size=8, stride=4, context=1,
                                          context_enc=1, norm_starts=0, norm_groups=2, dconv_mode=1, dconv_depth=-1,
                                          dconv_comp=4, t_layers=3, t_heads=2, t_hidden_scale=1.5, bottom_channels=12,
                                          freq_emb=0.5, emb_scale=3, samplerate=8000, segment=0.25,
                                          t_cross_first=True, use_train_segment=False),
                              segment_value=0.25, frames=2500),
    }
    for name, case in cases.items():
        kw = dict(case["kwargs"])
        cfg = dict(kw)
        cfg["segment_value"] = case["segment_value"]
        P = Params(len(name) * 7919)
        mix = rand(rng, 1, 2, case["frames"])
        out = htdemucs(P, cfg, mix)
        write_safetensors(os.path.join(OUT, name + ".safetensors"), {k: v for k, v in P.values.items()})
        with open(os.path.join(OUT, name + "_config.json"), "w") as f:
            json.dump({"model_class": "HTDemucsMLX", "kwargs": kw}, f, indent=1)
        write_safetensors(os.path.join(OUT, name + "_io.safetensors"), {"mix": mix.numpy(), "out": out.numpy()})
    print("fixtures written to", os.path.abspath(OUT))


if __name__ == "__main__":
    main()
