// SPDX-License-Identifier: MIT
// A reference for the filtered image, written from the definition of the
// result and sharing no code with the engine: rows above and below the image
// repeat its first and last row, the half outermost pixels of each side are
// copied, the rest is the kernel correlated with the neighbourhood in wrapped
// 32-bit arithmetic, divided (truncating), biased and clamped to 0..255.
#ifndef TESTS_COMMON_REFERENCEFILTER_H
#define TESTS_COMMON_REFERENCEFILTER_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace reference {

// A kernel as a caller passes it: divisor and bias are 32-bit patterns taken
// as signed, a divisor of 0 means 1.
struct Kernel {
  uint32_t size = 3;
  uint32_t divisor = 1;
  uint32_t bias = 0;
  std::vector<int32_t> weights;  // size * size, row by row from the top left
};

// Bytes per row of `width` pixels of `bpp` bits, rounded up to a multiple of
// `alignment` (a power of two).
inline size_t RowBytes(uint64_t width, uint32_t bpp, uint32_t alignment) {
  const uint64_t bytes = (width * bpp + 7) / 8;
  return static_cast<size_t>((bytes + alignment - 1) / alignment * alignment);
}

inline int32_t Wrap32(int64_t v) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

// Divisor, bias and clamp applied to a weighted sum.
inline int Finish(int64_t sum, const Kernel& k) {
  const int64_t divisor = k.divisor == 0 ? 1 : static_cast<int32_t>(k.divisor);
  const int32_t quotient = Wrap32(static_cast<int64_t>(Wrap32(sum)) / divisor);
  const int32_t value = Wrap32(static_cast<int64_t>(quotient) + static_cast<int32_t>(k.bias));
  return value < 0 ? 0 : value > 255 ? 255 : value;
}

// The kernel over the samples around `centre` (all of them readable).
inline int Evaluate(const uint8_t* centre, ptrdiff_t step, ptrdiff_t stride, const Kernel& k) {
  const ptrdiff_t n = static_cast<ptrdiff_t>(k.size), h = (n - 1) / 2;
  int64_t sum = 0;
  for (ptrdiff_t i = 0; i < n; ++i)
    for (ptrdiff_t j = 0; j < n; ++j)
      sum += static_cast<int64_t>(k.weights[i * n + j]) * centre[(i - h) * stride + (j - h) * step];
  return Finish(sum, k);
}

// Filters an image of `height` rows, `rowBytes` apart, with `channels` bytes
// per pixel. Writes only the pixel bytes of dst; its padding keeps its values.
inline void FilterImage(const uint8_t* src, uint8_t* dst, uint32_t width, uint32_t height,
                        uint32_t channels, size_t rowBytes, const Kernel& k) {
  const int64_t n = k.size, h = (n - 1) / 2;
  for (int64_t y = 0; y < height; ++y) {
    for (int64_t x = 0; x < width; ++x) {
      for (uint32_t c = 0; c < channels; ++c) {
        const size_t at = static_cast<size_t>(y) * rowBytes + static_cast<size_t>(x) * channels + c;
        if (x < h || x + h >= width) {
          dst[at] = src[at];
          continue;
        }
        int64_t sum = 0;
        for (int64_t i = 0; i < n; ++i) {
          int64_t yy = y + i - h;
          yy = yy < 0 ? 0 : yy >= height ? height - 1 : yy;
          for (int64_t j = 0; j < n; ++j) {
            const int64_t xx = x + j - h;
            sum += static_cast<int64_t>(k.weights[i * n + j]) *
                   src[static_cast<size_t>(yy) * rowBytes + static_cast<size_t>(xx) * channels + c];
          }
        }
        dst[at] = static_cast<uint8_t>(Finish(sum, k));
      }
    }
  }
}

}  // namespace reference

#endif
