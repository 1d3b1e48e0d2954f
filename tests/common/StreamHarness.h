// SPDX-License-Identifier: MIT
// Streaming an image through a CImageFilter band by band, as a host does: a
// first band, middle bands, the flush. Each Apply call gets buffers of exactly
// its rows, so a stray access outside them shows under the sanitizers, and
// must return exactly the bytes of the rows its stage writes.
#ifndef TESTS_COMMON_STREAMHARNESS_H
#define TESTS_COMMON_STREAMHARNESS_H

#include <gtest/gtest.h>

// By the engine's own name: the engine-only builds have no installed form.
#include "ImageFilter.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "ReferenceFilter.h"

namespace streamtest {

struct Image {
  uint32_t width = 0, height = 0, bpp = 8, alignment = 1;
  size_t rowBytes = 0;
  std::vector<uint8_t> bytes;  // height rows of rowBytes, padding included
  uint32_t Channels() const { return bpp / 8; }
};

// An image of seeded bytes (padding too), rows aligned to `alignment` bytes.
inline Image RandomImage(std::mt19937& rng, uint32_t width, uint32_t height, uint32_t bpp,
                         uint32_t alignment) {
  Image img;
  img.width = width;
  img.height = height;
  img.bpp = bpp;
  img.alignment = alignment;
  img.rowBytes = reference::RowBytes(width, bpp, alignment);
  img.bytes.resize(img.rowBytes * height);
  for (auto& b : img.bytes) b = static_cast<uint8_t>(rng());
  return img;
}

// The expected destination: a copy of `before` with the pixels filtered.
inline std::vector<uint8_t> Expected(const Image& img, const reference::Kernel& k,
                                     std::vector<uint8_t> before) {
  reference::FilterImage(img.bytes.data(), before.data(), img.width, img.height, img.Channels(),
                         img.rowBytes, k);
  return before;
}

// Streams img through f in the given bands (the first at least half rows) and
// the flush, writing into dst (img.bytes.size() bytes). Any unexpected result
// is a fatal test failure.
inline void StreamBands(CImageFilter& f, const Image& img, const std::vector<uint32_t>& bands,
                        std::vector<uint8_t>& dst) {
  const size_t L = img.rowBytes;
  const uint32_t h = f.GetHalf();
  size_t fed = 0, written = 0;
  auto call = [&](uint32_t rows, FilterStage stage, size_t outRows) {
    ASSERT_LE((fed + rows) * L, img.bytes.size()) << "bands past the image";
    ASSERT_LE((written + outRows) * L, dst.size()) << "output past the destination";
    std::vector<uint8_t> in(img.bytes.begin() + fed * L, img.bytes.begin() + (fed + rows) * L);
    std::vector<uint8_t> out(dst.begin() + written * L, dst.begin() + (written + outRows) * L);
    const int got = f.Apply(img.width, rows, img.bpp, stage == STAGE_LAST ? nullptr : in.data(),
                            stage, out.data());
    ASSERT_EQ(got, static_cast<int>(outRows * L)) << "stage " << stage << " rows " << rows;
    std::copy(out.begin(), out.end(), dst.begin() + written * L);
    fed += rows;
    written += outRows;
  };
  for (size_t b = 0; b < bands.size(); ++b) {
    if (b == 0)
      call(bands[0], STAGE_FIRST, bands[0] - h);
    else
      call(bands[b], STAGE_MIDDLE, bands[b]);
    if (::testing::Test::HasFatalFailure()) return;
  }
  call(0, STAGE_LAST, h);
  ASSERT_EQ(fed, img.height);
  ASSERT_EQ(written, img.height);
}

}  // namespace streamtest

#endif
