// SPDX-License-Identifier: MIT
// PNG's row filters for the encoder. The loops are written for the
// vectoriser (no branch on the data, bytes summed in 32 bits a block at a
// time); they take most of an encoder thread's time on images that compress
// well.
#include "PngFilter.h"

#include <cstdint>
#include <cstdlib>

namespace hostimage {
namespace codec {
namespace {

// Bytes summed in 32 bits before the sums go into 64: 2^24 bytes of at most
// 128 each stay below 2^31.
constexpr size_t kSumBlock = size_t(1) << 24;

// The magnitude of a byte taken as signed.
inline unsigned Magnitude(unsigned char v) {
  const unsigned char negated = static_cast<unsigned char>(-v);
  return v < negated ? v : negated;
}

// The five filters of bytes [from, to) (all with a left neighbour), their
// magnitudes added to sums.
void FilterSpan(const unsigned char* __restrict row, const unsigned char* __restrict prior,
                size_t from, size_t to, unsigned bpp, unsigned char* __restrict sub,
                unsigned char* __restrict up, unsigned char* __restrict average,
                unsigned char* __restrict paeth, uint64_t sums[5]) {
  uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0;
  for (size_t i = from; i < to; ++i) {
    const int x = row[i], a = row[i - bpp], b = prior[i], c = prior[i - bpp];
    const unsigned char fs = static_cast<unsigned char>(x - a);
    const unsigned char fu = static_cast<unsigned char>(x - b);
    const unsigned char fa = static_cast<unsigned char>(x - ((a + b) >> 1));
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    const int predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
    const unsigned char fp = static_cast<unsigned char>(x - predicted);
    sub[i] = fs;
    up[i] = fu;
    average[i] = fa;
    paeth[i] = fp;
    s0 += Magnitude(static_cast<unsigned char>(x));
    s1 += Magnitude(fs);
    s2 += Magnitude(fu);
    s3 += Magnitude(fa);
    s4 += Magnitude(fp);
  }
  sums[0] += s0;
  sums[1] += s1;
  sums[2] += s2;
  sums[3] += s3;
  sums[4] += s4;
}

}  // namespace

const unsigned char* FilterPngRow(const unsigned char* row, const unsigned char* prior, size_t n,
                                  unsigned bpp, unsigned char* const lines[5]) {
  unsigned char* const none = lines[0] + 1;
  unsigned char* const sub = lines[1] + 1;
  unsigned char* const up = lines[2] + 1;
  unsigned char* const average = lines[3] + 1;
  unsigned char* const paeth = lines[4] + 1;
  uint64_t sums[5] = {0, 0, 0, 0, 0};
  // The first pixel has nothing on its left: Sub keeps it, Paeth predicts
  // the byte above.
  for (size_t i = 0; i < bpp && i < n; ++i) {
    const unsigned char x = row[i], b = prior[i];
    sub[i] = x;
    up[i] = static_cast<unsigned char>(x - b);
    average[i] = static_cast<unsigned char>(x - (b >> 1));
    paeth[i] = static_cast<unsigned char>(x - b);
    sums[0] += Magnitude(x);
    sums[1] += Magnitude(x);
    sums[2] += Magnitude(up[i]);
    sums[3] += Magnitude(average[i]);
    sums[4] += Magnitude(paeth[i]);
  }
  for (size_t from = bpp; from < n; from += kSumBlock) {
    const size_t to = n - from < kSumBlock ? n : from + kSumBlock;
    FilterSpan(row, prior, from, to, bpp, sub, up, average, paeth, sums);
  }
  for (size_t i = 0; i < n; ++i) none[i] = row[i];
  unsigned best = 0;
  for (unsigned k = 1; k < 5; ++k)
    if (sums[k] < sums[best]) best = k;
  lines[best][0] = static_cast<unsigned char>(best);
  return lines[best];
}

}  // namespace codec
}  // namespace hostimage
