#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Turns the measurement lines of one benchmark run into Markdown tables.

Usage: report.py RESULTS MACHINE. RESULTS holds lines "name image kernel
milliseconds" (and one "memory" line); MACHINE is a line describing the run.
"""
import sys

KERNEL_NAMES = {"0": "0 (3x3 blur)", "17": "17 (3x3 Sobel, bias 128)", "33": "33 (9x9)", "32": "32 (11x11)"}


def main():
    results, machine = sys.argv[1], sys.argv[2]
    times, scale, alloc, memory, path = {}, [], {}, None, "?"
    with open(results) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2 and parts[0] == "path":
                path = parts[1]
                continue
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
    goals(times, path)
    if memory:
        fields = dict(zip(memory[2::2], memory[3::2]))
        base, source, peak = (int(fields[k]) / 1024 for k in ("base_kib", "source_kib", "peak_kib"))
        image = int(fields["bytes"]) / 2**20
        extra = peak - base - 2 * image
        print(f"\nPeak resident size, Filter 0 on {memory[1]} RGB: {peak:.1f} MiB in all; the process before the "
              f"image {base:.1f} MiB, with the source {source:.1f} MiB; source and destination "
              f"{image:.1f} MiB each; beyond the process, source and destination: {extra:.1f} MiB.")


def goals(times, path):
    """The kernel goals: one thread against OpenCV filter2D on one thread."""
    pairs = [(k[1], k[2]) for k in times if k[0] == "goal"]
    if not pairs:
        return
    ratio = {}
    for image, kernel in pairs:
        ours, cv = times.get(("goal", image, kernel)), times.get(("opencvgoal", image, kernel))
        if ours and cv:
            ratio[(image, kernel)] = cv / ours
    copy = {k[1]: v for k, v in times.items() if k[0] == "goalcopy"}

    def builtin_goal(image, kernel):
        """The goal of a built-in: 2.5x, or at 4000 x 3000 within 1.3x of the copy floor
        where 2.5x would be faster than that floor. Returns (text, met)."""
        r = ratio[(image, kernel)]
        floor = copy.get(image)
        cv = times[("opencvgoal", image, kernel)]
        if image.endswith("4000") and floor and cv / 2.5 < floor:
            ours = times[("goal", image, kernel)]
            return f"<= 1.3x floor ({ours / floor:.2f})", ours <= 1.3 * floor
        return "2.5x", r >= 2.5

    print(f"\n## One thread (FILTER_THREADS=1) against OpenCV filter2D (one thread)\n")
    print(f"Vector path of the engine: {path}. Medians in ms, Filter from Lua (the new bitmap and the "
          "progress reports included); ratio = OpenCV / ours. Copy floor (a copy into a fresh "
          "destination of the same size): " +
          ", ".join(f"{im} {copy[im]:.2f} ms" for im in ("rgb2000", "gray2000", "rgb4000", "gray4000")
                    if im in copy) + ".\n")
    print("| image | kernel | ours | OpenCV | ratio | goal | met |")
    print("|---|---|---:|---:|---:|---|---|")
    summary = []
    for kernels, goal, images in ((("0", "17"), 4.0, ("rgb2000", "gray2000")),
                                  (("33", "32"), 9.0, ("rgb2000",))):
        worst = None
        for image in ("rgb2000", "gray2000", "rgb4000", "gray4000"):
            for kernel in kernels:
                r = ratio.get((image, kernel))
                if r is None:
                    continue
                judged = image in images
                if judged:
                    worst = r if worst is None else min(worst, r)
                print(f"| {image} | {KERNEL_NAMES.get(kernel, kernel)} | {times[('goal', image, kernel)]:.2f} "
                      f"| {times[('opencvgoal', image, kernel)]:.2f} | {r:.2f} | "
                      f"{f'{goal:.0f}x' if judged else '-'} | {('yes' if r >= goal else 'no') if judged else '-'} |")
        summary.append((f"kernels {' and '.join(kernels)}, {' and '.join(images)}, >= {goal:.0f}x", worst, goal))
    print("\nAll 50 built-ins on RGB (ratio = OpenCV / ours; goal 2.5x, at 4000x3000 within 1.3x of the "
          "copy floor where 2.5x would be faster than the floor):\n")
    print("| kernel | 2000x1500 ours ms | OpenCV ms | ratio | met | 4000x3000 ours ms | OpenCV ms | ratio | goal | met |")
    print("|---|---:|---:|---:|---|---:|---:|---:|---|---|")
    missed = {"rgb2000": [], "rgb4000": []}
    lowest = {}
    for n in range(50):
        cells = []
        for image in ("rgb2000", "rgb4000"):
            r = ratio.get((image, str(n)))
            if r is None:
                cells += ["-"] * (4 if image == "rgb2000" else 5)
                continue
            text, met = builtin_goal(image, str(n))
            if not met:
                missed[image].append(f"{n} ({r:.2f}x)")
            lowest[image] = min(lowest.get(image, r), r)
            cells += [f"{times[('goal', image, str(n))]:.2f}", f"{times[('opencvgoal', image, str(n))]:.2f}", f"{r:.2f}"]
            if image == "rgb4000":
                cells.append(text)
            cells.append("yes" if met else "no")
        print(f"| {n} | " + " | ".join(cells) + " |")
    for image in ("rgb2000", "rgb4000"):
        if image in lowest:
            print(f"\n{image}: lowest ratio {lowest[image]:.2f}x; goal missed by: "
                  f"{', '.join(missed[image]) if missed[image] else 'none'}.")
            met = "yes" if not missed[image] else f"no ({len(missed[image])} of 50 missed)"
            goal = ">= 2.5x" if image == "rgb2000" else ">= 2.5x or within 1.3x of the copy floor"
            summary.append((f"every built-in, {image}, {goal}", lowest[image], None, met))
    print("\nA script's own random non-symmetric kernels (s: weights -4..4, l: -200..199); goal 3x "
          "for 3x3 to 7x7:\n")
    images = ("rgb2000", "gray2000", "rgb4000", "gray4000")
    print("| kernel | " + " | ".join(f"{im} ours ms | OpenCV ms | ratio" for im in images) + " |")
    print("|---|" + "---:|---:|---:|" * len(images))
    worst = None
    for size in range(3, 16, 2):
        for kind in ("s", "l"):
            label = f"r{size}{kind}"
            cells = []
            for image in images:
                r = ratio.get((image, label))
                if r is None:
                    cells += ["-", "-", "-"]
                    continue
                if size <= 7:
                    worst = r if worst is None else min(worst, r)
                cells += [f"{times[('goal', image, label)]:.2f}", f"{times[('opencvgoal', image, label)]:.2f}", f"{r:.2f}"]
            print(f"| {size}x{size} {kind} | " + " | ".join(cells) + " |")
    summary.append(("random script kernels 3x3 to 7x7, >= 3x", worst, 3.0))
    threads = {k[2]: v for k, v in times.items() if k[0] == "threads"}
    if threads:
        print("\nDefault threads (FILTER_THREADS unset, cores 0-7 allowed) on 4000x3000 RGB, medians in ms:\n")
        print("| measure | default threads | reference | ratio | goal | met |")
        print("|---|---:|---:|---:|---|---|")
        for kernel in ("33", "32"):
            one, many = times.get(("goal", "rgb4000", kernel)), threads.get(kernel)
            if one and many:
                r = one / many
                print(f"| {KERNEL_NAMES[kernel]}: one thread / default threads | {many:.2f} | {one:.2f} | {r:.2f} "
                      f"| >= 6x | {'yes' if r >= 6 else 'no'} |")
        copy, blur = times.get(("threadscopy", "rgb4000", "-")), threads.get("0")
        if copy and blur:
            r = blur / copy
            print(f"| 3x3 blur / copy into a fresh destination | {blur:.2f} | {copy:.2f} | {r:.2f} | <= 2x "
                  f"| {'yes' if r <= 2 else 'no'} |")
        vips, ours = times.get(("vipsthreads", "rgb4000", "33")), threads.get("33")
        if vips and ours:
            r = vips / ours
            print(f"| 9x9: libvips conv (default threads) / ours | {ours:.2f} | {vips:.2f} | {r:.2f} | >= 10x "
                  f"| {'yes' if r >= 10 else 'no'} |")
    print("\n| kernel goal | worst ratio | met |")
    print("|---|---:|---|")
    for what, worst, goal, *given in summary:
        if given:
            met = given[0]
        else:
            met = "-" if worst is None else ("yes" if worst >= goal else f"no (short by {goal / worst:.2f}x)")
        print(f"| {what} | {'-' if worst is None else f'{worst:.2f}'} | {met} |")


if __name__ == "__main__":
    main()
