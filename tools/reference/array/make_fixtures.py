#!/usr/bin/python3
"""Golden fixtures for the array library's tests (tests/array/data/*.safetensors).

Every expected value is computed here with numpy or torch building blocks, independently of the
C++ code. Inputs are seeded, so a rerun reproduces the same files. Needs Debian's python3-numpy
and python3-torch (scripts/bootstrap-reference installs them); run with the system python:

    /usr/bin/python3 tools/reference/array/make_fixtures.py tests/array/data

Layout mapping between our layer kit and torch (written once here, used below):
  ours conv1d  x [N, L, C]     w [O, K, C/g]      torch x [N, C, L]    w [O, C/g, K]      = w.permute(0, 2, 1)
  ours conv2d  x [N, H, W, C]  w [O, kH, kW, C/g] torch x [N, C, H, W] w [O, C/g, kH, kW] = w.permute(0, 3, 1, 2)
  ours convT1d w [O, K, C/g]   torch conv_transpose1d w [C, O/g, K]:   torch[g*Cg + c, o', k] = ours[g*Og + o', k, c]
  ours convT2d w [O, kH, kW, C/g] likewise with (kH, kW)
  ours LSTM    Wx [4H, in], Wh [4H, H], bias [4H], gates i, f, g, o = torch weight_ih, weight_hh, bias_ih (bias_hh = 0)
  ours attention query/key/value/out projections = torch in_proj_weight rows [q; k; v] and out_proj
"""

import json
import math
import os
import struct
import sys

import numpy as np
import torch
import torch.nn.functional as F

torch.set_num_threads(1)
rng = np.random.default_rng(20261213)


def rand(*shape, scale=1.0):
    return (rng.standard_normal(shape) * scale).astype(np.float32)


def save(path, tensors):
    """Minimal safetensors writer (F32 and I32), independent of the C++ one."""
    header = {}
    blobs = []
    offset = 0
    for name in sorted(tensors):
        a = np.ascontiguousarray(tensors[name])
        if a.dtype == np.float32:
            dtype = "F32"
        elif a.dtype == np.int32:
            dtype = "I32"
        else:
            raise ValueError(name)
        raw = a.tobytes()
        header[name] = {"dtype": dtype, "shape": list(a.shape), "data_offsets": [offset, offset + len(raw)]}
        blobs.append(raw)
        offset += len(raw)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for b in blobs:
            f.write(b)


def t(a):
    return torch.from_numpy(np.ascontiguousarray(a))


def n(x):
    return x.detach().numpy().astype(np.float32)


def ops_fixture():
    out = {}
    a = rand(2, 3, 4)
    b = rand(3, 1)
    out["bcast.a"], out["bcast.b"] = a, b
    out["bcast.add"] = a + b
    out["bcast.mul"] = a * b
    out["bcast.div"] = a / (np.abs(b) + 0.5)
    out["bcast.max"] = np.maximum(a, b)

    x = rand(3, 4, 5) * 3
    out["reduce.x"] = x
    out["reduce.mean12"] = x.mean(axis=(1, 2), keepdims=True)
    out["reduce.var12"] = x.astype(np.float64).var(axis=(1, 2), keepdims=True).astype(np.float32)
    out["reduce.sum0"] = x.sum(axis=0)
    out["reduce.max2"] = x.max(axis=2)
    out["reduce.min1"] = x.min(axis=1)
    out["reduce.std02"] = x.astype(np.float64).std(axis=(0, 2)).astype(np.float32)
    out["reduce.softmax1"] = n(torch.softmax(t(x), dim=1))
    out["reduce.softmax2"] = n(torch.softmax(t(x), dim=2))

    u = rand(64) * 3
    out["unary.x"] = u
    out["unary.erf"] = n(torch.erf(t(u)))
    out["unary.gelu"] = n(F.gelu(t(u)))  # exact (erf) form
    out["unary.sigmoid"] = n(torch.sigmoid(t(u)))
    out["unary.tanh"] = np.tanh(u)
    g = rand(2, 6, 3)
    out["glu.x"] = g
    out["glu.axis1"] = n(F.glu(t(g), dim=1))

    p = rand(2, 3, 4, 5)
    out["layout.x"] = p
    out["layout.t0231"] = p.transpose(0, 2, 3, 1)
    out["layout.t0312"] = p.transpose(0, 3, 1, 2)
    out["layout.t0213"] = p.transpose(0, 2, 1, 3)
    out["layout.t3210"] = p.transpose(3, 2, 1, 0)
    idx = np.array([4, 0, 2, 2, 1], dtype=np.int32)
    out["layout.idx"] = idx
    out["layout.take3"] = np.take(p, idx, axis=3)
    out["layout.pad"] = np.pad(p, ((0, 0), (1, 2), (0, 0), (3, 0)), constant_values=0.5)
    out["layout.slice"] = p[:, 1:3, ::2, -3:]
    out["layout.concat2"] = np.concatenate([p, p[:, :, :2] * 2], axis=2)
    out["layout.flip3"] = np.flip(p, axis=3).copy()

    s = rand(3, 16)
    spec = np.fft.rfft(s.astype(np.float64), axis=-1)
    out["fft.x"] = s
    out["fft.re"] = spec.real.astype(np.float32)
    out["fft.im"] = spec.imag.astype(np.float32)
    z = rand(3, 9) + 0j
    z = z + 1j * rand(3, 9)
    out["fft.zre"], out["fft.zim"] = z.real.astype(np.float32), z.imag.astype(np.float32)
    out["fft.irfft16"] = np.fft.irfft(z, n=16, axis=-1).astype(np.float32)
    out["fft.irfft12"] = np.fft.irfft(z, n=12, axis=-1).astype(np.float32)

    ma = rand(2, 1, 5, 7)
    mb = rand(3, 7, 4)
    out["mm.a"], out["mm.b"] = ma, mb
    out["mm.ab"] = np.matmul(ma.astype(np.float64), mb.astype(np.float64)).astype(np.float32)
    mc = rand(6, 7)
    out["mm.c"] = mc
    out["mm.abT"] = np.matmul(ma.astype(np.float64), mc.T.astype(np.float64)).astype(np.float32)
    return out


def conv_fixture():
    out = {}
    # (name, N, Cin, L, Cout, K, stride, padding, dilation, groups)
    cases1 = [
        ("c1_basic", 2, 3, 17, 4, 3, 1, 1, 1, 1),
        ("c1_stride", 1, 4, 30, 6, 8, 4, 2, 1, 1),
        ("c1_dilated", 2, 5, 40, 3, 3, 1, 4, 4, 1),
        ("c1_groups", 1, 6, 12, 4, 3, 2, 1, 2, 2),
        ("c1_point", 2, 7, 9, 5, 1, 1, 0, 1, 1),
    ]
    for name, N, C, L, O, K, S, P, D, G in cases1:
        x = rand(N, L, C)
        w = rand(O, K, C // G, scale=0.3)
        bias = rand(O)
        y = F.conv1d(t(x).permute(0, 2, 1), t(w).permute(0, 2, 1), t(bias), stride=S, padding=P, dilation=D, groups=G)
        out[name + ".x"], out[name + ".w"], out[name + ".b"] = x, w, bias
        out[name + ".y"] = n(y.permute(0, 2, 1))
        out[name + ".cfg"] = np.array([S, P, D, G], dtype=np.int32)
    # (name, N, Cin, H, W, Cout, kH, kW, stride, padding, dilation, groups)
    cases2 = [
        ("c2_freq", 1, 4, 20, 6, 8, 8, 1, (4, 1), (2, 0), (1, 1), 1),
        ("c2_3x3", 2, 3, 7, 9, 5, 3, 3, (1, 1), (1, 1), (1, 1), 1),
        ("c2_mixed", 1, 4, 11, 10, 4, 3, 2, (2, 1), (1, 0), (2, 3), 2),
    ]
    for name, N, C, H, W, O, kH, kW, S, P, D, G in cases2:
        x = rand(N, H, W, C)
        w = rand(O, kH, kW, C // G, scale=0.3)
        bias = rand(O)
        y = F.conv2d(t(x).permute(0, 3, 1, 2), t(w).permute(0, 3, 1, 2), t(bias), stride=S, padding=P, dilation=D, groups=G)
        out[name + ".x"], out[name + ".w"], out[name + ".b"] = x, w, bias
        out[name + ".y"] = n(y.permute(0, 2, 3, 1))
        out[name + ".cfg"] = np.array([S[0], S[1], P[0], P[1], D[0], D[1], G], dtype=np.int32)

    def torch_transposed_weight(w, groups):
        # ours [O, *k, Cg] -> torch [C, O/g, *k]
        O = w.shape[0]
        Cg = w.shape[-1]
        Og = O // groups
        k_axes = w.shape[1:-1]
        tw = np.zeros((Cg * groups, Og) + tuple(k_axes), dtype=np.float32)
        for g in range(groups):
            for o in range(Og):
                for c in range(Cg):
                    tw[g * Cg + c, o] = w[g * Og + o, ..., c]
        return tw

    # (name, N, Cin, L, Cout, K, stride, padding, dilation, output padding, groups)
    casesT1 = [
        ("t1_decoder", 2, 6, 10, 4, 8, 4, 0, 1, 0, 1),
        ("t1_dilated", 1, 3, 7, 5, 3, 2, 1, 3, 1, 1),
        ("t1_groups", 1, 4, 6, 6, 4, 3, 2, 1, 0, 2),
        ("t1_stride1", 2, 3, 5, 2, 5, 1, 2, 2, 0, 1),
    ]
    for name, N, C, L, O, K, S, P, D, OP, G in casesT1:
        x = rand(N, L, C)
        w = rand(O, K, C // G, scale=0.3)
        bias = rand(O)
        y = F.conv_transpose1d(t(x).permute(0, 2, 1), t(torch_transposed_weight(w, G)), t(bias), stride=S, padding=P,
                               output_padding=OP, groups=G, dilation=D)
        out[name + ".x"], out[name + ".w"], out[name + ".b"] = x, w, bias
        out[name + ".y"] = n(y.permute(0, 2, 1))
        out[name + ".cfg"] = np.array([S, P, D, OP, G], dtype=np.int32)
    casesT2 = [
        ("t2_freq", 1, 6, 5, 4, 3, 8, 1, (4, 1), (0, 0), (1, 1), (0, 0), 1),
        ("t2_mixed", 2, 4, 4, 3, 4, 3, 2, (2, 3), (1, 0), (2, 1), (1, 2), 2),
    ]
    for name, N, C, H, W, O, kH, kW, S, P, D, OP, G in casesT2:
        x = rand(N, H, W, C)
        w = rand(O, kH, kW, C // G, scale=0.3)
        bias = rand(O)
        y = F.conv_transpose2d(t(x).permute(0, 3, 1, 2), t(torch_transposed_weight(w, G)), t(bias), stride=S, padding=P,
                               output_padding=OP, groups=G, dilation=D)
        out[name + ".x"], out[name + ".w"], out[name + ".b"] = x, w, bias
        out[name + ".y"] = n(y.permute(0, 2, 3, 1))
        out[name + ".cfg"] = np.array([S[0], S[1], P[0], P[1], D[0], D[1], OP[0], OP[1], G], dtype=np.int32)
    return out


def layers_fixture():
    out = {}
    # LSTM: batch 3, length 7, input 5, hidden 4.
    Nb, L, I, H = 3, 7, 5, 4
    x = rand(Nb, L, I)
    Wx, Wh, b = rand(4 * H, I, scale=0.5), rand(4 * H, H, scale=0.5), rand(4 * H, scale=0.5)
    lstm = torch.nn.LSTM(I, H, batch_first=True)
    with torch.no_grad():
        lstm.weight_ih_l0.copy_(t(Wx))
        lstm.weight_hh_l0.copy_(t(Wh))
        lstm.bias_ih_l0.copy_(t(b))
        lstm.bias_hh_l0.zero_()
        hs, _ = lstm(t(x))
        # Cell states step by step with torch's own cell.
        cell = torch.nn.LSTMCell(I, H)
        cell.weight_ih.copy_(t(Wx))
        cell.weight_hh.copy_(t(Wh))
        cell.bias_ih.copy_(t(b))
        cell.bias_hh.zero_()
        h = torch.zeros(Nb, H)
        c = torch.zeros(Nb, H)
        cs = []
        for step in range(L):
            h, c = cell(t(x)[:, step], (h, c))
            cs.append(c)
        cs = torch.stack(cs, dim=1)
    out["lstm.x"], out["lstm.Wx"], out["lstm.Wh"], out["lstm.bias"] = x, Wx, Wh, b
    out["lstm.hidden"], out["lstm.cell"] = n(hs), n(cs)

    # Multi-head attention: dims 8, 2 heads, queries 5, keys 6, batch 2.
    D, heads, B, Lq, Lk = 8, 2, 2, 5, 6
    q, k, v = rand(B, Lq, D), rand(B, Lk, D), rand(B, Lk, D)
    Wq, Wk, Wv, Wo = (rand(D, D, scale=0.4) for _ in range(4))
    bq, bk, bv, bo = (rand(D, scale=0.4) for _ in range(4))
    y, _ = F.multi_head_attention_forward(
        t(q).transpose(0, 1), t(k).transpose(0, 1), t(v).transpose(0, 1), D, heads,
        torch.cat([t(Wq), t(Wk), t(Wv)]), torch.cat([t(bq), t(bk), t(bv)]), None, None, False, 0.0,
        t(Wo), t(bo), training=False, need_weights=False)
    out["mha.q"], out["mha.k"], out["mha.v"] = q, k, v
    for nm, w_, b_ in (("query_proj", Wq, bq), ("key_proj", Wk, bk), ("value_proj", Wv, bv), ("out_proj", Wo, bo)):
        out["mha." + nm + ".weight"], out["mha." + nm + ".bias"] = w_, b_
    out["mha.y"] = n(y.transpose(0, 1))

    # LayerNorm and GroupNorm (channels-last, pytorch grouping) and Linear / Embedding.
    ln_x = rand(2, 3, 6) * 2 + 1
    ln_w, ln_b = rand(6), rand(6)
    out["ln.x"], out["ln.w"], out["ln.b"] = ln_x, ln_w, ln_b
    out["ln.y"] = n(F.layer_norm(t(ln_x), (6,), t(ln_w), t(ln_b), 1e-5))
    gn_x = rand(2, 5, 6) * 3
    gn_w, gn_b = rand(6), rand(6)
    out["gn.x"], out["gn.w"], out["gn.b"] = gn_x, gn_w, gn_b
    out["gn.y"] = n(F.group_norm(t(gn_x).permute(0, 2, 1), 3, t(gn_w), t(gn_b), 1e-5).permute(0, 2, 1))
    lin_x, lin_w, lin_b = rand(2, 3, 5), rand(4, 5), rand(4)
    out["lin.x"], out["lin.w"], out["lin.b"] = lin_x, lin_w, lin_b
    out["lin.y"] = n(F.linear(t(lin_x), t(lin_w), t(lin_b)))
    return out


def resample_taps():
    h = np.zeros(63, dtype=np.float32)
    for k in range(63):
        m = np.float32(k - 31)
        arg = m * np.float32(1.5707963)
        sinc = np.float32(1.0) if k == 31 else np.float32(np.sin(arg, dtype=np.float32) / arg)
        w = np.float32(0.5) - np.float32(0.5) * np.cos(np.float32(6.283185) * np.float32(k) / np.float32(62.0), dtype=np.float32)
        h[k] = np.float32(0.5) * sinc * w
    return (h / h.sum(dtype=np.float32)).astype(np.float32)


def fused_fixture():
    out = {}
    h = resample_taps().astype(np.float64)
    out["taps"] = h.astype(np.float32)
    x = rand(2, 3, 50)
    # Upsampling: zero-insert, reflect-pad by 31 (numpy 'reflect' = no edge repeat), correlate.
    zi = np.zeros((2, 3, 100))
    zi[..., ::2] = x
    zp = np.pad(zi, ((0, 0), (0, 0), (31, 31)), mode="reflect")
    up = np.zeros((2, 3, 100))
    for j in range(100):
        up[..., j] = zp[..., j:j + 63] @ h
    out["resample.x"] = x
    out["resample.up"] = (2 * up).astype(np.float32)
    xo = rand(2, 3, 51)
    xp = np.pad(xo.astype(np.float64), ((0, 0), (0, 0), (31, 31)), mode="reflect")
    down = np.stack([xp[..., 2 * j:2 * j + 63] @ h for j in range(26)], axis=-1)
    out["resample.xodd"] = xo
    out["resample.down"] = down.astype(np.float32)

    # Group norm + GELU / GLU through torch (channels-first, population variance).
    g = rand(2, 8, 5, 3) * 2 + 0.5
    gw, gb = rand(8), rand(8)
    out["gn.x"], out["gn.w"], out["gn.b"] = g, gw, gb
    out["gn.gelu2"] = n(F.gelu(F.group_norm(t(g), 2, t(gw), t(gb), 1e-5)))
    out["gn.glu1"] = n(F.glu(F.group_norm(t(g), 1, t(gw), t(gb), 1e-5), dim=1))
    out["gn.glu4"] = n(F.glu(F.group_norm(t(g), 4, t(gw), t(gb), 1e-5), dim=1))

    # Overlap-add: 2 rows, 5 frames of 8, hop 2, centre on, target 15.
    frames = rand(2, 5, 8)
    win = (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(8) / 8)).astype(np.float32)
    wsq = (win * win).astype(np.float32)
    raw = np.zeros((2, 4 * 2 + 8))
    den = np.zeros(4 * 2 + 8)
    for f in range(5):
        raw[:, f * 2:f * 2 + 8] += frames[:, f]
        den[f * 2:f * 2 + 8] += wsq
    target = 15
    ola = np.zeros((2, target))
    for tt in range(target):
        p = tt + 4
        if p < raw.shape[1]:
            ola[:, tt] = raw[:, p] / max(den[p], 1e-8)
    out["ola.frames"], out["ola.wsq"], out["ola.y"] = frames, wsq, ola.astype(np.float32)
    return out


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "tests/array/data"
    os.makedirs(folder, exist_ok=True)
    save(os.path.join(folder, "ops.safetensors"), ops_fixture())
    save(os.path.join(folder, "conv.safetensors"), conv_fixture())
    save(os.path.join(folder, "layers.safetensors"), layers_fixture())
    save(os.path.join(folder, "fused.safetensors"), fused_fixture())


if __name__ == "__main__":
    main()
