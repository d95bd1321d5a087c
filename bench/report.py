#!/usr/bin/env python3
"""Turns the hyperfine and /usr/bin/time results of bench/run.sh into the table of
bench/README.md and the ratio chart bench/ratios.png."""
import json
import os
import platform
import re
import subprocess
import sys


def median(path):
    if not os.path.exists(path):
        return None
    return json.load(open(path))["results"][0]["median"]


def peak_mib(path):
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", open(path).read())
    return int(m.group(1)) / 1024 if m else None


def fmt(value, unit="s"):
    return "-" if value is None else ("%.3f %s" % (value, unit) if unit == "s" else "%.1f MiB" % value)


def machine():
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    mem = next((l.split()[1] for l in open("/proc/meminfo") if l.startswith("MemTotal")), "0")
    return "%s, %d cores, %.0f GiB RAM, %s" % (cpu, os.cpu_count(), int(mem) / 1048576, platform.platform())


def main():
    results, out = sys.argv[1], sys.argv[2]
    rows, chart = [], []
    for line in open(os.path.join(results, "cases.txt")):
        name, corpus, fat, spc, kib = line.strip().split("|")
        f = median(os.path.join(results, name + "-fatimage.json"))
        m = median(os.path.join(results, name + "-mtools.json"))
        fl = median(os.path.join(results, name + "-floor.json"))
        ratio = f / m if f and m else None
        rows.append("| %s | %s | %s | %s KiB | %s | %s | %s | %s | %s | %s |" % (
            name, fat, int(spc) * 512, kib, fmt(f), fmt(m), fmt(fl),
            "-" if ratio is None else "%.3f" % ratio,
            fmt(peak_mib(os.path.join(results, name + "-fatimage.mem")), "MiB"),
            fmt(peak_mib(os.path.join(results, name + "-mtools.mem")), "MiB")))
        if ratio is not None:
            chart.append((name, ratio))
    with open(os.path.join(results, "ratios.dat"), "w") as d:
        for i, (name, ratio) in enumerate(chart):
            d.write('%d "%s" %f\n' % (i, name, ratio))
    subprocess.run(["gnuplot", "-e", """
set terminal pngcairo size 800,450; set output '%s';
set title 'fatimage time / (mkfs.fat + mcopy) time, medians (lower is better)';
set style fill solid 0.6; set boxwidth 0.6; set logscale y; set grid ytics;
set ylabel 'ratio (log scale)'; set yrange [*:2];
plot '%s' using 1:3:xtic(2) with boxes notitle, 1 with lines dt 2 title 'parity'
""" % (os.path.join(out, "ratios.png"), os.path.join(results, "ratios.dat"))], check=False)
    template = open(os.path.join(out, "README.template.md")).read()
    table = "\n".join(rows)
    text = template.replace("@MACHINE@", machine()).replace("@TABLE@", table)
    open(os.path.join(out, "README.md"), "w").write(text)


if __name__ == "__main__":
    main()
