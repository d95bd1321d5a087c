#!/usr/bin/env python3
"""Turns the hyperfine and /usr/bin/time results of bench/run.sh into the table of
bench/README.md and the ratio chart bench/ratios.png."""
import glob
import json
import os
import platform
import re
import statistics
import subprocess
import sys


def median(path):
    """The median of every run recorded in path, or in path's numbered rounds
    (name.1.json, name.2.json, ...)."""
    base = path[:-len(".json")]
    files = [path] if os.path.exists(path) else sorted(glob.glob(base + ".*.json"))
    times = [t for f in files for t in json.load(open(f))["results"][0]["times"]]
    return statistics.median(times) if times else None


def cpu_median(path):
    """The median processor time (user + system) of the runs recorded in path
    or its numbered rounds."""
    base = path[:-len(".json")]
    files = [path] if os.path.exists(path) else sorted(glob.glob(base + ".*.json"))
    # hyperfine records the mean processor time of each command's runs.
    times = [r["user"] + r["system"] for f in files for r in json.load(open(f))["results"][:1]]
    return statistics.median(times) if times else None


def peak_mib(path):
    if not os.path.exists(path):
        return None
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", open(path).read())
    return int(m.group(1)) / 1024 if m else None


def seconds(value):
    return "-" if value is None else "%.3f s" % value


def mib(value):
    return "-" if value is None else "%.1f MiB" % value


def first_line(command):
    try:
        out = subprocess.run(command, capture_output=True, text=True, check=False)
        return (out.stdout + out.stderr).strip().splitlines()[0]
    except (OSError, IndexError):
        return "?"


def machine():
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    mem = next((l.split()[1] for l in open("/proc/meminfo") if l.startswith("MemTotal")), "0")
    return "%s, %d cores, %.0f GiB RAM, %s; %s; %s; %s" % (
        cpu, os.cpu_count(), int(mem) / 1048576, platform.platform(),
        mkfs_version(),
        first_line(["mcopy", "--version"]), first_line(["hyperfine", "--version"]))


def mkfs_version():
    out = subprocess.run(["mkfs.fat", "--help"], capture_output=True, text=True, check=False)
    lines = [l for l in (out.stdout + out.stderr).splitlines() if l.startswith("mkfs.fat ")]
    return lines[0] if lines else "mkfs.fat ?"


AUTOSIZE_START = "<!-- autosize -->"
AUTOSIZE_END = "<!-- /autosize -->"


def autosize_table(results):
    """Automatic size against one build at the size it arrives at."""
    lines = ["| corpus | cluster bytes | final volume | type | automatic | given size | ratio | load (1 min) |",
             "|---|---|---|---|---|---|---|---|"]
    path = os.path.join(results, "autosize.txt")
    if os.path.exists(path):
        for line in open(path):
            name, corpus, spc, size, fat, load = line.strip().split("|")
            a = median(os.path.join(results, "autosize-%s-auto.json" % name))
            g = median(os.path.join(results, "autosize-%s-given.json" % name))
            lines.append("| %s | %d | %.2f MiB | %s | %s | %s | %s | %s |" % (
                corpus, int(spc) * 512, int(size) / 1048576, fat, seconds(a), seconds(g),
                "-" if not a or not g else "%.3f" % (a / g), load))
    return "\n".join([AUTOSIZE_START] + lines + [AUTOSIZE_END])


def replace_autosize(out, results):
    """Rewrites only the automatic-size table of README.md."""
    path = os.path.join(out, "README.md")
    text = open(path).read()
    start, end = text.index(AUTOSIZE_START), text.index(AUTOSIZE_END) + len(AUTOSIZE_END)
    open(path, "w").write(text[:start] + autosize_table(results) + text[end:])


BOOTDISK_START = "<!-- bootdisk -->"
BOOTDISK_END = "<!-- /bootdisk -->"


def bootdisk_table(results):
    """The boot disk made by each tool, medians of every turn."""
    lines = ["| tool | median | processor | ratio to genimage | ratio to floor | load (1 min) |",
             "|---|---|---|---|---|---|"]
    path = os.path.join(results, "bootdisk.txt")
    if os.path.exists(path):
        load = open(path).read().strip()
        g = median(os.path.join(results, "bootdisk-genimage.json"))
        f = median(os.path.join(results, "bootdisk-floor.json"))
        for tool, label in (("fatimage", "fatimage --partition-table gpt --esp"),
                            ("genimage", "genimage (vfat + hdimage gpt)"),
                            ("sgdisk", "sgdisk + mkfs.fat --offset + mcopy"),
                            ("floor", "floor (read the folder, write its bytes once)")):
            t = median(os.path.join(results, "bootdisk-%s.json" % tool))
            c = cpu_median(os.path.join(results, "bootdisk-%s.json" % tool))
            lines.append("| %s | %s | %s | %s | %s | %s |" % (
                label, seconds(t), seconds(c), "-" if not t or not g else "%.3f" % (t / g),
                "-" if not t or not f else "%.3f" % (t / f), load))
    return "\n".join([BOOTDISK_START] + lines + [BOOTDISK_END])


def replace_section(out, start_mark, end_mark, table):
    """Rewrites only one table of README.md."""
    path = os.path.join(out, "README.md")
    text = open(path).read()
    start, end = text.index(start_mark), text.index(end_mark) + len(end_mark)
    open(path, "w").write(text[:start] + table + text[end:])


EXFAT_START = "<!-- exfat -->"
EXFAT_END = "<!-- /exfat -->"


def exfat_table(results):
    """exFAT against FAT32 (same tree) or against the floor (5 GiB file)."""
    lines = ["| corpus | exFAT | compared with | its time | ratio | load (1 min) |",
             "|---|---|---|---|---|---|"]
    path = os.path.join(results, "exfat.txt")
    if os.path.exists(path):
        for line in open(path):
            name, corpus, against, load = line.strip().split("|")
            x = median(os.path.join(results, "exfat-%s-exfat.json" % name))
            o = median(os.path.join(results, "exfat-%s-other.json" % name))
            lines.append("| %s | %s | %s | %s | %s | %s |" % (
                corpus, seconds(x), "FAT32" if against == "fat32" else "floor", seconds(o),
                "-" if not x or not o else "%.3f" % (x / o), load))
    lines.append("")
    lines.append("Peak memory, the 50,000-file tree as exFAT: %s." %
                 mib(peak_mib(os.path.join(results, "exfat-small50000.mem"))))
    return "\n".join([EXFAT_START] + lines + [EXFAT_END])


SECTORS_START = "<!-- sectors -->"
SECTORS_END = "<!-- /sectors -->"


def sectors_table(results):
    """4096-byte sectors against 512-byte ones, both with 4 KiB clusters."""
    lines = ["| corpus | FAT | 512-byte sectors, 8 per cluster | 4096-byte sectors, 1 per cluster | ratio | "
             "processor, 512 / 4096 | load (1 min) |", "|---|---|---|---|---|---|---|"]
    path = os.path.join(results, "sectors.txt")
    if os.path.exists(path):
        for line in open(path):
            name, corpus, fat, load = line.strip().split("|")
            s = median(os.path.join(results, "sectors-%s-512.json" % name))
            l = median(os.path.join(results, "sectors-%s-4096.json" % name))
            cs = cpu_median(os.path.join(results, "sectors-%s-512.json" % name))
            cl = cpu_median(os.path.join(results, "sectors-%s-4096.json" % name))
            lines.append("| %s | FAT%s | %s | %s | %s | %s / %s | %s |" % (
                corpus, fat, seconds(s), seconds(l), "-" if not s or not l else "%.3f" % (l / s),
                seconds(cs), seconds(cl), load))
    return "\n".join([SECTORS_START] + lines + [SECTORS_END])


ARCHIVES_START = "<!-- archives -->"
ARCHIVES_END = "<!-- /archives -->"


def archives_table(results):
    """A corpus as a tarball against the same tree as a folder."""
    lines = ["| corpus | source | archive bytes | folder | archive | ratio (target <= 1.2) | "
             "processor, folder / archive | load (1 min) |", "|---|---|---|---|---|---|---|---|"]
    path = os.path.join(results, "archives.txt")
    if os.path.exists(path):
        for line in open(path):
            name, corpus, size, load = line.strip().split("|")
            f = median(os.path.join(results, "archives-%s-folder.json" % name))
            a = median(os.path.join(results, "archives-%s-archive.json" % name))
            cf = cpu_median(os.path.join(results, "archives-%s-folder.json" % name))
            ca = cpu_median(os.path.join(results, "archives-%s-archive.json" % name))
            lines.append("| %s | %s | %s | %s | %s | %s | %s / %s | %s |" % (
                corpus, name, size, seconds(f), seconds(a), "-" if not f or not a else "%.3f" % (a / f),
                seconds(cf), seconds(ca), load))
    return "\n".join([ARCHIVES_START] + lines + [ARCHIVES_END])


SCALING_START = "<!-- scaling -->"
SCALING_END = "<!-- /scaling -->"


def elapsed(path):
    """Wall-clock seconds that /usr/bin/time -v recorded in path."""
    if not os.path.exists(path):
        return None
    m = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (?:(\d+):)?(\d+):([\d.]+)", open(path).read())
    if not m:
        return None
    return int(m.group(1) or 0) * 3600 + int(m.group(2)) * 60 + float(m.group(3))


def spread(values):
    """The median of the values and their range, as text."""
    values = [v for v in values if v is not None]
    if not values:
        return None, "-"
    mid = statistics.median(values)
    return mid, "%.2f s (%.2f-%.2f)" % (mid, min(values), max(values))


def scaling_table(results):
    """Time and peak memory against the number of files or names."""
    lines = ["| row | corpus | fatimage (median, range) | floor (median, range) | ratio | peak memory | "
             "load (1 min) |", "|---|---|---|---|---|---|---|"]
    path = os.path.join(results, "scaling.txt")
    rows = {}
    if os.path.exists(path):
        for line in open(path):
            name, corpus, _opts, load = line.strip().split("|")
            runs = sorted(glob.glob(os.path.join(results, "scaling-%s.[0-9]*.mem" % name)))
            floors = sorted(glob.glob(os.path.join(results, "scaling-%s-floor.[0-9]*.mem" % name)))
            t, t_text = spread([elapsed(r) for r in runs])
            f, f_text = spread([elapsed(r) for r in floors])
            peak = max([p for p in (peak_mib(r) for r in runs) if p is not None], default=None)
            rows[name] = t
            lines.append("| %s | %s | %s | %s | %s | %s | %s |" % (
                name, corpus, t_text, f_text, "-" if not t or not f else "%.2f" % (t / f), mib(peak), load))
    for clusters in ("512", "4k"):
        small = rows.get("names65000-exfat-%s" % clusters)
        large = rows.get("names1000000-exfat-%s" % clusters)
        if small and large:
            lines.append("")
            lines.append("1,000,000 names against 65,000 in one exFAT folder, %s clusters: %.1f times the time "
                         "for 15.4 times the names." % ("512-byte" if clusters == "512" else "4 KiB", large / small))
    return "\n".join([SCALING_START] + lines + [SCALING_END])


DATAPATHS_START = "<!-- datapaths -->"
DATAPATHS_END = "<!-- /datapaths -->"
DATAPATH_ROWS = {
    "clone": ("2 GiB file, exFAT 4 KiB clusters", "cp --reflink=always + sync", "within 5x"),
    "write": ("2 GiB file, FAT32 (written)", "cp --reflink=never + sync", "within 1.1x"),
    "sparse": ("16 GiB sparse file, exFAT", "cp --sparse=always + sync", "under 0.2 s"),
}


def datapaths_table(results):
    """Large files by clone, by write and with holes, against cp and the previous program."""
    lines = ["| file system | source | fatimage | reference | its time | ratio | target | previous program | "
             "image's blocks (du, shared ones counted) | load (1 min) |", "|---|---|---|---|---|---|---|---|---|---|"]
    path = os.path.join(results, "datapaths.txt")
    if os.path.exists(path):
        for line in open(path):
            kind, name, kib, load = line.strip().split("|")
            f = median(os.path.join(results, "datapaths-%s-%s-0.json" % (kind, name)))
            r = median(os.path.join(results, "datapaths-%s-%s-1.json" % (kind, name)))
            o = median(os.path.join(results, "datapaths-%s-%s-2.json" % (kind, name)))
            label, reference, target = DATAPATH_ROWS[name]
            lines.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                kind, label, seconds(f), reference, seconds(r), "-" if not f or not r else "%.2f" % (f / r),
                target, seconds(o), mib(int(kib) / 1024.0), load))
    return "\n".join([DATAPATHS_START] + lines + [DATAPATHS_END])


def replace_exfat(out, results):
    """Rewrites only the exFAT table of README.md."""
    path = os.path.join(out, "README.md")
    text = open(path).read()
    if EXFAT_START not in text:
        text += "\n## exFAT\n\n" + EXFAT_START + "\n" + EXFAT_END + "\n"
    start, end = text.index(EXFAT_START), text.index(EXFAT_END) + len(EXFAT_END)
    open(path, "w").write(text[:start] + exfat_table(results) + text[end:])


MAIN_START = "<!-- main -->"
MAIN_END = "<!-- /main -->"


def wall_cpu(results, name):
    """A tool's median wall time with its processor time (user + system) after it."""
    w = median(os.path.join(results, name + ".json"))
    c = cpu_median(os.path.join(results, name + ".json"))
    if w is None:
        return "-"
    return "%s (%s)" % (seconds(w), "-" if c is None else "%.3f s" % c)


def ratio(a, b):
    return "-" if not a or not b else "%.3f" % (a / b)


def main_table(results, out):
    """The main table (every tool's wall time with its processor time) and the
    ratio chart."""
    lines = ["| case | type | cluster bytes | volume | fatimage | mkfs.fat + mcopy | genimage | floor | "
             "ratio to mtools | ratio to genimage | ratio to floor | processor ratio to mtools | "
             "fatimage peak | mtools peak | load (1 min) |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    chart = []
    path = os.path.join(results, "cases.txt")
    for line in open(path) if os.path.exists(path) else []:
        name, corpus, fat, spc, kib, load = line.strip().split("|")
        f = median(os.path.join(results, name + "-fatimage.json"))
        m = median(os.path.join(results, name + "-mtools.json"))
        g = median(os.path.join(results, name + "-genimage.json"))
        fl = median(os.path.join(results, name + "-floor.json"))
        fc = cpu_median(os.path.join(results, name + "-fatimage.json"))
        mc = cpu_median(os.path.join(results, name + "-mtools.json"))
        lines.append("| %s | %s | %d | %d MiB | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            name, fat, int(spc) * 512, int(kib) // 1024,
            wall_cpu(results, name + "-fatimage"), wall_cpu(results, name + "-mtools"),
            wall_cpu(results, name + "-genimage"), wall_cpu(results, name + "-floor"),
            ratio(f, m), ratio(f, g), ratio(f, fl), ratio(fc, mc),
            mib(peak_mib(os.path.join(results, name + "-fatimage.mem"))),
            mib(peak_mib(os.path.join(results, name + "-mtools.mem"))), load))
        if f and m:
            chart.append((name, f / m))
    with open(os.path.join(results, "ratios.dat"), "w") as d:
        for i, (name, r) in enumerate(chart):
            d.write('%d "%s" %f\n' % (i, name, r))
    subprocess.run(["gnuplot", "-e", """
set terminal pngcairo size 800,450; set output '%s';
set title 'fatimage time / (mkfs.fat + mcopy) time, medians (lower is better)';
set style fill solid 0.6; set boxwidth 0.6; set logscale y; set grid ytics;
set ylabel 'ratio (log scale)'; set yrange [*:4]; set xrange [-0.6:%f];
plot '%s' using 1:3:xtic(2) with boxes notitle, \
     '' using 1:3:(sprintf('%%.3f', $3)) with labels offset 0,1 notitle, \
     1 with lines dt 2 title 'parity'
""" % (os.path.join(out, "ratios.png"), len(chart) - 0.4, os.path.join(results, "ratios.dat"))],
                   check=False)
    return "\n".join([MAIN_START] + lines + [MAIN_END])


def scaling(results):
    """How the time grows with the names of one directory."""
    t = {n: median(os.path.join(results, "names%d-fatimage.json" % n)) for n in (2000, 8000, 20000)}
    c = {n: cpu_median(os.path.join(results, "names%d-fatimage.json" % n)) for n in (2000, 8000, 20000)}
    if not all(t.values()) or not all(c.values()):
        return "(not measured)"
    return ("2,000 names %s (processor %s), 8,000 names %s (processor %s: %.2f times that of 2,000), "
            "20,000 names %s (processor %s)." % (
                seconds(t[2000]), seconds(c[2000]), seconds(t[8000]), seconds(c[8000]), c[8000] / c[2000],
                seconds(t[20000]), seconds(c[20000])))


def main():
    if sys.argv[1] == "--autosize":
        replace_autosize(sys.argv[3], sys.argv[2])
        return
    if sys.argv[1] == "--bootdisk":
        replace_section(sys.argv[3], BOOTDISK_START, BOOTDISK_END, bootdisk_table(sys.argv[2]))
        return
    if sys.argv[1] == "--sectors":
        path = os.path.join(sys.argv[3], "README.md")
        text = open(path).read()
        if SECTORS_START not in text:
            text += "\n## Sector sizes\n\n" + SECTORS_START + "\n" + SECTORS_END + "\n"
            open(path, "w").write(text)
        replace_section(sys.argv[3], SECTORS_START, SECTORS_END, sectors_table(sys.argv[2]))
        return
    if sys.argv[1] == "--archives":
        path = os.path.join(sys.argv[3], "README.md")
        text = open(path).read()
        if ARCHIVES_START not in text:
            template = open(os.path.join(sys.argv[3], "README.template.md")).read()
            intro = template[template.index("## Archives"):template.index("@ARCHIVES@")]
            text += "\n" + intro + ARCHIVES_START + "\n" + ARCHIVES_END + "\n"
            open(path, "w").write(text)
        replace_section(sys.argv[3], ARCHIVES_START, ARCHIVES_END, archives_table(sys.argv[2]))
        return
    if sys.argv[1] == "--scaling":
        path = os.path.join(sys.argv[3], "README.md")
        text = open(path).read()
        if SCALING_START not in text:
            template = open(os.path.join(sys.argv[3], "README.template.md")).read()
            intro = template[template.index("## Scaling"):template.index("@SCALINGROWS@")]
            text += "\n" + intro + SCALING_START + "\n" + SCALING_END + "\n"
            open(path, "w").write(text)
        replace_section(sys.argv[3], SCALING_START, SCALING_END, scaling_table(sys.argv[2]))
        return
    if sys.argv[1] == "--exfat":
        replace_exfat(sys.argv[3], sys.argv[2])
        return
    if sys.argv[1] == "--datapaths":
        path = os.path.join(sys.argv[3], "README.md")
        text = open(path).read()
        if DATAPATHS_START not in text:
            template = open(os.path.join(sys.argv[3], "README.template.md")).read()
            intro = template[template.index("## Data paths"):template.index("@DATAPATHS@")]
            text += "\n" + intro + DATAPATHS_START + "\n" + DATAPATHS_END + "\n"
            open(path, "w").write(text)
        replace_section(sys.argv[3], DATAPATHS_START, DATAPATHS_END, datapaths_table(sys.argv[2]))
        return
    if sys.argv[1] == "--main":
        results, out = sys.argv[2], sys.argv[3]
        replace_section(out, MAIN_START, MAIN_END, main_table(results, out))
        return
    results, out = sys.argv[1], sys.argv[2]
    template = open(os.path.join(out, "README.template.md")).read()
    text = (template.replace("@MACHINE@", machine()).replace("@TABLE@", main_table(results, out))
            .replace("@SCALING@", scaling(results))
            .replace("@AUTOSIZE@", autosize_table(results))
            .replace("@BOOTDISK@", bootdisk_table(results))
            .replace("@EXFAT@", exfat_table(results))
            .replace("@SECTORS@", sectors_table(results))
            .replace("@ARCHIVES@", archives_table(results))
            .replace("@SCALINGROWS@", scaling_table(results))
            .replace("@DATAPATHS@", datapaths_table(results)))
    open(os.path.join(out, "README.md"), "w").write(text)


if __name__ == "__main__":
    main()
