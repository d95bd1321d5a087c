#!/usr/bin/env python3
"""Checks fatimage's images with the Linux kernel's vfat and exfat drivers
under qemu.

One boot reads every image: each is a virtio drive, which the guest (init.sh)
mounts read-only and lists with names, sizes and SHA-256, then mounts
read-write, adds a folder and a file and fills every free cluster. The
read-only pass also reports each entry's attributes (vfat: the byte its
ioctl gives, read by fatattr.c; exfat: read-only as a mode without write
bits). The host compares what the kernel saw with the source tree, the
attributes the image was built with and with fsck.fat (exFAT:
fsck.exfat, and dump.exfat for the cluster counts), and
damaged copies of some images must be caught, so that the stage is known to
fail when it should.

Disk images are mounted at the partition the kernel finds in their table;
a volume's boot sector must name that partition's start (FAT's hidden
sectors, exFAT's partition offset). Disks of several --partition options are
given to the guest once per partition, each copy mounted at its own one;
bare volumes built with --hidden-sectors are placed with dd behind an MBR
that sfdisk writes, at the sector they were built for.

The kernel and busybox come from Debian packages (apt-get download, dpkg-deb
-x), fatattr is compiled with the host's gcc, and the initramfs is built once
into the cache folder (again when init.sh or fatattr.c change); nothing is
installed into the host's boot.

Usage: kernel_stage.py --fatimage build/fatimage --work build/kernel-stage
                       --cache build/kernel-cache
Prints one line per image (PASS, FAIL, or KNOWN for a listed fault of the
tool that still shows) and "N passed, N failed"; exits with 1 when any image
fails.
"""

import argparse
import gzip
import hashlib
import json
import lzma
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
INIT_SCRIPT = HERE / "init.sh"
# The guest's reader of vfat attributes (busybox has none), built on the host.
FATATTR_SOURCE = HERE / "fatattr.c"

# Loaded in this order; each module's own dependencies are loaded before it.
GUEST_MODULES = ["virtio_pci", "virtio_blk", "vfat", "exfat", "nls_cp936", "nls_utf8", "nls_ascii"]
# Reading the 5 GiB exFAT file through an emulated processor takes minutes.
QEMU_TIMEOUT_SECONDS = 1500

# Kernel log lines that concern a FAT volume or its drive.
KERNEL_CONCERN = re.compile(r"FAT|fat|\bvd[a-z]+\b|I/O error|Buffer I/O")

MOUNT_OPTIONS_NOTE = "utf8,codepage=936,shortname=mixed"


def log(text):
    print(text, flush=True)


def run(command, **kwargs):
    return subprocess.run(command, check=True, **kwargs)


def as_root(command):
    return command if os.geteuid() == 0 else ["sudo"] + command


# ---------------------------------------------------------------- guest set-up

def kernel_package():
    """The versioned kernel image package the cloud meta-package points to."""
    for attempt in range(2):
        out = subprocess.run(["apt-cache", "depends", "linux-image-cloud-amd64"],
                             capture_output=True, text=True).stdout
        match = re.search(r"Depends:\s*(linux-image-\S+)", out)
        if match:
            return match.group(1)
        if attempt == 0:
            # A fresh machine may not have the package lists yet.
            env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
            run(as_root(["apt-get", "update", "-qq"]), env=env)
    raise RuntimeError("apt-cache knows no linux-image-cloud-amd64")


def module_bytes(path):
    data = path.read_bytes()
    if path.name.endswith(".xz"):
        return lzma.decompress(data)
    if path.name.endswith(".ko"):
        return data
    raise RuntimeError(f"cannot unpack kernel module {path}")


def module_name(path):
    return path.name.split(".ko")[0].replace("-", "_")


def module_depends(data):
    match = re.search(rb"(?:^|\0)depends=([^\0]*)\0", data)
    if not match or not match.group(1):
        return []
    return match.group(1).decode().split(",")


def resolve_modules(modules_root, wanted):
    """Modules in load order (dependencies first), as (name, bytes)."""
    files = {module_name(p): p for p in modules_root.rglob("*.ko*")}
    ordered, seen = [], set()

    def visit(name):
        if name in seen:
            return
        seen.add(name)
        if name not in files:
            raise RuntimeError(f"kernel package has no module {name}")
        data = module_bytes(files[name])
        for dep in module_depends(data):
            visit(dep)
        ordered.append((name, data))

    for name in wanted:
        # nls_ascii is only needed by kernels whose default I/O charset is
        # ascii; a package without it has the charset built in.
        if name == "nls_ascii" and name not in files:
            continue
        visit(name)
    return ordered


def cpio_newc(entries):
    """An uncompressed cpio archive ("newc") of (path, mode, data, rdev)."""
    out = bytearray()

    def pad4():
        out.extend(b"\0" * (-len(out) % 4))

    for ino, (path, mode, data, rdev) in enumerate(entries + [("TRAILER!!!", 0, b"", (0, 0))], 1):
        name = path.encode() + b"\0"
        fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(name), 0]
        out.extend(b"070701" + b"".join(b"%08X" % f for f in fields))
        out.extend(name)
        pad4()
        out.extend(data)
        pad4()
    return bytes(out)


def compile_fatattr(folder):
    """fatattr, linked statically: the guest has no C library."""
    binary = folder / "fatattr"
    run(["gcc", "-static", "-O2", "-s", "-Wall", "-Werror", "-o", str(binary), str(FATATTR_SOURCE)])
    return binary.read_bytes()


def build_initramfs(busybox, fatattr, modules):
    entries = [(d, 0o040755, b"", (0, 0)) for d in
               ["bin", "dev", "proc", "sys", "mnt", "tmp", "lib", "lib/modules"]]
    # The kernel opens /dev/console for init before any devtmpfs is mounted.
    entries.append(("dev/console", 0o020600, b"", (5, 1)))
    entries.append(("bin/busybox", 0o100755, busybox, (0, 0)))
    entries.append(("bin/fatattr", 0o100755, fatattr, (0, 0)))
    entries.append(("init", 0o100755, INIT_SCRIPT.read_bytes(), (0, 0)))
    order = ""
    for name, data in modules:
        entries.append((f"lib/modules/{name}.ko", 0o100644, data, (0, 0)))
        order += f"{name}.ko\n"
    entries.append(("lib/modules/order", 0o100644, order.encode(), (0, 0)))
    return gzip.compress(cpio_newc(entries), 6)


def prepare_guest(cache):
    """Kernel and initramfs, from the cache when its inputs have not changed."""
    stamp_text = hashlib.sha256(INIT_SCRIPT.read_bytes() + FATATTR_SOURCE.read_bytes() +
                                repr(GUEST_MODULES).encode()).hexdigest()
    kernel, initrd, stamp = cache / "vmlinuz", cache / "initramfs.gz", cache / "stamp"
    if kernel.exists() and initrd.exists() and stamp.exists() and stamp.read_text() == stamp_text:
        return kernel, initrd
    cache.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=cache) as tmp:
        tmp = Path(tmp)
        package = kernel_package()
        # As root, apt would otherwise drop to its sandbox user, which cannot
        # write into this folder.
        sandbox = ["-o", "APT::Sandbox::User=root"] if os.geteuid() == 0 else []
        run(["apt-get", "download", "-qq", *sandbox, package, "busybox-static"],
            cwd=tmp, stdout=subprocess.DEVNULL)
        root = tmp / "root"
        for deb in tmp.glob("*.deb"):
            run(["dpkg-deb", "-x", str(deb), str(root)])
        vmlinuz = sorted((root / "boot").glob("vmlinuz-*"))
        module_dirs = sorted((root / "lib" / "modules").glob("*"))
        if len(vmlinuz) != 1 or len(module_dirs) != 1:
            raise RuntimeError(f"unexpected contents in {package}")
        modules = resolve_modules(module_dirs[0], GUEST_MODULES)
        shutil.copyfile(vmlinuz[0], kernel)
        initrd.write_bytes(build_initramfs((root / "bin" / "busybox").read_bytes(), compile_fatattr(tmp),
                                           modules))
        log(f"guest: {package}, modules {' '.join(name for name, _ in modules)}")
    stamp.write_text(stamp_text)
    return kernel, initrd


# ---------------------------------------------------------------- source trees

def write_tree(root, files, folders=()):
    for rel in folders:
        (root / rel).mkdir(parents=True, exist_ok=True)
    for rel, data in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)


def varied_tree(root):
    rng = random.Random(14)
    files = {
        "README.TXT": b"an upper-case 8.3 name\n",
        "lower.txt": b"a lower-case 8.3 name\n",
        "Mixed Case Name.txt": b"mixed case and a space\n",
        "A file name long enough to need several long-name entries.data": b"long\n",
        "中文文件名.txt": "中文内容\n".encode(),
        "文档/报告 2024.txt": "报告\n".encode(),
        "Ωmega and Δelta.txt": b"greek letters from code page 936\n",
        # Characters code page 936 lacks, one outside the 16-bit plane.
        "ø.txt": b"fits 8.3 by length only\n",
        "Straße, smørrebrød, ąę, niño.txt": b"latin letters beyond code page 936\n",
        "한국어 파일.txt": "한국어\n".encode(),
        "Emoji 🙂 name.txt": b"a surrogate pair in the long name\n",
        "Ordner ß/Datei ü.txt": b"in a folder with such a name\n",
        "name.with.several.dots.txt": b"dots\n",
        "x+y=z;[1],(2).txt": b"characters a short name cannot hold\n",
        "empty file.bin": b"",
        # The file the chain-cut control damages: it must stay in the root.
        "big data.bin": rng.randbytes(3 * 1024 * 1024 + 123),
    }
    for size in (511, 512, 513, 4096, 4097, 32768, 32769, 65537):
        files[f"sizes/{size} bytes.bin"] = rng.randbytes(size)
    deep = "/".join(f"Level {i:02d}" for i in range(1, 13))
    files[f"{deep}/deep file.txt"] = b"twelve folders down\n"
    # Names that share their first letters get numbered and hashed short-name
    # tails, and the folder grows over several clusters of entries.
    for i in range(200):
        files[f"many names/File number {i:03d} with a long name.txt"] = f"file {i}\n".encode() * (i % 7)
    write_tree(root, files, ["Empty Folder"])


def short_tree(root):
    """Names that all fit 8.3 with one case per part: no long-name entries."""
    rng = random.Random(83)
    files = {
        "README.TXT": b"upper\n",
        "lower.txt": b"lower\n",
        "notes.TXT": b"lower body, upper extension\n",
        "NOEXT": b"no extension\n",
        "中文.TXT": "中文\n".encode(),
        "EMPTY.DAT": b"",
        "DATA/SUB/FILE.BIN": rng.randbytes(100 * 1024 + 7),
        "A/B/C/D/E/F/G/H/DEEP.TXT": b"deep\n",
    }
    for i in range(120):
        files[f"MANY/F{i:03d}.TXT"] = f"{i}\n".encode()
    write_tree(root, files, ["EMPTYDIR"])


def hidden_tree(root):
    """The short tree with a dot-file, a dot-folder and a dot-file in a
    folder, which only --include-hidden copies."""
    short_tree(root)
    write_tree(root, {".profile": b"a dot-file\n", ".config/app.ini": b"in a dot-folder\n",
                      "DATA/.keep": b""})


# ---------------------------------------------------------------- images

@dataclass
class Image:
    name: str
    tree: str                 # key into TREES
    args: list
    writable: bool = True     # False: read-only check (a tight volume may have no free cluster)
    damage: str = ""          # for negative controls: the damage applied
    source: str = ""          # for negative controls: the image damaged
    expect: str = ""          # for negative controls: the kind of failure that must show
    known_defect: str = ""    # a fault of the tool the kernel shows; reported, not failed
    clusters: int = 0         # the cluster count the options are meant to give, when it matters
    partitioned: bool = False # a disk image: the volume is a partition of it (the first unless partition says)
    partition: int = 0        # of a disk of several partitions: the one this check mounts
    # A bare volume built for this start (in 512-byte sectors), placed there
    # into a disk whose MBR sfdisk writes.
    placed_at: int = 0
    block_size: int = 512     # the logical block size of the virtio disk that holds it
    label: str = ""           # exFAT: the label the image must hold, read on the host
    reserve_mib: int = 0      # built with --reserve <n>M: the guest writes that many MiB into it first
    # The attribute letters (r h s a) of the entries whose attributes are
    # not the default ones, a file's "a" and a folder's none: {"./path": "rhs"}.
    attributes: dict = field(default_factory=dict)
    path: Path = None
    drive: Path = None
    serial: str = ""
    fsck_before: tuple = None
    failures: list = field(default_factory=list)


def deep_tree(root):
    """Folders 40 levels down, a file at every level."""
    path = root
    for level in range(40):
        path = path / f"level {level:02d} folder"
        path.mkdir(parents=True)
        (path / f"file at {level}.txt").write_bytes(f"level {level}\n".encode())


def wide_tree(root):
    """One folder of 10,000 names: a directory of many clusters."""
    folder = root / "ten thousand"
    folder.mkdir(parents=True)
    for i in range(10000):
        (folder / f"entry {i:05d} of the wide folder.txt").write_bytes(b"" if i % 3 else f"{i}\n".encode())


def huge_tree(root):
    """A 5 GiB sparse file (more than 32 bits of size) and a small one."""
    root.mkdir(parents=True)
    with open(root / "five gibibytes.bin", "wb") as f:
        f.truncate(5 << 30)
    (root / "small.txt").write_bytes(b"beside the large file\n")


def empty_tree(root):
    root.mkdir(parents=True)


TREES = {"varied": varied_tree, "short": short_tree, "deep": deep_tree, "wide": wide_tree,
         "huge": huge_tree, "empty": empty_tree, "hidden": hidden_tree}

# Rules over the short tree: an exact path, a name in any folder (in another
# case than the file's), everything below a folder, a folder itself, and a
# later rule that undoes part of an earlier one.
ATTRIBUTE_RULES = ["/README.TXT=rhs-a", "*.DAT=r", "noext=h", "/DATA=hs", "/DATA/**=r",
                   "/MANY/F00?.TXT=s", "/MANY/F005.TXT=-a"]
ATTRIBUTES_OF_RULES = {"./README.TXT": "rhs", "./EMPTY.DAT": "ar", "./NOEXT": "ah", "./DATA": "hs",
                       "./DATA/SUB": "r", "./DATA/SUB/FILE.BIN": "ar",
                       **{f"./MANY/F00{i}.TXT": "as" for i in range(10)}, "./MANY/F005.TXT": "s"}

IMAGES = [
    Image("fat12", "varied", ["--type", "FAT12", "--size", "7M", "--sectors-per-cluster", "4"]),
    Image("fat12-lfn", "varied", ["--type", "FAT12", "--size", "7M", "--sectors-per-cluster", "4", "--lfn"]),
    Image("fat16", "varied", ["--type", "FAT16", "--size", "20M"]),
    Image("fat16-lfn", "varied", ["--type", "FAT16", "--size", "20M", "--lfn"]),
    Image("fat32", "varied", ["--type", "FAT32", "--size", "40M"]),
    Image("fat32-lfn", "varied", ["--type", "FAT32", "--size", "40M", "--lfn"]),
    Image("label", "varied", ["--type", "FAT16", "--size", "20M", "--lfn", "--volume-name", "KERNEL TEST"]),
    Image("spc1-fat32", "varied", ["--type", "FAT32", "--size", "36M", "--sectors-per-cluster", "1", "--lfn"]),
    Image("spc8-fat16", "varied", ["--type", "FAT16", "--size", "20M", "--sectors-per-cluster", "8"]),
    Image("spc64-fat12", "varied", ["--type", "FAT12", "--size", "16M", "--sectors-per-cluster", "64", "--lfn"]),
    Image("auto-size", "varied", ["--size", "AUTO", "--lfn"], writable=False),
    Image("short-names-floppy", "short", ["--type", "FAT12", "--size", "1440K"]),
    # The largest cluster counts of FAT12 and FAT16 and the smallest of
    # FAT32: readers tell the type from the count, so one cluster too many
    # makes them read the FAT with the wrong entry width.
    Image("fat12-4084-clusters", "short", ["--type", "FAT12", "--size", str(4134 * 512)],
          clusters=4084),
    Image("fat16-4085-clusters", "short", ["--size", str(4135 * 512)], clusters=4085),
    Image("fat16-65524-clusters", "varied", ["--type", "FAT16", "--size", str(65815 * 512), "--lfn"],
          clusters=65524),
    Image("fat32-65526-clusters", "varied", ["--type", "FAT32", "--size", str(66075 * 512), "--lfn"],
          clusters=65526),
    # Disk images: the kernel finds the partition in the table and mounts it.
    Image("gpt-esp-fat32", "varied", ["--type", "FAT32", "--size", "40M", "--lfn", "--partition-table", "gpt",
                                      "--esp"], partitioned=True),
    Image("mbr-fat16", "varied", ["--type", "FAT16", "--size", "20M", "--lfn", "--partition-table", "mbr"],
          partitioned=True),
    # Larger sectors, on disks of 512-byte and of 4096-byte logical blocks.
    Image("fat16-4k-sectors", "varied", ["--type", "FAT16", "--size", "20M", "--sector-size", "4096", "--lfn"]),
    Image("fat16-4k-sectors-4k-disk", "varied", ["--type", "FAT16", "--size", "20M", "--sector-size", "4096",
                                                 "--lfn"], block_size=4096),
    Image("fat32-4k-sectors-4k-disk", "varied", ["--type", "FAT32", "--size", "280M", "--sector-size", "4096",
                                                 "--lfn"], block_size=4096),
    Image("fat12-2k-sectors", "short", ["--type", "FAT12", "--size", "4M", "--sector-size", "2048"]),
    Image("gpt-4k-sectors-4k-disk", "varied", ["--type", "FAT16", "--size", "20M", "--lfn", "--sector-size", "4096",
                                               "--partition-table", "gpt", "--esp"], partitioned=True, block_size=4096),
    Image("exfat-4k-sectors-4k-disk", "varied", ["--type", "exFAT", "--size", "16M", "--sector-size", "4096"],
          block_size=4096),
    Image("mbr-fat12", "short", ["--type", "FAT12", "--size", "1440K", "--partition-table", "mbr"],
          partitioned=True),
    # A bare volume another tool places: its boot sector already names the
    # start it will have, 3000 (on no MiB boundary, unlike every start
    # fatimage chooses itself); exFAT's boot checksum must cover it.
    Image("hidden-sectors-fat32", "varied", ["--type", "FAT32", "--size", "40M", "--lfn", "--hidden-sectors", "3000"],
          partitioned=True, placed_at=3000),
    Image("hidden-sectors-exfat", "varied", ["--type", "exFAT", "--size", "8M", "--hidden-sectors", "3000"],
          partitioned=True, placed_at=3000),
    # One GPT disk of three volumes built side by side (each from its own
    # tree, so that a volume holding another's files shows), mounted once per
    # partition.
    *(Image(f"partitions-{name}", tree, ["--lfn", "--partition-table", "gpt",
                                        "--partition", "type=esp,fat-dir={short},fs=FAT16,size=20M,label=EFI",
                                        "--partition", "fat-dir={varied},fs=FAT32,size=40M,label=DATA",
                                        "--partition", "type=msdata,fat-dir={deep},fs=exFAT,size=8M,label=Deep"],
            partitioned=True, partition=number)
      for number, name, tree in ((1, "esp-fat16", "short"), (2, "fat32", "varied"), (3, "exfat", "deep"))),
    # exFAT: mounted with the kernel's exfat driver (the "x" in the serial).
    # The sizes leave the kernel room for its folder and file; automatic
    # sizes leave none, so those images are read only.
    Image("exfat-varied", "varied", ["--type", "exFAT", "--size", "8M"]),
    Image("exfat-auto-size", "varied", ["--type", "exFAT"], writable=False),
    Image("exfat-varied-spc1", "varied", ["--type", "exFAT", "--size", "40M", "--sectors-per-cluster", "1"]),
    Image("exfat-deep", "deep", ["--type", "exFAT", "--size", "2M"]),
    Image("exfat-wide", "wide", ["--type", "exFAT", "--size", "24M"]),
    Image("exfat-5gib-file", "huge", ["--type", "exFAT"], writable=False),
    # A volume past 2^32 sectors on a sparse drive of 3 TiB, read by the
    # kernel (filling it is left out).
    Image("exfat-3tib", "varied", ["--type", "exFAT", "--size", "3072G", "--sectors-per-cluster", "2048"],
          writable=False),
    Image("exfat-empty-folder", "empty", ["--type", "exFAT", "--size", "1M"]),
    Image("exfat-label", "varied", ["--type", "exFAT", "--size", "300M", "--volume-name", "Ñandú 한 🙂"],
          label="Ñandú 한 🙂"),
    # Automatic sizes that keep room free: the kernel must take a file of
    # exactly that size, written before anything else.
    Image("reserve-16m-auto", "varied", ["--reserve", "16M", "--lfn"], reserve_mib=16),
    Image("reserve-16m-fat12", "varied", ["--type", "FAT12", "--sectors-per-cluster", "16", "--reserve", "16M"],
          reserve_mib=16),
    Image("reserve-16m-exfat", "varied", ["--type", "exFAT", "--reserve", "16M"], reserve_mib=16),
    # Attributes as the vfat driver reports them (fatattr); every other
    # image is checked for the default ones too.
    Image("fat32-attributes", "short", ["--type", "FAT32", "--size", "40M",
                                        *(arg for rule in ATTRIBUTE_RULES for arg in ("--attributes", rule))],
          attributes=ATTRIBUTES_OF_RULES),
    # Dot-names kept and hidden (inside a dot-folder an entry is not hidden),
    # and a rule, applied after, that shows one again.
    Image("fat12-include-hidden", "hidden", ["--type", "FAT12", "--size", "1440K", "--lfn", "--include-hidden",
                                             "--attributes", ".keep=-h"],
          attributes={"./.profile": "ah", "./.config": "h"}),
    # exfat shows read-only alone, as a mode without write bits.
    Image("exfat-read-only", "short", ["--type", "exFAT", "--size", "2M", "--attributes", "*.txt=r",
                                       "--attributes", "/MANY/**=-r", "--attributes", "/DATA=r"],
          attributes={"./README.TXT": "ar", "./lower.txt": "ar", "./notes.TXT": "ar", "./中文.TXT": "ar",
                      "./A/B/C/D/E/F/G/H/DEEP.TXT": "ar", "./DATA": "r"}),
]

# Faults of the tool the kernel shows, each reported rather than failed
# until it is mended (none are known now).
KNOWN_DEFECTS = []

CONTROLS = [
    Image("control-media-byte-0", "varied", [], writable=False,
          damage="media", source="fat16-lfn", expect="mount"),
    Image("control-long-name-checksum", "varied", [], writable=False,
          damage="lfn-checksum", source="fat16-lfn", expect="names"),
    Image("control-chain-cut-short", "varied", [], writable=False,
          damage="chain", source="fat16", expect="kernel"),
    # The kernel's exfat driver does not check set checksums when it reads;
    # it finds names by their hash.
    Image("control-exfat-name-hash", "varied", [], writable=False,
          damage="exfat-name-hash", source="exfat-varied", expect="names"),
    # A partition offset the boot checksum does not cover: the exfat driver
    # refuses the volume, as it would one whose checksum was not computed
    # after --hidden-sectors.
    Image("control-exfat-offset-unchecked", "varied", [], writable=False, partitioned=True,
          damage="exfat-partition-offset", source="hidden-sectors-exfat", expect="mount"),
]


def u16(data, offset):
    return struct.unpack_from("<H", data, offset)[0]


def u32(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


def boot_sector(image):
    with open(image, "rb") as f:
        return f.read(512)


def boot_is_exfat(boot):
    return boot[3:11] == b"EXFAT   "


def is_exfat(image):
    return boot_is_exfat(boot_sector(image))


def boot_volume_bytes(boot):
    if boot_is_exfat(boot):
        return struct.unpack_from("<Q", boot, 72)[0] << boot[108]
    return (u16(boot, 19) or u32(boot, 32)) * u16(boot, 11)


def volume_bytes(image):
    return boot_volume_bytes(boot_sector(image))


def data_clusters(image):
    boot = boot_sector(image)
    if is_exfat(image):
        return u32(boot, 92)
    bytes_per_sector = u16(boot, 11)
    root_sectors = (u16(boot, 17) * 32 + bytes_per_sector - 1) // bytes_per_sector
    data_sectors = ((u16(boot, 19) or u32(boot, 32)) - u16(boot, 14)
                    - boot[16] * (u16(boot, 22) or u32(boot, 36)) - root_sectors)
    return data_sectors // boot[13]


class Fat16Layout:
    """Where the FATs and the fixed root directory of a FAT12/16 image are."""

    def __init__(self, data):
        self.bytes_per_sector = u16(data, 11)
        self.cluster_bytes = data[13] * self.bytes_per_sector
        reserved, fats, root_entries, fat_sectors = u16(data, 14), data[16], u16(data, 17), u16(data, 22)
        if fat_sectors == 0:
            raise RuntimeError("not a FAT12/16 image")
        self.fats = [(reserved + i * fat_sectors) * self.bytes_per_sector for i in range(fats)]
        self.root = (reserved + fats * fat_sectors) * self.bytes_per_sector
        self.root_entries = root_entries

    def root_entry_offsets(self):
        for i in range(self.root_entries):
            yield self.root + 32 * i


def damage_exfat_name_hash(data):
    """The first entry set of the root gets a wrong name hash (in its stream
    entry) and, so that only the hash is wrong, the checksum that goes with it."""
    heap, shift, root = u32(data, 88), data[109], u32(data, 96)
    start = heap * 512 + (root - 2) * (512 << shift)
    for off in range(start, start + (512 << shift), 32):
        if data[off] == 0x85:
            data[off + 32 + 4] ^= 0x5A
            checksum = 0
            for i in range(32 * (data[off + 1] + 1)):
                if i not in (2, 3):
                    checksum = (((checksum & 1) << 15) + (checksum >> 1) + data[off + i]) & 0xFFFF
            struct.pack_into("<H", data, off + 2, checksum)
            return
    raise RuntimeError("no file entry set in the root directory")


def damage(data, kind, base=0):
    """Damages a padded FAT16 (or, for exfat- kinds, exFAT) image in place (a
    bytearray); base is the volume's byte offset in a disk image."""
    if kind == "exfat-name-hash":
        damage_exfat_name_hash(data)
        return
    if kind == "exfat-partition-offset":
        # The partition offset moved by a sector, the boot checksum left as it was.
        struct.pack_into("<Q", data, base + 64, struct.unpack_from("<Q", data, base + 64)[0] + 1)
        return
    layout = Fat16Layout(data)
    if kind == "media":
        data[21] = 0
        return
    if kind == "lfn-checksum":
        # Every entry of the first long name gets the same wrong checksum, so
        # the set is whole but no longer belongs to its short entry.
        run_start = None
        for off in layout.root_entry_offsets():
            if data[off] == 0:
                break
            if data[off] != 0xE5 and data[off + 11] == 0x0F:
                run_start = off if run_start is None else run_start
            elif run_start is not None:
                for lfn in range(run_start, off, 32):
                    data[lfn + 13] ^= 0x5A
                return
        raise RuntimeError("no long name in the root directory")
    if kind == "chain":
        # The largest root file keeps its size but its chain ends after its
        # first cluster.
        files = [(u32(data, off + 28), u16(data, off + 26)) for off in layout.root_entry_offsets()
                 if data[off] not in (0, 0xE5) and not data[off + 11] & 0x18 and data[off + 11] != 0x0F]
        size, first = max(files)
        if size <= layout.cluster_bytes:
            raise RuntimeError("no multi-cluster file in the root directory")
        for fat in layout.fats:
            struct.pack_into("<H", data, fat + 2 * first, 0xFFFF)
        return
    raise RuntimeError(f"unknown damage {kind}")


# Where fatimage puts the partition of a one-volume disk.
PARTITION_OFFSET = 1024 * 1024


def partition_table(path):
    """sfdisk's reading of a disk image's table (of 512-byte sectors)."""
    out = subprocess.run(["sfdisk", "--json", str(path)], capture_output=True, text=True, errors="replace")
    if out.returncode != 0:
        raise RuntimeError(f"sfdisk --json {path.name} exits with {out.returncode}: {out.stderr.strip()[-200:]}")
    return json.loads(out.stdout)["partitiontable"]


def partition_offset(image):
    """The byte offset of the volume a check mounts in its drive: 0 for a bare
    volume, else where sfdisk finds the partition. sfdisk reads image files
    in 512-byte sectors only; on larger ones the one-volume disk's partition
    is at 1 MiB."""
    if not image.partitioned:
        return 0
    if image.block_size != 512:
        return PARTITION_OFFSET
    partitions = partition_table(image.drive).get("partitions", [])
    number = image.partition or 1
    if len(partitions) < number:
        raise RuntimeError(f"sfdisk finds {len(partitions)} partitions in {image.drive.name}, not {number}")
    return partitions[number - 1]["start"] * 512


def volume_boot(image):
    """The boot sector of the volume a check mounts."""
    with open(image.drive, "rb") as f:
        f.seek(partition_offset(image))
        return f.read(512)


def volume_is_exfat(image):
    return boot_is_exfat(volume_boot(image))


def volume_file(image):
    """The file that holds the image's volume alone: the drive itself, or for
    a disk image a copy of its partition's bytes (taken anew at each call)."""
    if not image.partitioned:
        return image.drive
    offset = partition_offset(image)
    boot = volume_boot(image)
    size = boot_volume_bytes(boot) if len(boot) == 512 else 0
    copy = image.drive.with_name(image.drive.name + ".partition")
    with open(image.drive, "rb") as f:
        f.seek(offset)
        copy.write_bytes(f.read(size))
    return copy


def place_behind_mbr(volume, drive, start):
    """A disk whose one MBR partition, written by sfdisk, starts at start and
    holds the bare volume (sparse where the volume's file ends early)."""
    boot = boot_sector(volume)
    size = boot_volume_bytes(boot)
    sectors = (size + 511) // 512
    mib = 1 << 20
    with open(drive, "wb") as f:
        f.truncate(((start + sectors) * 512 + 2 * mib - 1) // mib * mib)
    kind = "7" if boot_is_exfat(boot) else "c"
    subprocess.run(["sfdisk", "--quiet", "--no-reread", "--no-tell-kernel", str(drive)],
                   input=f"label: dos\nstart={start}, size={sectors}, type={kind}\n", text=True,
                   check=True, capture_output=True)
    with open(volume, "rb") as src, open(drive, "r+b") as dst:
        dst.seek(start * 512)
        shutil.copyfileobj(src, dst)


def hidden_sectors_failures(image, report):
    """The volume's boot sector must name the start of the partition the
    kernel found it in (FAT: hidden sectors; exFAT: partition offset), in the
    volume's own sectors; the kernel gives starts in 512-byte units."""
    if not image.partitioned or report.start is None:
        return []
    boot = volume_boot(image)
    exfat = boot_is_exfat(boot)
    sector = 1 << boot[108] if exfat else u16(boot, 11)
    named = struct.unpack_from("<Q", boot, 64)[0] if exfat else u32(boot, 28)
    if named * sector == report.start * 512:
        return []
    field_name = "partition offset" if exfat else "hidden sectors"
    return [f"hidden-sectors: the boot sector's {field_name} is {named} sectors of {sector} bytes, "
            f"the kernel found the partition at byte {report.start * 512}"]


def fsck_exfat(path):
    """(clean, used clusters, total clusters, report) from fsck.exfat -n and dump.exfat."""
    result = subprocess.run(["fsck.exfat", "-n", str(path)], capture_output=True, stdin=subprocess.DEVNULL,
                            text=True, errors="replace")
    output = result.stdout + result.stderr
    report = "; ".join(line.strip() for line in output.splitlines()
                       if line.strip() and not line.startswith("exfatprogs version"))
    dump = subprocess.run(["dump.exfat", str(path)], capture_output=True, text=True, errors="replace").stdout
    total = re.search(r"Total Clusters:\s*(\d+)", dump)
    free = re.search(r"Free Clusters:\s*(\d+)", dump)
    used, total = ((int(total.group(1)) - int(free.group(1)), int(total.group(1)))
                   if total and free else (None, None))
    return result.returncode == 0, used, total, report


def exfat_label(path):
    result = subprocess.run(["exfatlabel", str(path)], capture_output=True, text=True, errors="replace")
    match = re.search(r"label: (.*)", result.stdout)
    return match.group(1) if match else ""


def fsck(path):
    """(clean, used clusters, total clusters, report) from fsck.fat -n."""
    if is_exfat(path):
        return fsck_exfat(path)
    result = subprocess.run(["fsck.fat", "-n", str(path)], capture_output=True,
                            text=True, errors="replace")
    output = result.stdout + result.stderr
    match = re.search(r"(\d+)/(\d+) clusters", output)
    # One line, without the version banner and the summary.
    report = "; ".join(line.strip() for line in output.splitlines()
                       if line.strip() and not line.startswith("fsck.fat ") and str(path) not in line)
    used, total = (int(match.group(1)), int(match.group(2))) if match else (None, None)
    return result.returncode == 0, used, total, report


# ---------------------------------------------------------------- manifests

def tree_manifest(root):
    """{b"./path": (kind, size, sha256)} of a host tree; folders carry no size."""
    entries = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = Path(dirpath, name)
            key = b"./" + os.fsencode(path.relative_to(root))
            if path.is_dir():
                entries[key] = ("directory", None, None)
            else:
                data = path.read_bytes()
                entries[key] = ("file", len(data), hashlib.sha256(data).hexdigest())
    return entries


def kernel_additions(tree_entries):
    base = b"./many names" if b"./many names" in tree_entries else b"."
    note = b"written by the kernel\n"
    return {
        base + b"/Kernel Made Folder": ("directory", None, None),
        base + b"/Kernel Made Folder/kernel note.txt": ("file", len(note), hashlib.sha256(note).hexdigest()),
    }


def compare(expected, seen, what):
    """Failures of one manifest comparison, a few of each kind."""
    failures = []
    missing = sorted(set(expected) - set(seen))
    extra = sorted(set(seen) - set(expected))
    if missing or extra:
        show = lambda keys: ", ".join(k.decode(errors="backslashreplace") for k in keys[:4])
        failures.append(f"names: {what}: {len(missing)} missing ({show(missing)}), "
                        f"{len(extra)} unexpected ({show(extra)})")
    differ = [k for k in sorted(set(expected) & set(seen)) if expected[k] != seen[k]]
    if differ:
        k = differ[0]
        failures.append(f"bytes: {what}: {len(differ)} entries differ, first "
                        f"{k.decode(errors='backslashreplace')}: expected {expected[k]}, kernel {seen[k]}")
    return failures


# ---------------------------------------------------------------- guest report

@dataclass
class DriveReport:
    device: str = ""
    mounts: dict = field(default_factory=dict)
    statfs: dict = field(default_factory=dict)      # tag -> (cluster bytes, total, free)
    entries: dict = field(default_factory=dict)     # tag -> {path: [kind, size, sha]}
    attributes: dict = field(default_factory=dict)  # tag -> {path: vfat's attribute byte}
    modes: dict = field(default_factory=dict)       # tag -> {path: permission bits} (exfat)
    kernel: list = field(default_factory=list)
    stderr: list = field(default_factory=list)
    filler: int = None
    start: int = None                               # a partition's start, in 512-byte units
    reserve: tuple = None                           # (dd's exit status, bytes of the file it wrote)
    ended: bool = False


def parse_log(raw):
    drives, current, done = {}, None, False
    for line in raw.split(b"\n"):
        line = line.rstrip(b"\r")
        if not line.startswith(b"@@"):
            continue
        word, _, rest = line[2:].partition(b" ")
        word = word.decode(errors="replace")
        if word == "DONE":
            done = True
        elif word == "BEGIN":
            serial, _, device = rest.decode().partition(" ")
            current = drives.setdefault(serial, DriveReport(device=device))
        elif current is None:
            continue
        elif word == "END":
            current.ended = True
            current = None
        elif word == "MOUNT":
            mode, _, verdict = rest.decode().partition(" ")
            current.mounts[mode] = verdict
        elif word == "STATFS":
            tag, *numbers = rest.decode().split()
            current.statfs[tag] = tuple(int(n) for n in numbers)
        elif word == "ENTRY":
            tag, _, entry = rest.partition(b" ")
            kind, size, path = entry.split(b"|", 2)
            kind = "directory" if kind == b"directory" else "file"
            current.entries.setdefault(tag.decode(), {})[path] = \
                [kind, None if kind == "directory" else int(size), None]
        elif word == "SHA":
            tag, _, entry = rest.partition(b" ")
            digest, _, path = entry.partition(b"  ")
            current.entries.setdefault(tag.decode(), {}).setdefault(path, ["file", None, None])[2] = digest.decode()
        elif word in ("ATTR", "MODE"):
            tag, value, path = rest.split(b" ", 2)
            into = current.attributes if word == "ATTR" else current.modes
            into.setdefault(tag.decode(), {})[path] = int(value, 16 if word == "ATTR" else 8)
        elif word == "KMSG":
            current.kernel.append(rest.decode(errors="replace"))
        elif word == "STDERR":
            current.stderr.append(rest.decode(errors="replace"))
        elif word == "FILLER":
            current.filler = int(rest)
        elif word == "START":
            current.start = int(rest)
        elif word == "RESERVE":
            status, _, size = rest.decode().partition(" ")
            current.reserve = (int(status), int(size) if size.strip().isdigit() else -1)
    return drives, done


def as_manifest(entries):
    return {k: tuple(v) for k, v in entries.items()}


def report_device_is_partition(report, number):
    return report is not None and re.fullmatch(rf"vd[a-z]+{number}", report.device or "") is not None


def used_clusters(statfs):
    _, total, free = statfs
    return total - free, total


ATTRIBUTE_BITS = {"r": 0x01, "h": 0x02, "s": 0x04, "a": 0x20}
DIRECTORY_BIT = 0x10


def expected_attributes(image, tree_entries):
    """{path: attribute byte} of every entry of the tree, as the image was asked
    to hold them."""
    wanted = {os.fsencode(path): letters for path, letters in image.attributes.items()}
    out = {}
    for path, (kind, _, _) in tree_entries.items():
        folder = kind == "directory"
        letters = wanted.pop(path, "" if folder else "a")
        out[path] = sum(ATTRIBUTE_BITS[c] for c in letters) | (DIRECTORY_BIT if folder else 0)
    if wanted:
        raise RuntimeError(f"{image.name}: attributes for paths the tree lacks: {sorted(wanted)}")
    return out


def attribute_failures(image, report, tree_entries):
    """The entries whose attributes the kernel shows otherwise than asked: the
    whole byte on vfat; on exfat, whether a file is read-only."""
    expected = expected_attributes(image, tree_entries)
    exfat = volume_is_exfat(image)
    seen = report.modes.get("ro", {}) if exfat else report.attributes.get("ro", {})
    if expected and not seen:
        return ["guest: no attributes reported"]
    if exfat:
        # The exfat driver takes the write bits away from a read-only file
        # but never from a folder, whatever its attribute.
        read_only = lambda path, byte: bool(byte & ATTRIBUTE_BITS["r"]) and not byte & DIRECTORY_BIT
        expected = {path: read_only(path, byte) for path, byte in expected.items()}
        seen = {path: not mode & 0o222 for path, mode in seen.items()}
        show = lambda value: "read-only" if value else "writable"
    else:
        show = lambda value: f"{value:02x}"
    differ = [path for path in sorted(set(expected) & set(seen)) if expected[path] != seen[path]]
    if not differ:
        return []
    path = differ[0]
    return [f"attributes: {len(differ)} entries differ, first {path.decode(errors='backslashreplace')}: "
            f"expected {show(expected[path])}, kernel {show(seen[path])}"]


def check_image(image, report, expected):
    fail = image.failures.append
    if image.fsck_before is None:
        return
    clean, fsck_used, fsck_total, fsck_report = image.fsck_before
    if image.partitioned and not report_device_is_partition(report, image.partition or 1):
        fail(f"mount: the kernel found no partition {image.partition or 1} on the disk image")
    if image.clusters and data_clusters(image.drive) != image.clusters:
        fail(f"build: {data_clusters(image.drive)} clusters instead of {image.clusters}; "
             "the size no longer gives the volume this image is for")
    if not clean and not image.damage:
        fail(f"fsck: fsck -n finds faults before the kernel ran: {fsck_report}")
    if image.label and exfat_label(image.drive) != image.label:
        fail(f"label: exfatlabel reads {exfat_label(image.drive)!r}, not {image.label!r}")
    if report is None or not report.ended:
        fail("guest: no complete report for this drive")
        return
    for line in report.kernel:
        if KERNEL_CONCERN.search(line):
            fail("kernel: " + re.sub(r"^\[[ 0-9.]*\] ", "", line))
    for line in report.stderr:
        fail(f"guest: {line}")
    image.failures.extend(hidden_sectors_failures(image, report))
    if report.mounts.get("ro") != "ok":
        fail(f"mount: the kernel refuses to mount it ({MOUNT_OPTIONS_NOTE})")
        return
    image.failures.extend(compare(expected, as_manifest(report.entries.get("ro", {})), "read-only mount"))
    image.failures.extend(attribute_failures(image, report, expected))
    if "ro" not in report.statfs:
        fail("guest: no cluster counts")
    elif used_clusters(report.statfs["ro"]) != (fsck_used, fsck_total):
        fail(f"clusters: kernel uses/has {used_clusters(report.statfs['ro'])}, "
             f"fsck {(fsck_used, fsck_total)}")
    if not image.writable:
        return
    if report.mounts.get("rw") != "ok":
        fail("mount: the kernel refuses to mount it read-write")
        return
    if image.reserve_mib:
        wanted = image.reserve_mib << 20
        if report.reserve is None:
            fail("guest: the write of the reserved room did not report")
        elif report.reserve != (0, wanted):
            fail(f"reserve: dd of {image.reserve_mib} MiB exits with {report.reserve[0]} and leaves "
                 f"{report.reserve[1]} bytes of {wanted}")
    start, end = report.statfs.get("fill-start"), report.statfs.get("fill-end")
    if start is None or end is None or report.filler is None:
        fail("guest: the fill did not report")
    else:
        if end[2] != 0:
            fail(f"fill: {end[2]} clusters still free after filling the volume")
        if report.filler != start[2] * start[0]:
            fail(f"fill: the filler holds {report.filler} bytes, the volume had "
                 f"{start[2]} free clusters of {start[0]} bytes")
    if report.mounts.get("reread") == "fail":
        fail("mount: the kernel refuses to mount it again after writing")
        return
    after = {**expected, **kernel_additions(expected)}
    image.failures.extend(compare(after, as_manifest(report.entries.get("reread", {})), "after the kernel's writes"))
    clean, fsck_used, fsck_total, fsck_report = fsck(volume_file(image))
    if not clean:
        fail(f"fsck: fsck -n finds faults after the kernel's writes: {fsck_report}")
    if "reread" in report.statfs and used_clusters(report.statfs["reread"]) != (fsck_used, fsck_total):
        fail(f"clusters: after writing, kernel uses/has {used_clusters(report.statfs['reread'])}, "
             f"fsck {(fsck_used, fsck_total)}")


# ---------------------------------------------------------------- the stage

def build_images(fatimage, work):
    trees = {}
    for name, make in TREES.items():
        trees[name] = work / "trees" / name
        make(trees[name])
    images_dir, drives_dir = work / "images", work / "drives"
    images_dir.mkdir()
    drives_dir.mkdir()
    built = {}
    # Images of the same options are one disk (a disk of several partitions,
    # checked once per partition): built once.
    disks = {}
    for image in IMAGES + KNOWN_DEFECTS:
        # A disk of --partition options names each partition's tree as {tree}.
        args = [re.sub(r"\{(\w+)\}", lambda m: str(trees[m.group(1)]), a) for a in image.args]
        source = [] if "--partition" in args else ["--fat-dir", str(trees[image.tree])]
        key = tuple(source + args)
        if key in disks:
            image.path = disks[key]
        else:
            image.path = images_dir / f"{image.name}.img"
            result = subprocess.run([str(fatimage), "--silent", "1", *source, *args, "--output", str(image.path)],
                                    capture_output=True, text=True, errors="replace")
            if result.returncode != 0:
                image.failures.append(f"build: fatimage exits with {result.returncode}: "
                                      f"{(result.stdout + result.stderr).strip()}")
                continue
            disks[key] = image.path
        image.drive = drives_dir / f"{image.name}.img"
        if image.placed_at:
            place_behind_mbr(image.path, image.drive, image.placed_at)
        else:
            shutil.copyfile(image.path, image.drive)
            os.truncate(image.drive, max(volume_bytes(image.path), image.path.stat().st_size))
        built[image.name] = image
    for control in CONTROLS:
        source = built.get(control.source)
        if source is None:
            control.failures.append(f"build: {control.source} was not built")
            continue
        data = bytearray(source.drive.read_bytes())
        try:
            damage(data, control.damage, partition_offset(source))
        except RuntimeError as e:
            control.failures.append(f"build: {e}")
            continue
        control.drive = drives_dir / f"{control.name}.img"
        control.drive.write_bytes(data)
    return trees


DRIVES_PER_BOOT = 24


def boot(kernel, initrd, drives, log_path):
    command = ["qemu-system-x86_64", "-accel", "tcg", "-m", "512", "-smp", "1",
               "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
               "-serial", f"file:{log_path}", "-kernel", str(kernel), "-initrd", str(initrd),
               "-append", f"console=ttyS0 loglevel=1 panic=-1 fatimage.drives={len(drives)}"]
    for index, image in enumerate(drives):
        command += ["-drive", f"file={image.drive},format=raw,if=none,id=d{index},cache=unsafe",
                    "-device", f"virtio-blk-pci,drive=d{index},serial={image.serial}"
                    + (f",logical_block_size={image.block_size},physical_block_size={image.block_size}"
                       if image.block_size != 512 else "")]
    try:
        subprocess.run(command, check=True, timeout=QEMU_TIMEOUT_SECONDS,
                       stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        log(f"qemu: no power-off within {QEMU_TIMEOUT_SECONDS} s; stopped")
    except subprocess.CalledProcessError as error:
        log(f"qemu: exits with {error.returncode}")


def outcome(image):
    """("PASS" | "FAIL" | "KNOWN", lines to show) for one checked image."""
    failures = list(dict.fromkeys(image.failures))
    if image.damage:
        caught = [f for f in failures if f.startswith(image.expect + ":")]
        if caught:
            return "PASS", [f"caught: {caught[0]}"]
        return "FAIL", [f"damage ({image.damage}) not caught as {image.expect}"] + failures
    if image.known_defect:
        if failures and not all(f.startswith("build:") for f in failures):
            return "KNOWN", [image.known_defect] + failures
        return "FAIL", [f"the known defect no longer shows ({image.known_defect}); "
                        "move this image out of KNOWN_DEFECTS"] + failures
    return ("FAIL", failures) if failures else ("PASS", [])


def stage_arguments(doc):
    """The command line every stage takes: the program, its work folder (made
    anew) and the cache of unpacked packages (kept between runs)."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--fatimage", type=Path, required=True)
    parser.add_argument("--work", type=Path, required=True)
    parser.add_argument("--cache", type=Path, required=True)
    return parser.parse_args()


def close_work(work, failed, what):
    """After a pass the stage's work folder goes (its images take room); after
    a failure it stays, and the last lines say where."""
    if failed:
        log(f"the {what} are kept in {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)


def main():
    args = stage_arguments(__doc__)

    started = time.monotonic()
    kernel, initrd = prepare_guest(args.cache.resolve())
    set_up = time.monotonic()

    work = args.work.resolve()
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    trees = build_images(args.fatimage.resolve(), work)
    everything = IMAGES + KNOWN_DEFECTS + CONTROLS
    drives = []
    for image in everything:
        if image.drive is None:
            continue
        try:
            exfat = "x" if volume_is_exfat(image) else ""
            image.fsck_before = fsck(volume_file(image))
        except RuntimeError as e:
            # A table sfdisk cannot read fails this image, not the stage.
            image.failures.append(f"build: {e}")
            continue
        reserve = f"m{image.reserve_mib}" if image.reserve_mib else ""
        partition = f"p{image.partition}" if image.partition else ""
        image.serial = f"{len(drives):02d}{reserve}{partition}{'w' if image.writable else 'r'}{exfat}"
        drives.append(image)
    built = time.monotonic()

    # A machine has PCI slots for about 30 drives: more go to further boots.
    reports = {}
    for first in range(0, len(drives), DRIVES_PER_BOOT):
        log_path = work / f"serial-{first // DRIVES_PER_BOOT + 1}.log"
        boot(kernel, initrd, drives[first:first + DRIVES_PER_BOOT], log_path)
        batch, done = parse_log(log_path.read_bytes() if log_path.exists() else b"")
        reports.update(batch)
        if not done:
            log(f"guest: did not finish; see {log_path}")
    booted = time.monotonic()

    manifests = {name: tree_manifest(path) for name, path in trees.items()}
    passed = failed = known = 0
    for image in everything:
        check_image(image, reports.get(image.serial), manifests[image.tree])
        verdict, details = outcome(image)
        passed += verdict == "PASS"
        failed += verdict == "FAIL"
        known += verdict == "KNOWN"
        log(f"{verdict} {image.name}")
        for line in details[:6]:
            log(f"    {line[:300]}")
    log(f"kernel stage: set-up {set_up - started:.0f} s, images {built - set_up:.0f} s, "
        f"boot {booted - built:.0f} s")
    close_work(work, failed, "images and serial logs")
    log(f"{passed} passed, {failed} failed" + (f", {known} known defects" if known else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
