#!/usr/bin/env python3
# thread_usage.py PID SECONDS [LABEL]: each thread's share of a core and its wake-ups (voluntary and
# involuntary context switches) a second over SECONDS; threads born meanwhile count from zero. The
# time on a core is the scheduler's own count in nanoseconds where the kernel keeps one (the
# clock ticks of /proc/.../stat resolve only 0.1 % over ten seconds), else those ticks.
import os, sys, time
pid, secs = int(sys.argv[1]), float(sys.argv[2])
label = sys.argv[3] if len(sys.argv) > 3 else ""
tck = os.sysconf("SC_CLK_TCK")
def snap():
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            st = open(f"/proc/{pid}/task/{tid}/stat").read()
            comm = st[st.index("(")+1:st.rindex(")")]
            f = st[st.rindex(")")+2:].split()
            cpu = (int(f[11]) + int(f[12])) / tck
            try:
                cpu = int(open(f"/proc/{pid}/task/{tid}/schedstat").read().split()[0]) / 1e9
            except (OSError, ValueError, IndexError):
                pass
            v = n = 0
            for line in open(f"/proc/{pid}/task/{tid}/status"):
                if line.startswith("voluntary_ctxt_switches:"): v = int(line.split()[1])
                if line.startswith("nonvoluntary_ctxt_switches:"): n = int(line.split()[1])
            out[tid] = (comm, cpu, v, n)
        except (FileNotFoundError, ProcessLookupError, ValueError):
            pass
    return out
a = snap(); t0 = time.monotonic()
time.sleep(secs)
b = snap(); wall = time.monotonic() - t0
rows = []
for tid, (comm, cpu, v, n) in b.items():
    c0, v0, n0 = (a[tid][1], a[tid][2], a[tid][3]) if tid in a else (0, 0, 0)
    rows.append((comm, tid, 100 * (cpu - c0) / wall, (v - v0) / wall, (n - n0) / wall))
rows.sort(key=lambda r: -(r[3] + r[4]) - r[2])
tc = sum(r[2] for r in rows); tw = sum(r[3] + r[4] for r in rows)
print(f"== {label}: {len(rows)} threads, {tc:.1f} % of a core, {tw:.0f} wake-ups/s (vol+invol) over {wall:.1f} s")
for r in rows:
    if r[2] >= 0.05 or r[3] + r[4] >= 0.5:
        print(f"   {r[0]:<18} {r[1]:>8} {r[2]:6.1f} %  {r[3]:7.1f} vol/s {r[4]:6.1f} invol/s")
