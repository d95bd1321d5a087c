#!/usr/bin/env python3
"""Reads fatimage's images with the readers that boards, PCs and tools use.

A table of images (FAT12/16/32 at automatic and given sizes, long names,
sector sizes of 1024 to 4096 bytes, exFAT, MBR and GPT disks, attributes) is checked
against its source tree by every reader that handles its kind:

  grub-fstest   ls of every folder, crc and cp of every file
  Sleuth Kit    fls -r of the whole volume, icat of every file; on images
                built with attributes (rules, a manifest's flags), istat's
                attributes of every entry
  7-Zip         7z t and 7z x of the volume, padded to its full size
  U-Boot        Debian's u-boot-qemu (qemu_arm64) under qemu-system-aarch64,
                driven over its serial console: fatinfo, fatls of every
                folder, fatload and crc32 of every file; virtio for 512-byte
                sectors, NVMe for larger ones
  syslinux      installed on a bare FAT volume, on MBR disks (FAT12, 16 and
                32) behind syslinux's mbr.bin and on a 1.44 MB floppy, booted under
                SeaBIOS; each boot must print this run's token from a file
                deep in the tree. Disks given as --partition options get their
                boot code from --mbr-boot-code (mbr.bin, or gptmbr.bin on
                GPT) and their boot partition from legacy-boot; syslinux goes
                into that partition at the start sfdisk reads from the table

What a reader cannot do is skipped by rule, with the reason printed: 7-Zip
and this U-Boot have no exFAT; U-Boot prints long names byte by byte, so it
is given every file by its 8.3 name and its listings are compared by counts
and sizes; GRUB shows a name that has only an 8.3 entry in lower case.
Negative controls: a volume with one byte of a file's data changed, which
every reader must misread; a FAT16 volume whose type text is the old
"FAT     ", which U-Boot must refuse; a floppy with a hard disk's geometry,
an MBR disk whose partition is not active and --partition disks built
without legacy-boot, which must not boot. So a reader
that silently reads nothing, or a check that compares nothing, cannot pass.

U-Boot comes from a Debian package unpacked into the cache folder (apt-get
download, dpkg-deb -x), never installed; qemu runs under TCG. Checks run side
by side, one per two cores the process may use.

Usage: readers_stage.py --fatimage build/fatimage --work build/readers-stage
                        --cache build/readers-cache
Prints one line per image and reader (PASS, FAIL, SKIP with the reason) and
"N passed, M failed"; exits with 1 when any check fails. The images are
removed when every check passed, and kept (the last lines say where)
otherwise.
"""

import concurrent.futures
import json
import os
import random
import re
import secrets
import select
import shutil
import subprocess
import sys
import tempfile
import time
import traceback
import zlib
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "kernel"))
from kernel_stage import close_work, log, run, stage_arguments  # noqa: E402

EPOCH = "1700000000"
UBOOT_PACKAGE = "u-boot-qemu"
UBOOT_BINARY = "usr/lib/u-boot/qemu_arm64/u-boot.bin"
SYSLINUX_MODULES = Path("/usr/lib/syslinux/modules/bios")
SYSLINUX_MBR = Path("/usr/lib/syslinux/mbr/mbr.bin")
SYSLINUX_GPTMBR = Path("/usr/lib/syslinux/mbr/gptmbr.bin")
# U-Boot reaches its prompt in well under a second under TCG and answers each
# command in milliseconds; these only bound a hang.
UBOOT_PROMPT_SECONDS = 60
UBOOT_COMMAND_SECONDS = 30
# syslinux prints its token a few seconds into the boot under TCG; a boot
# that failed prints nothing more, so the wait only bounds that case.
SYSLINUX_BOOT_SECONDS = 15
READER_SECONDS = 120


def u16(data, offset):
    return int.from_bytes(data[offset:offset + 2], "little")


def u32(data, offset):
    return int.from_bytes(data[offset:offset + 4], "little")


# ---------------------------------------------------------------- set-up

def prepare_uboot(cache):
    """U-Boot for qemu's arm64 virt board, from the cache once unpacked."""
    binary, stamp = cache / "u-boot.bin", cache / "stamp"
    if binary.exists() and stamp.exists() and stamp.read_text() == UBOOT_PACKAGE:
        return binary, ""
    cache.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=cache) as tmp:
        tmp = Path(tmp)
        # As root, apt would otherwise drop to its sandbox user, which cannot
        # write into this folder.
        sandbox = ["-o", "APT::Sandbox::User=root"] if os.geteuid() == 0 else []
        run(["apt-get", "download", "-qq", *sandbox, UBOOT_PACKAGE], cwd=tmp, stdout=subprocess.DEVNULL)
        debs = list(tmp.glob("*.deb"))
        run(["dpkg-deb", "-x", str(debs[0]), str(tmp / "root")])
        shutil.copyfile(tmp / "root" / UBOOT_BINARY, binary)
        unpacked = debs[0].name
    stamp.write_text(UBOOT_PACKAGE)
    return binary, unpacked


# ---------------------------------------------------------------- source trees

def pattern(size, seed):
    return random.Random(seed).randbytes(size)


def short_tree():
    """Names that are 8.3 names already, for images without long names."""
    files = {"README.TXT": b"read me\n", "EMPTY.BIN": b"", "ONE.BIN": b"1",
             "S511.BIN": pattern(511, 1), "S512.BIN": pattern(512, 2), "S513.BIN": pattern(513, 3),
             "BIG.BIN": pattern(700 * 1024 + 77, 4), "DEEP/ER/STILL/BOTTOM.TXT": pattern(5000, 5),
             "DEEP/SIDE.BIN": pattern(4097, 6)}
    for i in range(40):
        files[f"MANY/F{i:02d}.TXT"] = pattern(100 + 37 * i, 10 + i)
    return files, ["EMPTYDIR"]


def long_tree():
    """Long, mixed-case and Chinese names, numbered 8.3 tails, an empty file and folder."""
    files = {"Read Me.txt": b"read me\n", "lower.txt": b"lower\n", "UPPER.TXT": b"upper\n",
             "Mixed Case Name.Data": pattern(1500, 1), "中文名.txt": "中文\n".encode(),
             "zero.bin": b"", "odd.bin": pattern(1000, 2), "big.bin": pattern(700 * 1024 + 77, 3),
             "deep/er/still/bottom of the tree.txt": pattern(5000, 4), "deep/side.bin": pattern(600, 5)}
    for i in range(40):
        files[f"many/Long file name number {i} of the set.txt"] = pattern(100 + 37 * i, 10 + i)
    return files, ["empty folder"]


def system_tree():
    """A DOS system's files, for a manifest that gives them their flags."""
    return {"IO.SYS": b"io\n", "MSDOS.SYS": b"msdos\n", "DOS/COMMAND.COM": pattern(3000, 1)}, []


def write_tree(root, files, folders):
    for rel in folders:
        (root / rel).mkdir(parents=True, exist_ok=True)
    for rel, data in files.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_bytes(data)


@dataclass
class Tree:
    root: Path
    files: dict  # relative path -> bytes
    folders: list = field(default_factory=list)  # every folder, relative, root excluded

    @staticmethod
    def made(root, files, folders):
        write_tree(root, files, folders)
        every = set(folders)
        for rel in files:
            parts = rel.split("/")[:-1]
            every.update("/".join(parts[:i]) for i in range(1, len(parts) + 1))
        return Tree(root, files, sorted(every))

    def children(self, folder):
        """(name, is folder) of what a folder ("" for the root) holds."""
        prefix = folder + "/" if folder else ""
        out = set()
        for rel in list(self.files) + self.folders:
            if rel.startswith(prefix) and "/" not in rel[len(prefix):] and rel != folder:
                out.add((rel[len(prefix):], rel in self.folders))
        return out


# ---------------------------------------------------------------- our own look at the image

@dataclass
class Entry:
    path: str       # as readers that read long names show it
    short: str      # the 8.3 path
    folder: bool
    size: int
    long_name: bool  # the entry has long-name entries
    cluster: int


def fat_walk(data, base):
    """Every entry of a FAT12/16/32 volume at byte offset base: what U-Boot is
    addressed by (the 8.3 path) and where a file's data starts."""
    b = data[base:base + 512]
    ss, spc, reserved, fats = u16(b, 11), b[13], u16(b, 14), b[16]
    root_entries = u16(b, 17)
    total = u16(b, 19) or u32(b, 32)
    fat_size = u16(b, 22) or u32(b, 36)
    root_sectors = (root_entries * 32 + ss - 1) // ss
    first_data = reserved + fats * fat_size + root_sectors
    count = (total - first_data) // spc
    width = 12 if count < 4085 else 16 if count < 65525 else 32
    fat = data[base + reserved * ss:base + (reserved + fat_size) * ss]

    def next_cluster(c):
        if width == 12:
            v = u16(fat, c + c // 2)
            return v >> 4 if c & 1 else v & 0xFFF
        return u16(fat, 2 * c) if width == 16 else u32(fat, 4 * c) & 0x0FFFFFFF

    def chain_bytes(c):
        out, end = bytearray(), {12: 0xFF8, 16: 0xFFF8, 32: 0x0FFFFFF8}[width]
        while 2 <= c < end and len(out) < len(data):
            at = base + (first_data + (c - 2) * spc) * ss
            out += data[at:at + spc * ss]
            c = next_cluster(c)
        return bytes(out)

    entries = []

    def walk(raw, path, short):
        parts = {}
        for at in range(0, len(raw) - 31, 32):
            e = raw[at:at + 32]
            if e[0] == 0:
                break
            if e[0] == 0xE5:
                parts = {}
                continue
            if e[11] == 0x0F:
                parts[e[0] & 0x1F] = e[1:11] + e[14:26] + e[28:32]
                continue
            if e[11] & 0x08:
                parts = {}
                continue
            base_name, ext = e[0:8].rstrip(b" "), e[8:11].rstrip(b" ")
            if base_name[:1] == b"\x05":
                base_name = b"\xE5" + base_name[1:]
            if base_name in (b".", b".."):
                parts = {}
                continue
            s = base_name.decode("gbk", "replace") + ("." + ext.decode("gbk", "replace") if ext else "")
            if parts:
                units = b"".join(parts[k] for k in sorted(parts))
                name = units.decode("utf-16-le", "replace").split("\0")[0]
            else:
                name = (base_name.lower() if e[12] & 0x08 else base_name).decode("gbk", "replace")
                if ext:
                    name += "." + (ext.lower() if e[12] & 0x10 else ext).decode("gbk", "replace")
            cluster = u16(e, 26) | (u16(e, 20) << 16 if width == 32 else 0)
            entry = Entry(path + name, short + s, bool(e[11] & 0x10), u32(e, 28), bool(parts), cluster)
            entries.append(entry)
            if entry.folder:
                walk(chain_bytes(cluster), entry.path + "/", entry.short + "/")
            parts = {}

    if width == 32:
        root = chain_bytes(u32(b, 44))
    else:
        at = base + (reserved + fats * fat_size) * ss
        root = data[at:at + root_sectors * ss]
    walk(root, "", "")
    return width, entries, lambda c: base + (first_data + (c - 2) * spc) * ss


# ---------------------------------------------------------------- images

@dataclass
class Image:
    name: str
    tree: str           # "short" or "long"
    args: list
    sector_size: int = 512
    table: str = "none"  # none, mbr, gpt
    exfat: bool = False
    path: Path = None
    must_read: bool = True
    only: tuple = ()    # readers a control is meant for (empty: every one)
    note: str = ""
    # Built from this mtree manifest (its files found in the tree) rather
    # than from the tree's folder.
    manifest: str = ""
    # When set, the Sleuth Kit checks every entry's attributes: the letters
    # (r h s a) of those that differ from a file's "a" and a folder's none.
    attributes: dict = None

    @property
    def first_sector(self):
        return 0 if self.table == "none" else 1048576 // self.sector_size


IMAGES = [
    Image("fat12-auto", "short", []),
    Image("fat12-lfn", "long", ["--lfn", "--type", "FAT12"]),
    Image("fat16-lfn", "long", ["--lfn", "--type", "FAT16"]),
    Image("fat16-64m", "long", ["--lfn", "--type", "FAT16", "--size", "64M", "--sectors-per-cluster", "4",
                                "--volume-name", "SIXTYFOUR"]),
    Image("fat16-short", "short", ["--type", "FAT16", "--sectors-per-cluster", "2"]),
    Image("fat32-lfn", "long", ["--lfn", "--type", "FAT32"]),
    Image("fat32-300m-4k-clusters", "long", ["--lfn", "--type", "FAT32", "--size", "300M",
                                             "--sectors-per-cluster", "8"]),
    Image("fat12-1024", "long", ["--lfn", "--type", "FAT12", "--sector-size", "1024"], 1024),
    Image("fat16-2048", "long", ["--lfn", "--type", "FAT16", "--sector-size", "2048"], 2048),
    Image("fat32-4096", "long", ["--lfn", "--type", "FAT32", "--sector-size", "4096"], 4096),
    Image("exfat", "long", ["--type", "exFAT"], exfat=True),
    Image("exfat-1-sector-clusters", "long", ["--type", "exFAT", "--sectors-per-cluster", "1"], exfat=True),
    Image("exfat-4096", "long", ["--type", "exFAT", "--sector-size", "4096"], 4096, exfat=True),
    Image("mbr-fat12", "long", ["--lfn", "--type", "FAT12", "--partition-table", "mbr"], table="mbr"),
    Image("mbr-fat16", "long", ["--lfn", "--type", "FAT16", "--partition-table", "mbr"], table="mbr"),
    Image("mbr-fat32", "long", ["--lfn", "--type", "FAT32", "--partition-table", "mbr"], table="mbr"),
    Image("mbr-fat16-4096", "long", ["--lfn", "--type", "FAT16", "--partition-table", "mbr",
                                     "--sector-size", "4096"], 4096, table="mbr"),
    Image("gpt-fat32-esp", "long", ["--lfn", "--type", "FAT32", "--partition-table", "gpt", "--esp"],
          table="gpt"),
    Image("gpt-fat12", "long", ["--lfn", "--type", "FAT12", "--partition-table", "gpt"], table="gpt"),
    Image("gpt-exfat", "long", ["--type", "exFAT", "--partition-table", "gpt"], table="gpt", exfat=True),
    # Attributes from rules (a path, a folder, everything below one, a name
    # in any folder in another case) and from a manifest's flags.
    Image("fat12-attributes", "short", ["--type", "FAT12", "--attributes", "/README.TXT=rhs-a",
                                        "--attributes", "/DEEP=h", "--attributes", "/DEEP/**=r",
                                        "--attributes", "s51?.bin=s", "--attributes", "/EMPTYDIR=hs"],
          attributes={"README.TXT": "rhs", "DEEP": "h", "DEEP/ER": "r", "DEEP/ER/STILL": "r",
                      "DEEP/ER/STILL/BOTTOM.TXT": "ar", "DEEP/SIDE.BIN": "ar", "S511.BIN": "as",
                      "S512.BIN": "as", "S513.BIN": "as", "EMPTYDIR": "hs"}),
    Image("fat16-manifest-flags", "system", ["--type", "FAT16"],
          manifest="#mtree\n./IO.SYS type=file flags=uhidden,usystem,urdonly\n"
                   "./MSDOS.SYS type=file flags=hidden,system\n./DOS type=dir flags=usystem\n"
                   "./DOS/COMMAND.COM type=file\n",
          attributes={"IO.SYS": "arhs", "MSDOS.SYS": "ahs", "DOS": "s"}),
]

CONTROLS = [
    # One byte of big.bin changed in its first cluster: every reader must
    # show other data than the tree's.
    Image("control-changed-data", "long", ["--lfn", "--type", "FAT16"], must_read=False,
          note="one byte of big.bin changed"),
    # The type text as fatimage wrote it before: U-Boot takes the FAT width
    # from it and must find no FAT file system.
    Image("control-fat16-type-text", "long", ["--lfn", "--type", "FAT16"], must_read=False,
          only=("u-boot",), note='type text "FAT     "'),
]


def build(fatimage, image, trees, folder):
    image.path = folder / f"{image.name}.img"
    source = ["--fat-dir", str(trees[image.tree].root)]
    if image.manifest:
        manifest = folder / f"{image.name}.mtree"
        manifest.write_text(image.manifest)
        source = ["--manifest", str(manifest), "--source-dir", str(trees[image.tree].root)]
    command = [str(fatimage), "--silent", "1", *source, *image.args, "--output", str(image.path)]
    result = subprocess.run(command, capture_output=True, text=True, errors="replace",
                            env=dict(os.environ, SOURCE_DATE_EPOCH=EPOCH))
    if result.returncode != 0:
        return f"fatimage exits with {result.returncode}: {(result.stdout + result.stderr).strip()[-300:]}"
    return ""


def damage(image):
    data = bytearray(image.path.read_bytes())
    base = image.first_sector * image.sector_size
    if image.name == "control-changed-data":
        _, entries, cluster_at = fat_walk(data, base)
        big = next(e for e in entries if e.path == "big.bin")
        data[cluster_at(big.cluster) + 100] ^= 0x40
    else:
        data[base + 54:base + 62] = b"FAT     "
    image.path.write_bytes(bytes(data))


def volume_sectors(image):
    """The volume's size in its own sectors, from its boot sector."""
    with open(image.path, "rb") as f:
        f.seek(image.first_sector * image.sector_size)
        b = f.read(512)
    if image.exfat:
        return int.from_bytes(b[72:80], "little")
    return u16(b, 19) or u32(b, 32)


# ---------------------------------------------------------------- readers

def compare_sets(expected, seen, what):
    missing, extra = sorted(expected - seen), sorted(seen - expected)
    if not missing and not extra:
        return []
    return [f"{what}: {len(missing)} missing {missing[:3]}, {len(extra)} unexpected {extra[:3]}"]


def tool(command, **kwargs):
    return subprocess.run(command, capture_output=True, timeout=READER_SECONDS,
                          env=dict(os.environ, LC_ALL="C.UTF-8"), **kwargs)


def entries_of(image):
    """Our own walk of the image, for the rules that depend on how a name is stored."""
    if image.exfat:
        return 0, []
    return fat_walk(image.path.read_bytes(), image.first_sector * image.sector_size)[:2]


def read_grub(image, tree, scratch):
    device = {"none": "(loop0)", "mbr": "(loop0,msdos1)", "gpt": "(loop0,gpt1)"}[image.table]
    only_short = {e.path for e in entries_of(image)[1] if not e.long_name}

    def shown(rel):
        # GRUB lower-cases a name that has only an 8.3 entry.
        name = rel.rsplit("/", 1)[-1]
        return name.lower() if rel in only_short else name

    problems = []
    for folder in [""] + tree.folders:
        out = tool(["grub-fstest", str(image.path), "--", "ls", "-l", f"{device}/{folder}"])
        seen = set()
        for line in out.stdout.decode(errors="replace").splitlines():
            m = re.match(r"^(DIR|\d+)\s+\d+ (.*)$", line)
            if m:
                name = m.group(2)
                seen.add((name.rstrip("/"), m.group(1) == "DIR"))
        expected = {(shown((folder + "/" if folder else "") + n), d) for n, d in tree.children(folder)}
        problems += compare_sets(expected, seen, f"ls /{folder}")
    copy = scratch / "grub.out"
    for rel, data in tree.files.items():
        path = f"{device}/{rel}"
        out = tool(["grub-fstest", str(image.path), "crc", path])
        if out.stdout.decode(errors="replace").strip() != f"{zlib.crc32(data):08x}":
            problems.append(f"crc {rel}: {out.stdout.decode(errors='replace').strip() or out.stderr[-200:]}")
        copy.unlink(missing_ok=True)
        tool(["grub-fstest", str(image.path), "cp", path, str(copy)])
        if not copy.exists() or copy.read_bytes() != data:
            problems.append(f"cp {rel}: {'not copied' if not copy.exists() else 'other bytes'}")
    return problems, f"{len(tree.folders) + 1} folders listed, {len(tree.files)} files crc and cp"


def read_sleuthkit(image, tree, scratch):
    where = ["-b", str(image.sector_size), "-o", str(image.first_sector)] if image.table != "none" else []
    out = tool(["fls", "-r", "-p", *where, str(image.path)])
    if out.returncode != 0:
        return [f"fls exits with {out.returncode}: {out.stderr.decode(errors='replace').strip()[-200:]}"], ""
    seen, inodes = set(), {}
    for line in out.stdout.decode(errors="replace").splitlines():
        m = re.match(r"^(\S)/(\S)\s+(\*\s+)?(\d+)(?:-\S+)?:\t(.*)$", line)
        if not m or m.group(3) or m.group(1) in "vV":
            continue
        path = m.group(5)
        # The file system's own records (exFAT's bitmap and up-case table,
        # the label entry) are not files of the tree.
        if path.startswith("$") or path.endswith("(Volume Label Entry)"):
            continue
        seen.add((path, m.group(1) == "d"))
        inodes[path] = m.group(4)
    expected = {(rel, False) for rel in tree.files} | {(rel, True) for rel in tree.folders}
    problems = compare_sets(expected, seen, "fls -r")
    for rel, data in tree.files.items():
        if rel in inodes:
            got = tool(["icat", *where, str(image.path), inodes[rel]]).stdout
            if got != data:
                problems.append(f"icat {rel}: {len(got)} bytes, other than the tree's {len(data)}")
    detail = f"{len(seen)} entries listed, {sum(rel in inodes for rel in tree.files)} files read"
    if image.attributes is not None:
        problems += sleuthkit_attributes(image, tree, where, inodes)
        detail += f", attributes of {len(inodes)} entries"
    return problems, detail


SLEUTHKIT_ATTRIBUTES = {"r": "Read Only", "h": "Hidden", "s": "System", "a": "Archive"}


def sleuthkit_attributes(image, tree, where, inodes):
    """istat's "File Attributes:" line of every entry against the attributes
    the image was built with."""
    unknown = set(image.attributes) - set(tree.files) - set(tree.folders)
    if unknown:
        raise RuntimeError(f"attributes for paths the tree lacks: {sorted(unknown)}")
    problems = []
    for rel, inode in sorted(inodes.items()):
        folder = rel in tree.folders
        letters = image.attributes.get(rel, "" if folder else "a")
        expected = {"Directory" if folder else "File"} | {SLEUTHKIT_ATTRIBUTES[c] for c in letters}
        out = tool(["istat", *where, str(image.path), inode]).stdout.decode(errors="replace")
        m = re.search(r"^File Attributes: (.*)$", out, re.M)
        seen = set(m.group(1).strip().split(", ")) if m else set()
        if seen != expected:
            problems.append(f"istat {rel}: {', '.join(sorted(seen)) or 'no attributes line'}, "
                            f"expected {', '.join(sorted(expected))}")
    return problems


def read_7zip(image, tree, scratch):
    # 7-Zip wants the whole volume; an image file ends at its last written
    # sector, so the copy is padded (sparsely) to the volume's size.
    volume = scratch / "volume.img"
    with open(image.path, "rb") as src, open(volume, "wb") as dst:
        src.seek(image.first_sector * image.sector_size)
        shutil.copyfileobj(src, dst)
    os.truncate(volume, volume_sectors(image) * image.sector_size)
    test = tool(["7z", "t", str(volume)])
    problems = [] if test.returncode == 0 and b"Everything is Ok" in test.stdout else \
        [f"7z t exits with {test.returncode}: {(test.stdout + test.stderr).decode(errors='replace').strip()[-200:]}"]
    out = scratch / "7z"
    tool(["7z", "x", "-y", f"-o{out}", str(volume)])
    seen, files = set(), 0
    if out.exists():
        for p in out.rglob("*"):
            rel = p.relative_to(out).as_posix()
            seen.add((rel, p.is_dir()))
            if p.is_file() and tree.files.get(rel) is not None:
                files += 1
                if p.read_bytes() != tree.files[rel]:
                    problems.append(f"7z x {rel}: other bytes")
    expected = {(rel, False) for rel in tree.files} | {(rel, True) for rel in tree.folders}
    problems += compare_sets(expected, seen, "7z x")
    volume.unlink()
    return problems, f"tested, {files} files extracted"


class Console:
    """U-Boot's serial console on qemu's standard input and output."""

    def __init__(self, command, transcript):
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        self.pending = b""
        self.transcript = transcript

    def until(self, wanted, seconds):
        end = time.monotonic() + seconds
        while wanted not in self.pending:
            left = end - time.monotonic()
            if self.process.poll() is not None:
                raise TimeoutError(f"qemu ended (status {self.process.returncode}) before {wanted!r}")
            if left <= 0:
                raise TimeoutError(f"no {wanted!r} within {seconds} s")
            ready, _, _ = select.select([self.process.stdout], [], [], min(left, 0.5))
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 65536)
                self.transcript.write(chunk)
                self.pending += chunk
        at = self.pending.index(wanted) + len(wanted)
        text, self.pending = self.pending[:at], self.pending[at:]
        return text.decode(errors="replace")

    def command(self, text):
        # The end mark comes from a variable, so that the console's echo of
        # the typed line does not already carry it.
        # 8.3 names are typed in their own code page, as they are stored.
        self.process.stdin.write(f"{text}; echo @@${{m}}@@\n".encode("gbk"))
        self.process.stdin.flush()
        return self.until(b"@@END@@", UBOOT_COMMAND_SECONDS)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


def read_uboot(image, tree, scratch, uboot):
    width, entries = entries_of(image)
    nvme = image.sector_size != 512
    command = ["qemu-system-aarch64", "-machine", "virt", "-cpu", "cortex-a57", "-accel", "tcg", "-m", "256",
               "-nodefaults", "-no-user-config", "-display", "none", "-monitor", "none", "-serial", "stdio",
               "-bios", str(uboot), "-drive", f"if=none,file={image.path},format=raw,id=disk,snapshot=on"]
    if nvme:
        # U-Boot's virtio-blk reads 512-byte blocks; its NVMe driver takes
        # the namespace's block size.
        ss = image.sector_size
        command += ["-device", f"nvme,drive=disk,serial=fatimage,logical_block_size={ss},physical_block_size={ss}"]
    else:
        command += ["-device", "virtio-blk-pci,drive=disk"]
    device = ("nvme 0" if nvme else "virtio 0") + (":1" if image.table != "none" else "")
    with open(scratch / "u-boot.log", "wb") as transcript:
        console = Console(command, transcript)
        try:
            console.until(b"Hit any key to stop autoboot", UBOOT_PROMPT_SECONDS)
            console.process.stdin.write(b"\n")
            console.process.stdin.flush()
            console.until(b"=> ", UBOOT_PROMPT_SECONDS)
            console.process.stdin.write(b"setenv m END\n")
            console.process.stdin.flush()
            console.until(b"=> ", UBOOT_COMMAND_SECONDS)
            console.command("nvme scan" if nvme else "virtio scan")
            return check_uboot(console, device, entries, tree, width)
        except TimeoutError as e:
            return [f"console: {e}; see {scratch / 'u-boot.log'}"], ""
        finally:
            console.close()


def check_uboot(console, device, entries, tree, width):
    problems = []
    info = console.command(f"fatinfo {device}")
    m = re.search(r"Filesystem: FAT(\d\d)", info)
    if not m:
        lines = [line for line in info.splitlines() if line.strip() and "@@" not in line]
        return [f"fatinfo: {lines[-1].strip() if lines else 'nothing'}"], ""
    if int(m.group(1)) != width:
        problems.append(f"fatinfo: FAT{m.group(1)} on a FAT{width} volume")
    by_path = {e.path: e for e in entries}
    # Listings: U-Boot prints long names byte by byte, so they are compared
    # by the number of files and folders and the files' sizes.
    for folder in [""] + tree.folders:
        short = "/" + by_path[folder].short if folder else "/"
        out = console.command(f"fatls {device} {short}")
        m_count = re.search(r"(\d+) file\(s\), (\d+) dir\(s\)", out)
        sizes = sorted(int(s) for s in re.findall(r"^[ \t]+(\d+)[ \t]+\S", out, re.M))
        children = tree.children(folder)
        files = sorted(len(tree.files[(folder + "/" if folder else "") + n]) for n, d in children if not d)
        # Every folder but the root lists "." and "..".
        folders = sum(1 for _, d in children if d) + (2 if folder else 0)
        if not m_count or (int(m_count.group(1)), int(m_count.group(2))) != (len(files), folders) or sizes != files:
            problems.append(f"fatls {short}: {m_count.group(0) if m_count else 'no listing'}, "
                            f"expected {len(files)} file(s), {folders} dir(s)" +
                            ("" if sizes == files else ", other sizes"))
    for rel, data in tree.files.items():
        if rel not in by_path:
            problems.append(f"{rel}: not in the image's directories")
            continue
        short = "/" + by_path[rel].short
        out = console.command(f"fatload {device} ${{loadaddr}} {short} && crc32 ${{loadaddr}} ${{filesize}}")
        read = re.search(r"(\d+) bytes read", out)
        crc = re.search(r"==> ([0-9a-f]{8})", out)
        if not read or int(read.group(1)) != len(data) or not crc or crc.group(1) != f"{zlib.crc32(data):08x}":
            problems.append(f"fatload {short}: " + (f"{read.group(1)} bytes, crc {crc.group(1) if crc else '?'}"
                                                     if read else "not read"))
    return problems, f"FAT{m.group(1)}, {len(tree.folders) + 1} folders listed, {len(tree.files)} files loaded"


def reader_rule(reader, image):
    """Why a reader is not asked to read an image, or "" when it is."""
    if image.only and reader not in image.only:
        return "the control is meant for " + ", ".join(image.only)
    if image.exfat and reader == "7-zip":
        return "7-Zip has no exFAT"
    if image.exfat and reader == "u-boot":
        return "U-Boot 2023.01 has no exFAT"
    if image.table == "mbr" and image.sector_size != 512 and reader in ("u-boot", "grub-fstest"):
        # U-Boot ("FAT sector size mismatch (fs=4096, dev=512)") gives an MBR
        # partition 512-byte blocks whatever the device's; grub-fstest sees an
        # image file as a disk of 512-byte sectors and looks for the
        # partition's start in those.
        return f"its MBR code counts partition sectors of 512 bytes, not {image.sector_size}"
    return ""


READERS = ["grub-fstest", "sleuthkit", "7-zip", "u-boot"]


def read_with(reader, image, tree, scratch, uboot):
    scratch.mkdir(parents=True, exist_ok=True)
    try:
        if reader == "grub-fstest":
            return read_grub(image, tree, scratch)
        if reader == "sleuthkit":
            return read_sleuthkit(image, tree, scratch)
        if reader == "7-zip":
            return read_7zip(image, tree, scratch)
        return read_uboot(image, tree, scratch, uboot)
    except subprocess.TimeoutExpired as e:
        return [f"{e.cmd[0]} still runs after {READER_SECONDS} s"], ""
    except Exception as e:  # a fault of the check itself fails this check only
        return [f"the check failed: {traceback.format_exc().strip().splitlines()[-3:]}"], ""


# ---------------------------------------------------------------- syslinux under SeaBIOS

@dataclass
class BootDisk:
    name: str
    args: list          # "{boot}" stands for the boot folder, "{other}" for a second tree
    install: list       # syslinux's options
    drive: str          # qemu's -drive interface
    must_boot: bool = True
    mbr_code: bool = False
    damage: str = ""
    # The partition (from 1) syslinux goes into, at the start sfdisk reads
    # from the disk's table, and for a disk of --partition options.
    boot_partition: int = 0
    path: Path = None


BOOT_DISKS = [
    BootDisk("bare-fat32", ["--type", "FAT32", "--size", "40M", "--full-size"], [], "ide"),
    BootDisk("mbr-fat12", ["--type", "FAT12", "--size", "2M", "--partition-table", "mbr"],
             ["--offset", "1048576"], "ide", mbr_code=True),
    BootDisk("mbr-fat16", ["--type", "FAT16", "--size", "16M", "--partition-table", "mbr"],
             ["--offset", "1048576"], "ide", mbr_code=True),
    BootDisk("mbr-fat32", ["--type", "FAT32", "--size", "40M", "--partition-table", "mbr"],
             ["--offset", "1048576"], "ide", mbr_code=True),
    BootDisk("floppy-1440k", ["--size", "1440K", "--full-size"], [], "floppy"),
    # A floppy whose boot sector says 63 sectors a track and 255 heads, as
    # every volume's did before: the boot code reads the wrong sectors.
    BootDisk("control-floppy-disk-geometry", ["--size", "1440K", "--full-size"], [], "floppy",
             must_boot=False, damage="geometry"),
    # mbr.bin starts only an active partition.
    BootDisk("control-mbr-not-active", ["--type", "FAT16", "--size", "16M", "--partition-table", "mbr"],
             ["--offset", "1048576"], "ide", must_boot=False, mbr_code=True, damage="inactive"),
    # The boot code and the active mark written by fatimage itself.
    BootDisk("partition-mbr-fat32-legacy-boot",
             ["--partition", "type=0x0c,fat-dir={boot},fs=FAT32,size=40M,legacy-boot", "--partition-table", "mbr",
              "--mbr-boot-code", str(SYSLINUX_MBR)], [], "ide", boot_partition=1),
    # gptmbr.bin starts the partition whose entry has the legacy-BIOS-bootable
    # attribute: here the second, behind a data partition that must be passed
    # over (and whose entry must not carry the bit).
    BootDisk("partition-gpt-second-legacy-boot",
             ["--partition", "fat-dir={other},fs=FAT12,label=DATA",
              "--partition", "type=msdata,fat-dir={boot},fs=FAT16,size=16M,name=boot,legacy-boot",
              "--partition-table", "gpt", "--mbr-boot-code", str(SYSLINUX_GPTMBR)], [], "ide", boot_partition=2),
    # mbr.bin starts nothing on a disk whose partition lacks legacy-boot (a
    # tool that marked every partition active would boot it); gptmbr.bin
    # starts the first partition that carries the attribute, here the data
    # partition, which holds no syslinux (a tool that put the bit on another
    # entry than the one it was asked for would boot it).
    BootDisk("control-partition-mbr-no-legacy-boot",
             ["--partition", "type=0x0c,fat-dir={boot},fs=FAT32,size=40M", "--partition-table", "mbr",
              "--mbr-boot-code", str(SYSLINUX_MBR)], [], "ide", must_boot=False, boot_partition=1),
    BootDisk("control-partition-gpt-no-legacy-boot",
             ["--partition", "fat-dir={other},fs=FAT12,label=DATA,legacy-boot",
              "--partition", "type=msdata,fat-dir={boot},fs=FAT16,size=16M,name=boot",
              "--partition-table", "gpt", "--mbr-boot-code", str(SYSLINUX_GPTMBR)], [], "ide",
             must_boot=False, boot_partition=2),
]

TOKEN_FILE = "boot/deeper/and-deeper/still/the.boot.token.txt"


def boot_tree(root, token):
    """syslinux's configuration and the two modules that print a file (cat.c32)."""
    (root / TOKEN_FILE).parent.mkdir(parents=True)
    (root / TOKEN_FILE).write_text(f"@@TOKEN {token}\n")
    for module in ("cat.c32", "libcom32.c32"):
        shutil.copyfile(SYSLINUX_MODULES / module, root / module)
    (root / "syslinux.cfg").write_text(f"SERIAL 0 115200\nPROMPT 0\nDEFAULT show\nLABEL show\n"
                                       f"  COM32 cat.c32\n  APPEND /{TOKEN_FILE}\n")


def partition_start(path, number):
    """The byte offset of a partition of a disk image, as sfdisk reads its table."""
    out = subprocess.run(["sfdisk", "--json", str(path)], capture_output=True, text=True, errors="replace")
    if out.returncode != 0:
        raise RuntimeError(f"sfdisk --json exits with {out.returncode}: {out.stderr.strip()[-200:]}")
    table = json.loads(out.stdout)["partitiontable"]
    partitions = table.get("partitions", [])
    if len(partitions) < number:
        raise RuntimeError(f"sfdisk finds {len(partitions)} partitions, not {number}")
    return partitions[number - 1]["start"] * table.get("sectorsize", 512)


def make_boot_disk(fatimage, disk, folder, other, out):
    disk.path = out / f"syslinux-{disk.name}.img"
    args = [a.replace("{boot}", str(folder)).replace("{other}", str(other)) for a in disk.args]
    source = [] if disk.boot_partition else ["--fat-dir", str(folder)]
    result = subprocess.run([str(fatimage), "--silent", "1", "--lfn", *source, *args,
                             "--output", str(disk.path)], capture_output=True, text=True, errors="replace",
                            env=dict(os.environ, SOURCE_DATE_EPOCH=EPOCH))
    if result.returncode != 0:
        return f"fatimage exits with {result.returncode}: {(result.stdout + result.stderr).strip()[-300:]}"
    install = list(disk.install)
    if disk.boot_partition:
        try:
            install += ["--offset", str(partition_start(disk.path, disk.boot_partition))]
        except RuntimeError as e:
            return str(e)
    installed = subprocess.run(["syslinux", "--install", *install, str(disk.path)], capture_output=True,
                               text=True, errors="replace")
    if installed.returncode != 0:
        return f"syslinux --install exits with {installed.returncode}: {installed.stderr.strip()[-300:]}"
    data = bytearray(disk.path.read_bytes())
    if disk.mbr_code:
        data[0:440] = SYSLINUX_MBR.read_bytes()[:440]
    if disk.damage == "geometry":
        data[24:28] = (63).to_bytes(2, "little") + (255).to_bytes(2, "little")
    if disk.damage == "inactive":
        data[446] = 0
    disk.path.write_bytes(bytes(data))
    return ""


def boot_syslinux(disk, token, scratch):
    serial = scratch / f"{disk.name}.serial.log"
    serial.write_bytes(b"")
    command = ["qemu-system-x86_64", "-machine", "pc", "-accel", "tcg", "-m", "64", "-nodefaults",
               "-no-user-config", "-display", "none", "-no-reboot", "-serial", f"file:{serial}",
               "-drive", f"if={disk.drive},format=raw,file={disk.path},snapshot=on"]
    if disk.drive == "floppy":
        command += ["-boot", "a"]
    wanted = f"@@TOKEN {token}".encode()
    started = time.monotonic()
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        while time.monotonic() - started < SYSLINUX_BOOT_SECONDS and process.poll() is None:
            if wanted in serial.read_bytes():
                break
            time.sleep(0.25)
    finally:
        if process.poll() is None:
            process.kill()
        process.wait()
    return wanted in serial.read_bytes(), time.monotonic() - started, serial


# ---------------------------------------------------------------- the stage

def main():
    args = stage_arguments(__doc__)

    started = time.monotonic()
    uboot, unpacked = prepare_uboot(args.cache.resolve())
    if unpacked:
        log(f"readers stage: unpacked {unpacked}")
    work = args.work.resolve()
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    trees = {}
    for name, make in (("short", short_tree), ("long", long_tree), ("system", system_tree)):
        files, folders = make()
        trees[name] = Tree.made(work / "trees" / name, files, folders)
    images_dir = work / "images"
    images_dir.mkdir()

    failed = passed = skipped = 0
    checks = []
    for image in IMAGES + CONTROLS:
        error = build(args.fatimage, image, trees, images_dir)
        if error:
            log(f"FAIL {image.name}: {error}")
            failed += 1
            continue
        if not image.must_read:
            damage(image)
        for reader in READERS:
            why = reader_rule(reader, image)
            if why:
                if not image.only:
                    log(f"SKIP {image.name} x {reader}: {why}")
                    skipped += 1
                continue
            checks.append((image, reader))

    token = secrets.token_hex(8)
    boot_folder = work / "trees" / "boot"
    boot_tree(boot_folder, token)
    boots = []
    for disk in BOOT_DISKS:
        error = make_boot_disk(args.fatimage, disk, boot_folder, trees["short"].root, images_dir)
        if error:
            log(f"FAIL {disk.name} x syslinux: {error}")
            failed += 1
            continue
        boots.append(disk)
    built = time.monotonic()

    # Each check is one process at a time (a reader, or qemu's one emulated
    # processor): they run side by side where the machine has cores for them.
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 2)
    workers = max(1, cores // 2)

    def one(job):
        if isinstance(job, BootDisk):
            return boot_syslinux(job, token, work / "boot-logs")
        image, reader = job
        began = time.monotonic()
        problems, detail = read_with(reader, image, trees[image.tree],
                                     work / "scratch" / f"{image.name}-{reader}", uboot)
        return problems, detail, time.monotonic() - began

    (work / "boot-logs").mkdir()
    jobs = checks + boots
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        results = list(pool.map(one, jobs))

    per_reader = {}
    for job, result in zip(jobs, results):
        if isinstance(job, BootDisk):
            booted, seconds, serial = result
            label = f"{job.name} x syslinux"
            per_reader["syslinux"] = per_reader.get("syslinux", 0) + seconds
            if booted == job.must_boot:
                passed += 1
                log(f"PASS {label} ({'printed the token' if booted else 'did not boot, as it must not'}, "
                    f"{seconds:.0f} s)")
            else:
                failed += 1
                log(f"FAIL {label}: {'no token on the serial console' if job.must_boot else 'booted'}; "
                    f"see {serial}")
            continue
        image, reader = job
        problems, detail, seconds = result
        per_reader[reader] = per_reader.get(reader, 0) + seconds
        label = f"{image.name} x {reader}"
        if image.must_read and not problems:
            passed += 1
            log(f"PASS {label} ({detail})")
        elif not image.must_read and problems:
            passed += 1
            log(f"PASS {label} ({image.note}: caught: {problems[0]})")
        else:
            failed += 1
            log(f"FAIL {label}" + ("" if image.must_read else f" ({image.note}: read as if undamaged)"))
            for problem in problems[:5]:
                log(f"    {problem}")
    log(f"readers stage ({workers} side by side on {cores} cores): images {built - started:.0f} s, "
        f"reading {time.monotonic() - built:.0f} s ("
        + ", ".join(f"{r} {s:.0f} s" for r, s in sorted(per_reader.items())) +
        f"), total {time.monotonic() - started:.0f} s; {skipped} skipped by rule")
    close_work(work, failed, "images, trees and logs")
    log(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
