#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The peers of the benchmark on the images and kernels that bench.lua wrote.

Usage: peers.py DIR REPS [goals [PAIRS]]. Prints lines "name image kernel
milliseconds", the median of REPS calls, all on one thread (with "goals":
OpenCV alone on every pair of PAIRS, default DIR/goals.txt, lines
"opencvgoal ..."):
  opencv  cv2.filter2D, float kernel weights/divisor, delta bias,
          BORDER_REPLICATE, into a preallocated destination
  vips    vips_conv at integer precision (mask scale = divisor, offset =
          bias) into a new memory image, operation cache off
  pillow  Image.filter(ImageFilter.Kernel) for the 3 x 3 and 5 x 5 kernels
"""
import ctypes
import os
import sys
import time

import cv2
import numpy as np
from PIL import Image, ImageFilter

WIDTH, HEIGHT = 4000, 3000


def median(reps, fn):
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t0) * 1000)
    times.sort()
    return times[(reps - 1) // 2]


def emit(name, image, kernel, ms):
    print(f"{name} {image} {kernel} {ms:.3f}", flush=True)


def load_kernels(path, label=int):
    kernels = []
    with open(path) as f:
        for line in f:
            fields = line.split()
            v = [int(x) for x in fields[1:]]
            size, divisor, bias = v[:3]
            # divisor and bias as the engine reads them: 32-bit, signed
            divisor = divisor - (1 << 32) if divisor >= 1 << 31 else divisor
            bias = bias - (1 << 32) if bias >= 1 << 31 else bias
            kernels.append((label(fields[0]), size, divisor or 1, bias, v[3:]))
    return kernels


class Vips:
    """The few libvips calls the benchmark needs, through ctypes."""

    def __init__(self, concurrency=1):
        lib = ctypes.CDLL("libvips.so.42")
        lib.vips_init(b"peers")
        if concurrency is not None:
            lib.vips_concurrency_set(concurrency)
        lib.vips_cache_set_max(0)
        lib.vips_image_new_from_memory.restype = ctypes.c_void_p
        lib.vips_image_new_from_memory.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int,
                                                   ctypes.c_int, ctypes.c_int, ctypes.c_int]
        lib.vips_image_new_matrix_from_array.restype = ctypes.c_void_p
        lib.vips_image_new_matrix_from_array.argtypes = [ctypes.c_int, ctypes.c_int,
                                                         ctypes.POINTER(ctypes.c_double), ctypes.c_int]
        lib.vips_image_set_double.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_double]
        lib.vips_image_write_to_memory.restype = ctypes.c_void_p
        lib.vips_image_write_to_memory.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_size_t)]
        lib.g_object_unref.argtypes = [ctypes.c_void_p]
        lib.g_free.argtypes = [ctypes.c_void_p]
        self.lib = lib

    def image(self, array):
        bands = 1 if array.ndim == 2 else array.shape[2]
        return self.lib.vips_image_new_from_memory(array.ctypes.data, array.nbytes, array.shape[1],
                                                   array.shape[0], bands, 0)  # VIPS_FORMAT_UCHAR

    def mask(self, size, divisor, bias, weights):
        values = (ctypes.c_double * len(weights))(*weights)
        m = self.lib.vips_image_new_matrix_from_array(size, size, values, len(weights))
        self.lib.vips_image_set_double(m, b"scale", float(divisor))
        self.lib.vips_image_set_double(m, b"offset", float(bias))
        return m

    def conv(self, image, mask):
        out = ctypes.c_void_p()
        if self.lib.vips_conv(ctypes.c_void_p(image), ctypes.byref(out), ctypes.c_void_p(mask),
                              b"precision", ctypes.c_int(0), None) != 0:  # VIPS_PRECISION_INTEGER
            raise RuntimeError("vips_conv failed")
        size = ctypes.c_size_t()
        pixels = self.lib.vips_image_write_to_memory(out, ctypes.byref(size))
        self.lib.g_object_unref(out)
        if not pixels:
            raise RuntimeError("vips_image_write_to_memory failed")
        self.lib.g_free(pixels)


GOAL_SIZES = {"2000": (2000, 1500), "4000": (4000, 3000)}


def goals(directory, reps, pairs_file=None):
    kernels = {k[0]: k[1:] for k in load_kernels(os.path.join(directory, "goalkernels.txt"), str)}
    images = {}
    with open(pairs_file or os.path.join(directory, "goals.txt")) as f:
        pairs = [line.split() for line in f if line.strip()]
    for image, label in pairs:
        if image not in images:
            images.clear()
            channels = 3 if image.startswith("rgb") else 1
            width, height = GOAL_SIZES[image[-4:]]
            raw = np.fromfile(os.path.join(directory, image + ".raw"), dtype=np.uint8)
            src = raw.reshape((height, width, channels)) if channels == 3 else raw.reshape((height, width))
            images[image] = (src, np.empty_like(src))
        src, dst = images[image]
        size, divisor, bias, weights = kernels[label]
        k = np.array(weights, dtype=np.float32).reshape(size, size) / np.float32(divisor)
        emit("opencvgoal", image, label, median(reps, lambda: cv2.filter2D(
            src, -1, k, dst=dst, delta=float(bias), borderType=cv2.BORDER_REPLICATE)))


def vips_threads(directory, reps):
    """libvips conv with its default threads on the 9x9 kernel, 4000 x 3000 RGB."""
    kernels = {k[0]: k[1:] for k in load_kernels(os.path.join(directory, "goalkernels.txt"), str)}
    vips = Vips(concurrency=None)
    raw = np.fromfile(os.path.join(directory, "rgb4000.raw"), dtype=np.uint8)
    src = raw.reshape((3000, 4000, 3))
    vsrc = vips.image(src)
    size, divisor, bias, weights = kernels["33"]
    mask = vips.mask(size, divisor, bias, weights)
    emit("vipsthreads", "rgb4000", "33", median(reps, lambda: vips.conv(vsrc, mask)))


def main():
    directory, reps = sys.argv[1], int(sys.argv[2])
    cv2.setNumThreads(1)
    if len(sys.argv) > 3 and sys.argv[3] == "goals":
        goals(directory, reps, sys.argv[4] if len(sys.argv) > 4 else None)
        return
    if len(sys.argv) > 3 and sys.argv[3] == "threads":
        vips_threads(directory, reps)
        return
    kernels = load_kernels(os.path.join(directory, "kernels.txt"))
    vips = Vips()
    for name, channels in (("rgb", 3), ("gray", 1)):
        raw = np.fromfile(os.path.join(directory, name + ".raw"), dtype=np.uint8)
        src = raw.reshape((HEIGHT, WIDTH, channels)) if channels == 3 else raw.reshape((HEIGHT, WIDTH))
        dst = np.empty_like(src)
        pil = Image.fromarray(src, "RGB" if channels == 3 else "L")
        vsrc = vips.image(src)
        for number, size, divisor, bias, weights in kernels:
            k = np.array(weights, dtype=np.float32).reshape(size, size) / np.float32(divisor)
            emit("opencv", name, number, median(reps, lambda: cv2.filter2D(
                src, -1, k, dst=dst, delta=float(bias), borderType=cv2.BORDER_REPLICATE)))
            mask = vips.mask(size, divisor, bias, weights)
            emit("vips", name, number, median(reps, lambda: vips.conv(vsrc, mask)))
            vips.lib.g_object_unref(mask)
            if size <= 5:
                pk = ImageFilter.Kernel((size, size), weights, scale=divisor, offset=bias)
                emit("pillow", name, number, median(reps, lambda: pil.filter(pk)))
        vips.lib.g_object_unref(vsrc)


if __name__ == "__main__":
    main()
