#!/usr/bin/env python3
"""Writes the benchmark corpora. The content is a fixed function of the seed, so
every run on every machine benchmarks the same trees."""
import os
import random
import sys


def fill(path, size, rng):
    with open(path, "wb") as f:
        remaining = size
        block = rng.randbytes(min(size, 1 << 20)) if size else b""
        while remaining > 0:
            n = min(remaining, len(block))
            f.write(block[:n])
            remaining -= n


def one_big_file(root, size_mib):
    os.makedirs(root, exist_ok=True)
    rng = random.Random(1)
    path = os.path.join(root, "firmware.bin")
    if not os.path.exists(path) or os.path.getsize(path) != size_mib << 20:
        fill(path, size_mib << 20, rng)


def many_small_files(root, files=5000, dirs=500):
    rng = random.Random(2)
    dir_paths = []
    for i in range(dirs):
        # Up to five levels deep: every directory hangs under an earlier one or the root.
        parent = rng.choice(dir_paths) if dir_paths and rng.random() < 0.8 else root
        if parent.count(os.sep) - root.count(os.sep) >= 5:
            parent = root
        path = os.path.join(parent, "dir%03d" % i)
        dir_paths.append(path)
        os.makedirs(path, exist_ok=True)
    for i in range(files):
        fill(os.path.join(dir_paths[i % dirs], "file%04d.dat" % i), rng.randint(100, 16384), rng)


def long_names(root, files=2000, shape="Long file name number %04d of the benchmark set.txt"):
    # The files share one sub-directory: the fixed FAT16 root directory holds
    # only 512 entries, far fewer than 2,000 long names need.
    rng = random.Random(3)
    folder = os.path.join(root, "long names")
    os.makedirs(folder, exist_ok=True)
    for i in range(files):
        fill(os.path.join(folder, shape % i), rng.randint(100, 4096), rng)


def doc_like(root, packages=300):
    """A documentation tree like /usr/share/doc: a folder per package with a few
    to a dozen text files of very different sizes, some in subfolders."""
    rng = random.Random(4)
    words = ["changelog", "copyright", "readme", "news", "todo", "examples", "api", "guide",
             "index", "authors", "thanks", "faq", "manual", "reference", "tutorial",
             "release-notes", "contributing", "design", "overview", "install"]
    text = " ".join(rng.choice(words) for _ in range(200000)).encode()
    for p in range(packages):
        package = os.path.join(root, "lib%s-%d.%d" % (rng.choice(words), p, rng.randint(0, 9)))
        for f in range(rng.randint(2, 14)):
            folder = package
            for _ in range(rng.choice([0, 0, 0, 1, 1, 2])):
                folder = os.path.join(folder, rng.choice(["html", "examples", "api", "text"]))
            os.makedirs(folder, exist_ok=True)
            name = "%s.%d.%s" % (rng.choice(words), f, rng.choice(["txt", "md", "html", "rst", "Debian"]))
            size = int(2 ** rng.uniform(7, 17.5))
            start = rng.randrange(len(text) - size)
            with open(os.path.join(folder, name), "wb") as out:
                out.write(text[start:start + size])


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "corpus"
    which = sys.argv[2:] or ["big", "small", "names"]
    if "big" in which:
        one_big_file(os.path.join(out, "big"), 200)
    if "huge" in which:
        one_big_file(os.path.join(out, "huge"), 1024)
    if "small" in which and not os.path.isdir(os.path.join(out, "small")):
        many_small_files(os.path.join(out, "small"))
    if "names" in which and not os.path.isdir(os.path.join(out, "names")):
        long_names(os.path.join(out, "names"))
    # small50000: the small-files tree ten times over (memory with many files).
    for item in which:
        if item.startswith("small") and item[5:].isdigit() and not os.path.isdir(os.path.join(out, item)):
            many_small_files(os.path.join(out, item), int(item[5:]), int(item[5:]) // 10)
    # names2000, names8000, names20000: one directory of that many names,
    # each taking three entries, so that 20,000 fit in the 65,536 entries a
    # FAT directory holds.
    for item in which:
        if item.startswith("names") and item[5:].isdigit() and not os.path.isdir(os.path.join(out, item)):
            long_names(os.path.join(out, item), int(item[5:]), "Long name number %05d.txt")
    if "doc" in which and not os.path.isdir(os.path.join(out, "doc")):
        doc_like(os.path.join(out, "doc"))


if __name__ == "__main__":
    main()
