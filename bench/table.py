#!/usr/bin/env python3
"""Formats the raw benchmark results of bench/run as tables with ratios to ours."""
import json
import os
import sys


def table(headers, rows):
    widths = [max(len(str(x)) for x in col) for col in zip(headers, *rows)]
    line = lambda r: "  " + "  ".join(str(c).rjust(w) if i else str(c).ljust(w) for i, (c, w) in enumerate(zip(r, widths)))
    print(line(headers))
    print("  " + "  ".join("-" * w for w in widths))
    for r in rows:
        print(line(r))


def ratio(value, ours):
    return f"{value / ours:.2f}x" if ours else "-"


def parse(path):
    rows = [l.rstrip("\n").split("\t") for l in open(path) if l.strip()]
    ours = next((float(r[1]) for r in rows if r[0] == "kestrum"), 0)
    out = []
    for name, mps, bps, accepted, total in rows:
        out.append([name, f"{float(mps):,.0f}", ratio(float(mps), ours), f"{float(bps) / 1e6:,.1f}", f"{accepted}/{total}"])
    table(["system", "messages/s", "vs ours", "MB/s", "messages parsed"], out)


def load_benchmarks(path):
    if not os.path.exists(path) or os.path.getsize(path) == 0:
        return []
    return json.load(open(path)).get("benchmarks", [])


def transactions(path):
    # One row per conversation, one column per number of other live transactions.
    table_ = {}
    columns = []
    for b in load_benchmarks(path):
        if b.get("run_type") == "aggregate" or "Conversation" not in b["name"] or b["name"].startswith("BM_Growth"):
            continue
        series, _, arg = b["name"].partition("/")
        if arg not in columns:
            columns.append(arg)
        name = series.removeprefix("BM_").removesuffix("Conversation")
        table_.setdefault(name, {})[arg] = b["real_time"]
    rows = [[n] + [f"{v[c]:,.0f}" if c in v else "-" for c in columns] for n, v in table_.items()]
    table(["conversation (ns) / other live transactions"] + columns, rows)


def memory(path):
    labels = {"0": "non-INVITE server after its 200", "1": "INVITE server after its 200",
              "2": "INVITE server after 200 and ACK", "3": "INVITE server after 486 and ACK"}
    rows = []
    for b in load_benchmarks(path):
        if not b["name"].startswith("BM_HeapPerTransaction"):
            continue
        which = b["name"].split("/")[1]
        rows.append([labels.get(which, b["name"]), f"{b.get('heap_bytes', 0):,.0f}", f"{b.get('heap_blocks', 0):,.0f}"])
    table(["live transaction", "heap bytes", "blocks"], rows)


def growth(path, dat, stacks_dat=None):
    points = {}
    for b in load_benchmarks(path):
        name = b["name"]
        if not name.startswith("BM_Growth"):
            continue
        series, _, arg = name.partition("/")
        points.setdefault(series.removeprefix("BM_"), []).append((int(arg.split("/")[0]), b["real_time"]))
    files = {dat: [s for s in points if s != "GrowthStacks"], stacks_dat: [s for s in points if s == "GrowthStacks"]}
    for target, names in files.items():
        if target is None:
            continue
        with open(target, "w") as f:
            for series in names:
                f.write(f'"{series}"\n')
                for x, y in sorted(points[series]):
                    f.write(f"{x} {y}\n")
                f.write("\n\n")
    rows = [[s, " ".join(f"{x}:{y:,.0f}" for x, y in sorted(p))] for s, p in points.items()]
    table(["series", "live transactions (stacks for GrowthStacks):ns"], rows)


def load(path):
    rows = [l.rstrip("\n").split("\t") for l in open(path) if l.strip()]
    ours = next((r for r in rows if r[0] == "kestrum-ua"), None)
    out = []
    for name, rate, cpu in rows:
        r = ratio(float(rate), float(ours[1])) if ours and float(ours[1]) else "-"
        c = ratio(float(cpu), float(ours[2])) if ours and cpu != "-" and ours[2] != "-" and float(ours[2]) else "-"
        out.append([name, rate, r, cpu, c])
    table(["server", "calls/s sustained (0 failed)", "vs ours", "CPU s / 1000 calls", "vs ours"], out)


def steady(path):
    """One row per server, rate and round of bench/steady.sh."""
    out = []
    for l in open(path):
        if not l.strip():
            continue
        name, rate, seconds, ok, failed, achieved, first, last, idle, plateau, *rest = l.rstrip("\n").split("\t")
        dropped = rest[0] if rest else "-"
        growth = f"{float(last) / float(first):.2f}" if float(first) else "-"
        # Everything a server holds at the plateau belongs to the calls of the
        # last 161 s (the longest transaction lifetime, a BYE's server transaction).
        held = min(int(seconds), 161) * int(rate)
        per_call = (int(plateau) - int(idle)) * 1024 / held if held else 0
        out.append([name, rate, seconds, failed, achieved, first, last, growth, f"{int(idle) / 1024:,.0f}",
                    f"{int(plateau) / 1024:,.0f}", f"{per_call:,.0f}", dropped])
    table(["server", "calls/s", "s", "failed", "achieved/s", "CPU s/1000 first 30 s", "last 30 s", "last/first",
           "idle MiB", "plateau MiB", "bytes per call held", "intake drops"], out)


def steady_plot(outdir, dat):
    """RSS against the calls of the last 161 s for every steady run, one gnuplot data block each.

    A call's longest-lived transaction (a BYE's server transaction here) lives 161 s, so the
    calls completed in the 161 s before a sample are what a server may still hold for them.
    """
    import glob
    import re
    blocks = []
    runs = []
    for path in glob.glob(os.path.join(outdir, "steady-*-*-*.tsv")):
        m = re.match(r"steady-(.+)-(\d+)-(\d+)\.tsv$", os.path.basename(path))
        if m and m.group(1) != "sipp":
            runs.append((m.group(1), int(m.group(2)), int(m.group(3)), path, m))
    for _, _, _, path, m in sorted(runs, key=lambda r: r[:3]):
        rows = [l.split() for l in open(path) if l.strip()]
        if not rows:
            continue
        t = [float(r[0]) for r in rows]
        done = [int(r[2]) + int(r[3]) for r in rows]
        lines, j = [], -1  # j: the last sample at least 161 s before sample i
        for i, r in enumerate(rows):
            while j + 1 < i and t[j + 1] <= t[i] - 161:
                j += 1
            held = done[i] - (done[j] if j >= 0 else 0)
            lines.append(f"{held}\t{int(r[4]) / 1024:.1f}")
        title = f"{m.group(1)} {m.group(2)}/s" + (f" round {m.group(3)}" if m.group(3) != "1" else "")
        blocks.append(f'"{title}"\n' + "\n".join(lines))
    with open(dat, "w") as f:
        f.write("\n\n\n".join(blocks) + "\n")


if __name__ == "__main__":
    globals()[sys.argv[1].replace("-", "_")](*sys.argv[2:])
