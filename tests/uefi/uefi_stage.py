#!/usr/bin/env python3
"""Boots disk images fatimage made under UEFI firmware (OVMF) in qemu.

The folder holds a boot loader (systemd-boot as EFI/BOOT/BOOTX64.EFI, with a
loader entry), the Debian cloud kernel and a tiny busybox initramfs whose init
prints the token the entry puts on the kernel command line to the serial
console and powers off. A disk passes only when its boot prints this run's
token. The disks: a GPT disk with an EFI system partition, an MBR disk with
an 0xEF partition, and when genimage is installed the same folder as a vfat
image in a GPT disk made by genimage from its documented configuration, side
by side. A negative control, the GPT disk with the CRC of its partition
entries damaged in both headers, must not boot, so that the stage is known to
fail when it should.

A disk of two --partition options holds an ESP, whose loader entry has no
initramfs, and a root partition (root-x86-64) whose bytes are an ext4 image
made in the stage with mkfs.ext4 -d, given its unique GUID with guid=. The
kernel must find that partition by root=PARTUUID= on an NVMe drive (its
driver and ext4 are built into the kernel) and run its init, which prints the
token that only the ext4 image holds. sfdisk must read the types and the GUID
from the table as given; a copy whose root entry carries another GUID (both
entry arrays, CRCs made right again) must leave the kernel waiting for its
root device.

The firmware, the boot loader, the kernel and busybox are Debian packages
unpacked into the cache folder (apt-get download, dpkg-deb -x); nothing is
installed into the host's boot.

Usage: uefi_stage.py --fatimage build/fatimage --work build/uefi-stage
                     --cache build/uefi-cache
The first line names the accelerator and why: KVM only after a probe boot of
the firmware alone has shown that it runs under it (on some hosts whose
/dev/kvm opens, OVMF stops in its first instructions), TCG otherwise; a disk
whose firmware the accelerator stopped is booted again under TCG, never
counted as a disk that did not boot. Boots run side by side, one per two
cores. The disks are removed once every one passed; after a failure they are
kept, with their serial logs, and the last lines say where.

Prints one line per disk (PASS or FAIL) and the timings; exits with 1 when any
disk fails.
"""

import concurrent.futures
import hashlib
import gzip
import json
import os
import secrets
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "kernel"))
from kernel_stage import close_work, cpio_newc, kernel_package, log, run, stage_arguments  # noqa: E402

INIT_SCRIPT = HERE / "init.sh"
ROOT_INIT_SCRIPT = HERE / "root-init.sh"
# A boot under TCG (no KVM) takes about half a minute: firmware, loader and
# kernel. A disk that boots prints its token well within this.
BOOT_TIMEOUT_SECONDS = 150
EPOCH = "1700000000"

PACKAGES = ["ovmf", "systemd-boot-efi", "busybox-static"]
FIRMWARE_CODE = "usr/share/OVMF/OVMF_CODE_4M.fd"
FIRMWARE_VARS = "usr/share/OVMF/OVMF_VARS_4M.fd"
BOOT_LOADER = "usr/lib/systemd/boot/efi/systemd-bootx64.efi"

# The root partition of the two-partition disk, and the types sfdisk must read.
ROOT_GUID = "6B1C3A9E-52D4-4F0E-9A37-0C2B5E8D7F41"
ROOT_X86_64_TYPE = "4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709"
ESP_TYPE = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"
# What the kernel prints (at loglevel 7) while no device answers to its
# root= name; once it shows, the boot can still go on only if the drive was
# scanned late, which takes well under this many seconds.
ROOT_WAIT = b"Waiting for root device"
ROOT_WAIT_GRACE_SECONDS = 10


def prepare_guest(cache):
    """Firmware, loader, kernel and initramfs, from the cache when its inputs have not changed."""
    stamp_text = hashlib.sha256(INIT_SCRIPT.read_bytes() + repr(PACKAGES).encode()).hexdigest()
    files = {name: cache / name for name in
             ("OVMF_CODE.fd", "OVMF_VARS.fd", "BOOTX64.EFI", "vmlinuz", "initramfs.gz", "busybox")}
    stamp = cache / "stamp"
    if all(p.exists() for p in files.values()) and stamp.exists() and stamp.read_text() == stamp_text:
        return files
    cache.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=cache) as tmp:
        tmp = Path(tmp)
        kernel = kernel_package()
        # As root, apt would otherwise drop to its sandbox user, which cannot
        # write into this folder.
        sandbox = ["-o", "APT::Sandbox::User=root"] if os.geteuid() == 0 else []
        run(["apt-get", "download", "-qq", *sandbox, kernel, *PACKAGES], cwd=tmp, stdout=subprocess.DEVNULL)
        root = tmp / "root"
        for deb in tmp.glob("*.deb"):
            run(["dpkg-deb", "-x", str(deb), str(root)])
        vmlinuz = sorted((root / "boot").glob("vmlinuz-*"))
        if len(vmlinuz) != 1:
            raise RuntimeError(f"unexpected contents in {kernel}")
        shutil.copyfile(root / FIRMWARE_CODE, files["OVMF_CODE.fd"])
        shutil.copyfile(root / FIRMWARE_VARS, files["OVMF_VARS.fd"])
        shutil.copyfile(root / BOOT_LOADER, files["BOOTX64.EFI"])
        shutil.copyfile(vmlinuz[0], files["vmlinuz"])
        shutil.copyfile(root / "bin" / "busybox", files["busybox"])
        entries = [(d, 0o040755, b"", (0, 0)) for d in ["bin", "dev", "proc"]]
        # The kernel opens /dev/console for init before any devtmpfs is mounted.
        entries.append(("dev/console", 0o020600, b"", (5, 1)))
        entries.append(("bin/busybox", 0o100755, (root / "bin" / "busybox").read_bytes(), (0, 0)))
        entries.append(("init", 0o100755, INIT_SCRIPT.read_bytes(), (0, 0)))
        files["initramfs.gz"].write_bytes(gzip.compress(cpio_newc(entries), 6))
        files["unpacked"] = f"{kernel}, {' '.join(PACKAGES)}"
    stamp.write_text(stamp_text)
    return files


def boot_folder(folder, guest, token):
    """The ESP's contents: systemd-boot as the removable-media loader, its entry, kernel and initramfs."""
    (folder / "EFI" / "BOOT").mkdir(parents=True)
    (folder / "loader" / "entries").mkdir(parents=True)
    shutil.copyfile(guest["BOOTX64.EFI"], folder / "EFI" / "BOOT" / "BOOTX64.EFI")
    shutil.copyfile(guest["vmlinuz"], folder / "vmlinuz")
    shutil.copyfile(guest["initramfs.gz"], folder / "initramfs.gz")
    (folder / "loader" / "loader.conf").write_text("default fatimage.conf\ntimeout 0\n")
    (folder / "loader" / "entries" / "fatimage.conf").write_text(
        "title fatimage boot check\nlinux /vmlinuz\ninitrd /initramfs.gz\n"
        f"options console=ttyS0 panic=-1 loglevel=1 fatimage.token={token}\n")


def root_boot_folder(folder, guest):
    """An ESP without an initramfs: the kernel itself finds its root partition by PARTUUID."""
    (folder / "EFI" / "BOOT").mkdir(parents=True)
    (folder / "loader" / "entries").mkdir(parents=True)
    shutil.copyfile(guest["BOOTX64.EFI"], folder / "EFI" / "BOOT" / "BOOTX64.EFI")
    shutil.copyfile(guest["vmlinuz"], folder / "vmlinuz")
    (folder / "loader" / "loader.conf").write_text("default root.conf\ntimeout 0\n")
    (folder / "loader" / "entries" / "root.conf").write_text(
        "title fatimage root partition check\nlinux /vmlinuz\n"
        f"options console=ttyS0 panic=-1 loglevel=7 root=PARTUUID={ROOT_GUID.lower()} rootwait ro "
        "rootfstype=ext4 init=/init\n")


def root_file_system(guest, work, token):
    """An ext4 image of busybox, the root init and the token, of a size that
    is no whole MiB, so that fatimage rounds its partition up."""
    tree = work / "rootfs"
    (tree / "bin").mkdir(parents=True)
    (tree / "proc").mkdir()
    shutil.copyfile(guest["busybox"], tree / "bin" / "busybox")
    (tree / "bin" / "busybox").chmod(0o755)
    shutil.copyfile(ROOT_INIT_SCRIPT, tree / "init")
    (tree / "init").chmod(0o755)
    (tree / "fatimage-root-token").write_text(token + "\n")
    image = work / "root.ext4"
    result = subprocess.run(["mkfs.ext4", "-q", "-F", "-L", "root", "-E", "root_owner=0:0", "-d", str(tree),
                             str(image), "8000K"], capture_output=True, text=True, errors="replace")
    if result.returncode != 0:
        raise RuntimeError(f"mkfs.ext4 exits with {result.returncode}: {result.stderr.strip()[-300:]}")
    return image


def partition_table(image):
    out = subprocess.run(["sfdisk", "--json", str(image)], capture_output=True, text=True, errors="replace")
    if out.returncode != 0:
        return None
    return json.loads(out.stdout)["partitiontable"]


def fatimage_root_disk(fatimage, folder, root_image, image):
    """ESP + root partition from two --partition options; sfdisk must read back what they asked for."""
    command = [str(fatimage), "--silent", "1", "--lfn",
               "--partition", f"type=esp,fat-dir={folder},fs=FAT32,label=ESP",
               "--partition", f"type=root-x86-64,image={root_image},guid={ROOT_GUID.lower()},name=root",
               "--partition-table", "gpt", "--output", str(image)]
    result = subprocess.run(command, capture_output=True, text=True, errors="replace",
                            env=dict(os.environ, SOURCE_DATE_EPOCH=EPOCH))
    if result.returncode != 0:
        return f"fatimage exits with {result.returncode}: {(result.stdout + result.stderr).strip()}"
    table = partition_table(image)
    if table is None:
        return "sfdisk reads no partition table"
    seen = [(p["type"].upper(), p["uuid"].upper(), p.get("name", "")) for p in table.get("partitions", [])]
    if len(seen) != 2 or seen[0][0] != ESP_TYPE or seen[1] != (ROOT_X86_64_TYPE, ROOT_GUID, "root"):
        return f"sfdisk reads (type, GUID, name) {seen}, not an ESP and root {ROOT_GUID} named root"
    root = table["partitions"][1]
    if root["size"] * 512 < root_image.stat().st_size:
        return f"the root partition ({root['size']} sectors) is smaller than its image"
    with open(image, "rb") as f:
        f.seek(root["start"] * 512)
        if f.read(root_image.stat().st_size) != root_image.read_bytes():
            return "the root partition does not hold the ext4 image's bytes"
    return ""


def fatimage_disk(fatimage, folder, image, table_args):
    command = [str(fatimage), "--silent", "1", "--lfn", "--type", "FAT32", "--volume-name", "ESP",
               "--fat-dir", str(folder), *table_args, "--output", str(image)]
    result = subprocess.run(command, capture_output=True, text=True, errors="replace",
                            env=dict(os.environ, SOURCE_DATE_EPOCH=EPOCH))
    if result.returncode != 0:
        return f"fatimage exits with {result.returncode}: {(result.stdout + result.stderr).strip()}"
    return ""


def genimage_disk(folder, work, image):
    """The same folder as genimage makes it: a vfat image inside a GPT disk, from its configuration file."""
    config = work / "genimage.cfg"
    files = ", ".join(f'"{p.name}"' for p in sorted(folder.iterdir()))
    config.write_text(f"""image esp.vfat {{
    vfat {{
        label = "ESP"
        files = {{ {files} }}
    }}
    size = 64M
}}

image {image.name} {{
    hdimage {{
        partition-table-type = "gpt"
    }}
    partition esp {{
        image = "esp.vfat"
        partition-type-uuid = "c12a7328-f81f-11d2-ba4b-00a0c93ec93b"
        offset = 1M
    }}
}}
""")
    tmp, out = work / "genimage-tmp", image.parent
    shutil.rmtree(tmp, ignore_errors=True)
    result = subprocess.run(["genimage", "--config", str(config), "--inputpath", str(folder),
                             "--outputpath", str(out), "--rootpath", str(folder), "--tmppath", str(tmp)],
                            capture_output=True, text=True, errors="replace")
    if result.returncode != 0:
        return f"genimage exits with {result.returncode}: {(result.stdout + result.stderr).strip()[-400:]}"
    return ""


def damage_entries_crc(source, target):
    """A copy whose GPT headers, primary and backup, both carry a wrong CRC of
    the partition entries (each header's own CRC made right again), so that
    firmware finds no valid table and no partition."""
    data = bytearray(source.read_bytes())
    last = len(data) // 512 - 1
    for lba in (1, last):
        header = lba * 512
        if data[header:header + 8] != b"EFI PART":
            raise RuntimeError(f"no GPT header in sector {lba}")
        struct.pack_into("<I", data, header + 88, struct.unpack_from("<I", data, header + 88)[0] ^ 0x1)
        size = struct.unpack_from("<I", data, header + 12)[0]
        struct.pack_into("<I", data, header + 16, 0)
        struct.pack_into("<I", data, header + 16, zlib.crc32(bytes(data[header:header + size])))
    target.write_bytes(data)


def other_root_guid(source, target):
    """A copy whose second partition entry, in both entry arrays, carries
    another unique GUID than the one the kernel is told to mount, the CRCs of
    the entries and of the headers made right again."""
    data = bytearray(source.read_bytes())
    last = len(data) // 512 - 1
    for lba in (1, last):
        header = lba * 512
        if data[header:header + 8] != b"EFI PART":
            raise RuntimeError(f"no GPT header in sector {lba}")
        entries, count, size = struct.unpack_from("<QII", data, header + 72)
        at = entries * 512 + size
        data[at + 16] ^= 0xFF
        struct.pack_into("<I", data, header + 88, zlib.crc32(bytes(data[entries * 512:entries * 512 + count * size])))
        header_size = struct.unpack_from("<I", data, header + 12)[0]
        struct.pack_into("<I", data, header + 16, 0)
        struct.pack_into("<I", data, header + 16, zlib.crc32(bytes(data[header:header + header_size])))
    target.write_bytes(data)
    return ""


# The firmware's boot manager names each boot option it tries on the serial
# console: once that line shows, the firmware runs under the accelerator.
FIRMWARE_RUNS = b"BdsDxe:"
# What qemu prints when KVM cannot run the guest's code (seen with OVMF on
# some hosts whose /dev/kvm opens): the guest stops in its first instructions.
ACCELERATOR_FAILED = (b"KVM internal error", b"emulation failure")
PROBE_TIMEOUT_SECONDS = 60


def qemu_command(guest, accel, serial, variables, disk=None, nvme=False):
    command = ["qemu-system-x86_64", "-machine", "q35", "-accel", accel, "-m", "512", "-smp", "1",
               "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
               "-serial", f"file:{serial}",
               "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={guest['OVMF_CODE.fd']}",
               "-drive", f"if=pflash,format=raw,unit=1,file={variables}"]
    if disk is not None:
        # The kernel has its NVMe driver built in, virtio-blk only as a module,
        # which a boot without an initramfs cannot load.
        device = "nvme,drive=disk,serial=fatimage" if nvme else "virtio-blk-pci,drive=disk"
        command += ["-drive", f"file={disk},format=raw,if=none,id=disk,snapshot=on",
                    "-device", f"{device},bootindex=1"]
    return command


def run_guest(command, serial, stderr_path, timeout, done):
    """Runs qemu until done(serial text) holds, it ends, or the timeout; (serial
    text, qemu's own messages, seconds)."""
    serial.write_bytes(b"")
    started = time.monotonic()
    with open(stderr_path, "wb") as stderr:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=stderr, stderr=stderr)
        finished = False
        while time.monotonic() - started < timeout:
            if process.poll() is not None:
                break
            if done(serial.read_bytes()):
                finished = True
                break
            if any(text in stderr_path.read_bytes() for text in ACCELERATOR_FAILED):
                break
            time.sleep(0.25)
        seconds = time.monotonic() - started
        if process.poll() is None:
            # A guest that printed its token powers off by itself; give it a moment.
            try:
                process.wait(timeout=10 if finished else 0.1)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
    return serial.read_bytes(), stderr_path.read_bytes(), seconds


def accelerator_failed(qemu_messages):
    return any(text in qemu_messages for text in ACCELERATOR_FAILED)


def choose_accelerator(guest, work):
    """(accelerator, why): KVM only where a boot of the firmware alone has shown
    that it runs under it; TCG otherwise. FATIMAGE_UEFI_ACCEL=tcg|kvm forces
    one, FATIMAGE_UEFI_KVM_PROBE=fail makes the probe fail (to check the
    fallback on a machine where KVM works)."""
    forced = os.environ.get("FATIMAGE_UEFI_ACCEL", "").lower()
    if forced in ("tcg", "kvm"):
        return forced, "forced by FATIMAGE_UEFI_ACCEL"
    if not os.access("/dev/kvm", os.R_OK | os.W_OK):
        return "tcg", "no usable /dev/kvm"
    if os.environ.get("FATIMAGE_UEFI_KVM_PROBE", "") == "fail":
        return "tcg", "the KVM probe was made to fail by FATIMAGE_UEFI_KVM_PROBE=fail"
    variables = work / "probe.vars.fd"
    shutil.copyfile(guest["OVMF_VARS.fd"], variables)
    serial, messages, seconds = run_guest(
        qemu_command(guest, "kvm", work / "probe.serial.log", variables), work / "probe.serial.log",
        work / "probe.qemu.log", PROBE_TIMEOUT_SECONDS, lambda text: FIRMWARE_RUNS in text)
    if FIRMWARE_RUNS in serial and not accelerator_failed(messages):
        return "kvm", f"the firmware ran under KVM in a probe boot ({seconds:.0f} s)"
    why = "KVM failed the guest" if accelerator_failed(messages) else \
        f"no firmware output in {PROBE_TIMEOUT_SECONDS} s"
    return "tcg", f"/dev/kvm opens, but the firmware did not run under it in a probe boot ({why})"


# The firmware starts its built-in shell once no boot option could be loaded
# from a disk: the boot has failed, and waiting longer shows nothing new.
GAVE_UP = b'"EFI Internal Shell"'
# Its line for a disk it could load nothing from.
FAILED_LOAD = b"BdsDxe: failed to load"


def boot(guest, accel, image, work, timeout, token, nvme=False):
    """(booted, seconds, the firmware's line on a failed load, or the kernel's
    on a root device it waited for in vain, the accelerator's failure if it
    stopped the guest): whether the serial console showed the token."""
    serial = work / f"{image.stem}.serial.log"
    variables = work / f"{image.stem}.vars.fd"
    shutil.copyfile(guest["OVMF_VARS.fd"], variables)
    wanted = f"@@BOOTED {token}".encode()
    waiting_since = []

    def done(t):
        if wanted in t or GAVE_UP in t:
            return True
        if ROOT_WAIT in t and not waiting_since:
            waiting_since.append(time.monotonic())
        return bool(waiting_since) and time.monotonic() - waiting_since[0] > ROOT_WAIT_GRACE_SECONDS

    text, messages, seconds = run_guest(qemu_command(guest, accel, serial, variables, image, nvme), serial,
                                        work / f"{image.stem}.qemu.log", timeout, done)
    failed_load = ""
    for line in text.replace(b"\r", b"\n").split(b"\n"):
        if FAILED_LOAD in line:
            failed_load = line[line.index(FAILED_LOAD):].decode(errors="replace").strip()
            break
    if ROOT_WAIT in text and wanted not in text:
        line = text[text.index(ROOT_WAIT):].replace(b"\r", b"\n").split(b"\n")[0]
        failed_load = f"kernel: {line.decode(errors='replace').strip()} (for {ROOT_WAIT_GRACE_SECONDS} s)"
    accel_failure = ""
    if accelerator_failed(messages):
        lines = messages.decode(errors="replace").splitlines()
        accel_failure = f"qemu: {accel} stopped the guest: " + \
            next(line for line in lines if any(t.decode() in line for t in ACCELERATOR_FAILED))
    return wanted in text, seconds, failed_load, accel_failure


def main():
    args = stage_arguments(__doc__)

    started = time.monotonic()
    guest = prepare_guest(args.cache.resolve())
    set_up = time.monotonic()

    work = args.work.resolve()
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    token = secrets.token_hex(8)
    folder = work / "esp"
    boot_folder(folder, guest, token)
    disks = work / "disks"
    disks.mkdir()
    root_folder = work / "esp-root"
    root_boot_folder(root_folder, guest)
    root_image = root_file_system(guest, work, token)
    # (name, image, how it is made, must boot)
    plan = [
        ("gpt-esp", disks / "gpt-esp.img",
         lambda p: fatimage_disk(args.fatimage, folder, p, ["--partition-table", "gpt", "--esp"]), True),
        ("mbr-esp", disks / "mbr-esp.img",
         lambda p: fatimage_disk(args.fatimage, folder, p, ["--partition-table", "mbr", "--esp"]), True),
        ("control-damaged-entries-crc", disks / "control.img",
         lambda p: damage_entries_crc(disks / "gpt-esp.img", p), False),
        ("partitions-esp-root-x86-64", disks / "esp-root.img",
         lambda p: fatimage_root_disk(args.fatimage, root_folder, root_image, p), True),
        ("control-root-partition-other-guid", disks / "control-root.img",
         lambda p: other_root_guid(disks / "esp-root.img", p), False),
    ]
    # Disks the kernel must find its root on without an initramfs.
    on_nvme = {"partitions-esp-root-x86-64", "control-root-partition-other-guid"}
    if shutil.which("genimage"):
        plan.append(("genimage-peer", disks / "genimage.img", lambda p: genimage_disk(folder, work, p), True))
    else:
        log("genimage is not installed: the side-by-side peer is left out")

    accel, why = choose_accelerator(guest, work)
    log(f"uefi stage: accelerator {accel}: {why}")
    if "unpacked" in guest:
        log(f"guest: unpacked {guest['unpacked']}")
    chose = time.monotonic()

    failed = 0
    built = []
    build_times = {}
    for name, image, make, must_boot in plan:
        made = time.monotonic()
        try:
            error = make(image) or ""
        except (OSError, RuntimeError) as e:
            # A control made from a disk that failed to build, or a table it
            # cannot find, fails this disk only.
            error = str(e)
        build_times[name] = time.monotonic() - made
        if error:
            log(f"FAIL {name}\n    build: {error}")
            failed += 1
            continue
        built.append((name, image, must_boot))

    # Each boot is one emulated processor: boots run side by side where the
    # machine has cores for them.
    workers = max(1, min(len(built), (os.cpu_count() or 2) // 2))

    def boot_one(entry):
        name, image, must_boot = entry
        nvme = name in on_nvme
        result = boot(guest, accel, image, work, BOOT_TIMEOUT_SECONDS, token, nvme)
        if result[3] and accel != "tcg":
            # A firmware the accelerator stopped says nothing about the disk:
            # the same disk is booted again under emulation.
            retried = boot(guest, "tcg", image, work, BOOT_TIMEOUT_SECONDS, token, nvme)
            result = retried[:3] + (f"{result[3]}; booted again under tcg",) if not retried[3] else retried
        return result

    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        results = list(pool.map(boot_one, built))

    timings = []
    for (name, image, must_boot), (booted, seconds, failed_load, accel_failure) in zip(built, results):
        timings.append(f"{name} {build_times[name]:.1f}+{seconds:.0f} s")
        if accel_failure and "booted again" not in accel_failure:
            failed += 1
            log(f"FAIL {name}\n    not a boot failure of the disk: {accel_failure}")
            continue
        if accel_failure:
            log(f"    {name}: {accel_failure}")
        # The control must fail the way a damaged table fails: the firmware
        # finds nothing to load on the disk (not a hang somewhere else).
        if booted == must_boot and (must_boot or failed_load):
            log(f"PASS {name} ({'booted' if booted else 'did not boot'}, {seconds:.0f} s)")
            if failed_load:
                log(f"    {failed_load}")
        else:
            failed += 1
            log(f"FAIL {name}")
            log(f"    {'no token on the serial console' if must_boot else 'booted, or no failed load reported'}; "
                f"see {work / (image.stem + '.serial.log')}")
    log(f"uefi stage ({accel}, {workers} side by side): set-up {set_up - started:.0f} s, "
        f"accelerator {chose - set_up:.0f} s, build+boot: {', '.join(timings)}, "
        f"total {time.monotonic() - started:.0f} s")
    close_work(work, failed, "disks and serial logs")
    log(f"{len(plan) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
