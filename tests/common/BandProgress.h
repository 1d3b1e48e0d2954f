// SPDX-License-Identifier: MIT
// The progress percentages a successful Filter run reports, worked out from
// the band rule alone: one report before each band, and bands of height / 50
// rows (the whole image when that is 7 rows or fewer), the first at least the
// kernel's half rows, at most 50 of them.
#ifndef TESTS_COMMON_BANDPROGRESS_H
#define TESTS_COMMON_BANDPROGRESS_H

#include <cmath>
#include <cstdint>
#include <vector>

namespace reference {

// A run reports before each of at most this many bands.
const int kMaxBands = 50;
// Band heights of this many rows or fewer give one band of the whole image.
const int kMinBandRows = 7;

// The percentages for an image of `height` rows and a kernel of `half` rows
// each side (0: whatever the first band holds is enough).
inline std::vector<int> BandPercentages(unsigned height, unsigned half = 0) {
  int band = int(std::floor(height / double(kMaxBands)));
  if (band <= kMinBandRows) band = int(height);
  std::vector<int> list;
  uint64_t fed = 0;
  for (int i = 0; i < kMaxBands; ++i) {
    list.push_back(height != 0 ? int(fed * 100.0 / height) : 0);
    if (i == 0) {
      if (height == 0 || height < half) break;
      fed += unsigned(band) < half ? half : unsigned(band);
    } else {
      fed += unsigned(band);
    }
    if (uint64_t(height) <= fed + unsigned(band)) break;
  }
  return list;
}

}  // namespace reference

#endif
