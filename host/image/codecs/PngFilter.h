// SPDX-License-Identifier: MIT
// PNG's row filters for the encoder (PngFilter.cpp): every filtered form of a
// row, and the usual adaptive choice among them.
#pragma once

#include <cstddef>

namespace hostimage {
namespace codec {

// The five filtered forms of row (n bytes, pixels of bpp bytes; prior is the
// row above, zeros for the first) into lines[0..4], each 1 + n bytes with the
// filter type first; returns the one whose bytes, taken as signed, add up to
// the least absolute sum, with its type byte set.
const unsigned char* FilterPngRow(const unsigned char* row, const unsigned char* prior, size_t n,
                                  unsigned bpp, unsigned char* const lines[5]);

}  // namespace codec
}  // namespace hostimage
