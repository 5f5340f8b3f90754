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
    rows = []
    for b in load_benchmarks(path):
        if b.get("run_type") == "aggregate" or "Conversation" not in b["name"]:
            continue
        rows.append([b["name"], f"{b['real_time']:,.0f} {b.get('time_unit', 'ns')}"])
    table(["conversation / other live transactions", "time"], rows)


def memory(path):
    rows = []
    for b in load_benchmarks(path):
        for k, v in b.items():
            if k.startswith("heap_bytes") or k.endswith("_bytes"):
                rows.append([b["name"], k, f"{v:,.0f}"])
    table(["benchmark", "figure", "bytes"], rows)


def growth(path, dat):
    points = {}
    for b in load_benchmarks(path):
        name = b["name"]
        if not name.startswith("BM_Growth"):
            continue
        series, _, arg = name.partition("/")
        points.setdefault(series, []).append((int(arg.split("/")[0]), b["real_time"]))
    with open(dat, "w") as f:
        for series, pts in points.items():
            f.write(f'"{series}"\n')
            for x, y in sorted(pts):
                f.write(f"{x} {y}\n")
            f.write("\n\n")
    rows = [[s, " ".join(f"{x}:{y:,.0f}" for x, y in sorted(p))] for s, p in points.items()]
    table(["series", "live/stacks:ns"], rows)


def load(path):
    rows = [l.rstrip("\n").split("\t") for l in open(path) if l.strip()]
    ours = next((r for r in rows if r[0] == "kestrum-ua"), None)
    out = []
    for name, rate, cpu in rows:
        r = ratio(float(rate), float(ours[1])) if ours and float(ours[1]) else "-"
        c = ratio(float(cpu), float(ours[2])) if ours and cpu != "-" and ours[2] != "-" and float(ours[2]) else "-"
        out.append([name, rate, r, cpu, c])
    table(["server", "calls/s sustained (0 failed)", "vs ours", "CPU s / 1000 calls", "vs ours"], out)


if __name__ == "__main__":
    globals()[sys.argv[1]](*sys.argv[2:])
