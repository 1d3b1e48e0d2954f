// SPDX-License-Identifier: MIT
// The PNG encoder: the rows filtered and compressed in pieces on several
// threads (one piece, on the calling thread alone, for a small image), written
// in order by the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Codec.h"

namespace hostimage {
namespace codec {

// How a PNG's rows are split: rows of each piece compressed on its own, the
// pieces, the threads that compress them and the pieces in flight at most
// (compressed and not yet written), which bounds the memory.
struct PngPiecePlan {
  uint32_t pieceRows;
  uint32_t pieces;
  unsigned threads;
  unsigned window;
};

// The split of height rows of rowBytes bytes (the filter byte not counted) on
// at most threads threads; pieceRows 0 chooses the rows by size.
PngPiecePlan PlanPngPieces(uint32_t height, size_t rowBytes, unsigned threads, uint32_t pieceRows);

// The threads a PNG encode may use: FILTER_THREADS when it is a count, else
// the processors this process may run on.
unsigned PngEncoderThreads();

// Writes the whole file (signature, header, pixel data, end) of b, whose
// pixels have channels bytes, to out as plan says. Progress is reported, and
// the sink written, on the calling thread only. False with the reason in
// error ("cancelled", the sink's reason, or the encoder's).
bool EncodePngPieces(const BitmapBuffer& b, unsigned channels, const PngPiecePlan& plan,
                     CByteSink* out, CProgress* progress, char* error);

}  // namespace codec
}  // namespace hostimage
