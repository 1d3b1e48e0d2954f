#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Formats the thread scaling of Filter from Lua as a Markdown table.

Usage: scaling.py THREADS_FILE PROCESSES_FILE...
THREADS_FILE holds the lines of `bench.lua scaling` ("scaling IMAGE K@N=T MS"),
each PROCESSES_FILE the lines of `bench.lua single` run by one of the processes
that ran at once, one per core. The limit column is the throughput of those
processes against one process alone: processes * (1-thread ms) / (median ms of
the processes), the speed-up the machine itself allows for that many cores. The last columns
give the time of the new bitmap alone (the host makes and clears it on the
calling thread) and the speed-up 8 threads could reach with that part serial.
"""
import statistics
import sys

NEW = {}  # image -> ms of bitmap.new alone


def read(path, mode):
    out = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 4 and parts[0] == "newbitmap":
                NEW[parts[1]] = float(parts[3])
            if len(parts) != 4 or parts[0] != mode:
                continue
            image, spec, ms = parts[1], parts[2], float(parts[3])
            kernel, threads = spec.split("@")
            out[(image, kernel, threads)] = ms
    return out


def main():
    threads = read(sys.argv[1], "scaling")
    procs = [read(p, "single") for p in sys.argv[2:]]
    n = len(procs)
    counts = ["1", "2", "4", "8"]
    default = next((t.split("=")[1] for (_, _, t) in threads if t.startswith("default")), "?")
    print("| image | kernel | 1 thread ms | 2 | 4 | 8 | default (%s) | %d processes: limit "
          "| new bitmap ms | ceiling at 8 threads with it serial |" % (default, n))
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    seen = []
    for (image, kernel, _) in threads:
        if (image, kernel) not in seen:
            seen.append((image, kernel))
    for image, kernel in seen:
        def ms(t):
            for (i, k, tt), v in threads.items():
                if i == image and k == kernel and tt.split("=")[0] == t:
                    return v
            return None
        one = ms("1")
        cells = ["%.2f" % one]
        for t in counts[1:] + ["default"]:
            v = ms(t)
            cells.append("%.2fx" % (one / v) if v else "-")
        times = [p[(image, kernel, "1=1")] for p in procs if (image, kernel, "1=1") in p]
        limit = "%.2fx" % (n * one / statistics.median(times)) if times else "-"
        label = image.replace("rgb", "RGB ").replace("gray", "gray ")
        new = NEW.get(image)
        extra = ["%.2f" % new, "%.2fx" % (one / (new + (one - new) / 8))] if new else ["-", "-"]
        print("| %s | %s | %s | %s | %s |" % (label, kernel, " | ".join(cells), limit,
                                              " | ".join(extra)))


main()
