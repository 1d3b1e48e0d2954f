#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Runs one command for bench/large.sh and measures it as a whole.

Usage: measure.py OUTPUT -- COMMAND... Prints one tab-separated line: the
wall seconds of the command plus an fsync of OUTPUT (the output on the disk),
the seconds of that fsync alone, the child's peak resident memory (KiB), the
bytes it dirtied (write_bytes of its I/O accounting, which a reaped child adds
to its parent's), the bytes the disk holding OUTPUT was sent meanwhile
(/proc/diskstats: every process's writes, so a quiet machine reads best), and
the command's standard output, its last line."""
import os
import resource
import subprocess
import sys
import time


def io_counters():
    with open("/proc/self/io") as f:
        return {k: int(v) for k, v in (line.split(": ") for line in f)}


def disk_of(path):
    """The /proc/diskstats name of the whole disk that holds path."""
    st = os.stat(os.path.dirname(os.path.abspath(path)))
    major, minor = os.major(st.st_dev), os.minor(st.st_dev)
    link = os.path.realpath(f"/sys/dev/block/{major}:{minor}")
    if os.path.exists(os.path.join(link, "partition")):
        link = os.path.dirname(link)
    return os.path.basename(link)


def sectors_written(disk):
    with open("/proc/diskstats") as f:
        for line in f:
            fields = line.split()
            if fields[2] == disk:
                return int(fields[9])
    return 0


def main():
    output = sys.argv[1]
    command = sys.argv[sys.argv.index("--") + 1:]
    disk = disk_of(output)
    before, sectors = io_counters(), sectors_written(disk)
    t0 = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.PIPE)
    out, _ = child.communicate()
    t1 = time.perf_counter()
    if child.returncode != 0:
        sys.exit(f"measure.py: {command[0]} failed with status {child.returncode}")
    fd = os.open(output, os.O_RDONLY)
    os.fsync(fd)
    os.close(fd)
    t2 = time.perf_counter()
    after = io_counters()
    written = (sectors_written(disk) - sectors) * 512
    rss = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    last = out.decode().strip().splitlines()[-1:] or [""]
    print(f"{t2 - t0:.3f}\t{t2 - t1:.3f}\t{rss}\t{after['write_bytes'] - before['write_bytes']}"
          f"\t{written}\t{last[0]}")


main()
