#!/usr/bin/python3
"""Turns the measurement lines of one benchmark run into Markdown tables.

Usage: report.py RESULTS MACHINE. RESULTS holds lines "name image kernel
milliseconds" (and one "memory" line); MACHINE is a line describing the run.
"""
import sys

KERNEL_NAMES = {"0": "0 (3x3 blur)", "17": "17 (3x3 Sobel, bias 128)", "33": "33 (9x9)", "32": "32 (11x11)"}


def main():
    results, machine = sys.argv[1], sys.argv[2]
    times, scale, alloc, memory = {}, [], {}, None
    with open(results) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 4 or parts[0] == "registered":
                continue
            if parts[0] == "memory":
                memory = parts
            elif parts[0] == "scale":
                scale.append((parts[1], float(parts[3])))
            elif parts[0] == "scalealloc":
                alloc[parts[1]] = float(parts[3])
            elif len(parts) == 4:
                times[(parts[0], parts[1], parts[2])] = float(parts[3])

    def cell(v, digits=1):
        return "-" if v is None else f"{v:.{digits}f}"

    print(f"Run: {machine}\n")
    print("Medians in ms on 4000 x 3000 images; ratios are peer time / our time (above 1: we are faster).")
    print("Ours, the forced scalar path, the copy floor and the fresh bitmap (bitmap.new alone) include")
    print("creating the destination; OpenCV writes into a preallocated one.\n")
    print("| image | kernel | ours | forced scalar | copy floor | fresh bitmap | OpenCV | libvips | Pillow "
          "| OpenCV/ours | libvips/ours | Pillow/ours | scalar/ours | ours/copy |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for image in ("rgb", "gray"):
        copy = times.get(("copy", image, "-"))
        fresh = times.get(("alloc", image, "-"))
        for kernel in ("0", "17", "33", "32"):
            ours = times.get(("ours", image, kernel))
            get = lambda name: times.get((name, image, kernel))
            ratio = lambda v: None if v is None or not ours else v / ours
            print(f"| {image} | {KERNEL_NAMES[kernel]} | {cell(ours)} | {cell(get('scalar'))} | {cell(copy)} "
                  f"| {cell(fresh)} "
                  f"| {cell(get('opencv'))} | {cell(get('vips'))} | {cell(get('pillow'))} "
                  f"| {cell(ratio(get('opencv')), 2)} | {cell(ratio(get('vips')), 2)} "
                  f"| {cell(ratio(get('pillow')), 2)} | {cell(ratio(get('scalar')), 2)} "
                  f"| {cell(None if copy is None or ours is None else ours / copy, 2)} |")
    if scale:
        print("\nKernel 0 on RGB images of growing size (median ms; the fresh bitmap is bitmap.new alone):\n")
        print("| image | megapixels | Filter ms | per megapixel | fresh bitmap ms | Filter less fresh bitmap, per megapixel |")
        print("|---|---:|---:|---:|---:|---:|")
        for label, ms in scale:
            w, h = (int(x) for x in label.split("x"))
            mp = w * h / 1e6
            a = alloc.get(label)
            rest = "-" if a is None else f"{(ms - a) / mp:.2f}"
            print(f"| {label} | {mp:.0f} | {ms:.1f} | {ms / mp:.2f} | {cell(a)} | {rest} |")
        points = [(int(l.split("x")[0]) * int(l.split("x")[1]) / 1e6, ms - alloc[l]) for l, ms in scale if l in alloc]
        if len(points) >= 2:
            n = len(points)
            mx = sum(x for x, _ in points) / n
            my = sum(y for _, y in points) / n
            slope = sum((x - mx) * (y - my) for x, y in points) / sum((x - mx) ** 2 for x, _ in points)
            print(f"\nFilter less the fresh bitmap, fitted as a line: {my - slope * mx:.2f} ms + {slope:.3f} ms per megapixel.")
    if memory:
        fields = dict(zip(memory[2::2], memory[3::2]))
        base, source, peak = (int(fields[k]) / 1024 for k in ("base_kib", "source_kib", "peak_kib"))
        image = int(fields["bytes"]) / 2**20
        extra = peak - base - 2 * image
        print(f"\nPeak resident size, Filter 0 on {memory[1]} RGB: {peak:.1f} MiB in all; the process before the "
              f"image {base:.1f} MiB, with the source {source:.1f} MiB; source and destination "
              f"{image:.1f} MiB each; beyond the process, source and destination: {extra:.1f} MiB.")


if __name__ == "__main__":
    main()
