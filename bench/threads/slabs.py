#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Formats the slab schedule's scaling as a Markdown table.

Usage: slabs.py THREADS_FILE PROCESSES_FILE...
THREADS_FILE holds the lines of `bench.lua slabs` ("CALL IMAGE K@N MS", CALL one
of module, filter, engine), each PROCESSES_FILE those of `bench.lua slabsingle`
run by one of the processes that ran at once, one per core. Each cell is the
speed-up against fp.filter on one thread; the limit is the throughput of the
processes against one process alone: processes * (1-thread ms) / (median ms of
the processes), the next the default threads' share of the limit, the last
the processes' own times: a wide spread means a processor was slowed by work
outside the benchmark (another guest on a shared host), which a band loop
pays in every band.
"""
import statistics
import sys


def read(path):
    out = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) != 4:
                continue
            call, image, spec, ms = parts[0], parts[1], parts[2], float(parts[3])
            kernel, threads = spec.split("@")
            out[(call, image, kernel, threads)] = ms
    return out


def main():
    runs = read(sys.argv[1])
    procs = [read(p) for p in sys.argv[2:]]
    n = len(procs)
    names = {"33": "9x9", "32": "11x11", "0": "3x3"}
    print("| image | kernel | call | 1 thread ms | 2 | 4 | 8 | default | %d processes: limit "
          "| default / limit | processes' ms, fastest to slowest |" % n)
    print("|---|---|---|---:|---:|---:|---:|---:|---:|---:|---|")
    for image in ("rgb4000", "rgb2000"):
        for kernel in ("33", "32", "0"):
            one = runs.get(("module", image, kernel, "1"))
            if one is None:
                continue
            times = [p[("module", image, kernel, "1")] for p in procs
                     if ("module", image, kernel, "1") in p]
            limit = n * one / statistics.median(times) if times else None
            for call, label in (("module", "fp.filter (slabs)"), ("filter", "Filter (bands)"),
                                ("engine", "engine FilterImage")):
                cells = []
                mine = runs.get((call, image, kernel, "1"))
                cells.append("%.1f" % mine if mine else "-")
                for t in ("2", "4", "8", "default"):
                    v = runs.get((call, image, kernel, t))
                    cells.append("%.2fx" % (one / v) if v else "-")
                d = runs.get((call, image, kernel, "default"))
                share = "%.0f %%" % (100 * one / d / limit) if d and limit else "-"
                spread = "%.1f - %.1f" % (min(times), max(times)) if times else "-"
                print("| %s | %s | %s | %s | %s | %s | %s |" % (
                    image.replace("rgb", "RGB "), names[kernel], label, " | ".join(cells),
                    "%.2fx" % limit if limit else "-", share, spread))


main()
