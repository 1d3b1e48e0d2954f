// Shared fixtures of the engine tests: a view of CImageFilter's state, seeded
// images, a driver that streams an image through any band split, and a switch
// that makes the n-th nothrow array allocation fail.
#ifndef TESTS_ENGINE_ENGINESUPPORT_H
#define TESTS_ENGINE_ENGINESUPPORT_H

#include "ImageFilter.h"
#include "ReferenceFilter.h"

#include <cstdint>
#include <random>
#include <vector>

// Exposes the protected members of the filter to the tests.
class Peek : public CImageFilter {
 public:
  const int* Record() const { return filterInfo; }
  const unsigned char* Carry() const { return carryRows; }
  uint32_t Half() const { return half; }
  uint32_t Alignment() const { return alignment; }
  const image_filter::FastPath* Fast() const { return fastPath; }
};

// The next `n`-th nothrow array allocation (0 = the next one) returns null;
// -1 disarms. FailedAllocations counts the ones that did.
void FailAllocationAfter(long n);
long FailedAllocations();
// False where a tool such as valgrind replaces the allocation functions.
bool CanFailAllocations();

struct Image {
  uint32_t width = 0, height = 0, bpp = 8, alignment = 1;
  size_t rowBytes = 0;
  std::vector<uint8_t> bytes;  // height rows of rowBytes, padding included
  uint32_t Channels() const { return bpp / 8; }
};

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

// Streams img through f in the given bands (first band first) plus the final
// flush, writing into dst. Fails the test on any unexpected result.
void StreamBands(CImageFilter& f, const Image& img, const std::vector<uint32_t>& bands,
                 std::vector<uint8_t>& dst);

// A random split of `height` rows: a first band of at least `half` rows, then
// bands of 0, few (below 2 * half) and many rows.
std::vector<uint32_t> RandomBands(std::mt19937& rng, uint32_t height, uint32_t half);

inline reference::Kernel MakeKernel(uint32_t size, uint32_t divisor, uint32_t bias,
                                    std::vector<int32_t> w) {
  reference::Kernel k;
  k.size = size;
  k.divisor = divisor;
  k.bias = bias;
  k.weights = std::move(w);
  return k;
}

inline int CreateFrom(CImageFilter& f, const reference::Kernel& k, unsigned alignment) {
  return f.Create(k.size, k.divisor, k.bias, k.weights.data(), alignment);
}

#endif
