// SPDX-License-Identifier: MIT
// Private to the engine and its callers in this library: the whole-image
// schedule. A range of output rows is cut into full-width slabs of
// consecutive rows, claimed by the pool's workers as they come free; each
// worker streams its slab top to bottom through a filter of its own (its own
// carried rows), in chunks of bounded work, with no barrier until the range
// is done. The calling thread watches: it reports progress, probes for a stop
// and waits; with no progress function it is one of the threads and probes
// between its chunks. The result is the band stream's, byte for byte.
#ifndef IMAGE_FILTER_SLABS_H
#define IMAGE_FILTER_SLABS_H

#include "ImageFilter.h"

#include <cstddef>
#include <cstdint>

namespace image_filter {

// Least rows of a slab. A slab starts by copying the 2 * half rows around its
// first row into its carried rows (it filters none of them twice); with this
// many rows that copy stays under 5 % of the slab's work for every kernel,
// and a claim, its locks and its start cost little beside the rows.
const uint32_t SLAB_MIN_ROWS = 16;
// Reports come at each even percentage of the rows done, and when this many
// milliseconds passed without one.
const unsigned SLAB_REPORT_MS = 100;
// The calling thread probes for a stop at least this often while it waits.
const unsigned SLAB_PROBE_MS = 10;
// A calling thread that filtered slabs itself and has none left watches the
// others' last rows this many microseconds before it sleeps.
const unsigned SLAB_SPIN_US = 1000;

// Where the slabs find their rows: `source` opens image rows [first, first +
// count) for reading, `target` output rows for writing (each returns the
// first row and sets *stride, or null to fail the run), `release` closes what
// either opened (`target`: what `target` opened). Called from any worker at once.
struct SlabRows {
  const unsigned char* (*source)(void* context, uint32_t first, uint32_t count, size_t* stride);
  unsigned char* (*target)(void* context, uint32_t first, uint32_t count, size_t* stride);
  void (*release)(void* context, const unsigned char* rows, bool target);
  void* context;
};

// What the calling thread is told and asked while it waits. `progress` gets
// the percentage 0..99 of the rows done (0 first, then every even percentage
// as it is passed, and the current one again after SLAB_REPORT_MS without a
// report); true stops the run. `probe` is asked every SLAB_PROBE_MS; true
// stops. Either may be null. With `holdWorkers`, no worker runs while
// `progress` does (it may run code that frees what the rows lie in).
struct SlabWatch {
  bool (*progress)(void* context, unsigned percent);
  bool (*probe)(void* context);
  void* context;
  bool holdWorkers;
};

enum SlabOutcome { SLAB_OK, SLAB_STOPPED, SLAB_FAILED };

class CSlabStream {
 public:
  // Filters output rows [first, end) of an image of `height` rows of `width`
  // pixels of `bpp` bits (8 or 24, or 16 and 32 with an alpha byte last, which
  // is copied) with `filter`'s kernel, over `threads` threads, the calling
  // one included when the watch has no progress function (0: PoolThreads());
  // the filter itself is not changed. SLAB_STOPPED:
  // the watch asked to stop, SLAB_FAILED: no kernel, rows too wide, a row
  // range that could not be opened, or no memory. The rows written so far
  // then stay written; every worker has stopped by the return.
  static SlabOutcome Run(const CImageFilter& filter, uint32_t width, uint32_t height, uint32_t bpp,
                         uint32_t first, uint32_t end, unsigned threads, const SlabRows& rows,
                         const SlabWatch& watch);

  // Rows of one chunk of a slab: with `reports`, a fiftieth of `rows`;
  // without, SUBRUN_WORK of the path that runs. At least 4 * half rows, but
  // at most SUBRUN_WORK (so a stop is seen soon), and at least one.
  static uint32_t ChunkRows(const CImageFilter& filter, uint32_t width, uint32_t bpp, uint32_t rows,
                            bool reports);
  // Threads the last Run on the calling thread used (1 when it ran there
  // alone, its chunks' jobs too).
  static unsigned LastThreads();

  // The filter's stream, for the slab loop.
  static long Stream(CImageFilter& f, uint32_t width, uint32_t count, uint32_t bpp,
                     const unsigned char* src, size_t srcStride, FilterStage stage,
                     unsigned char* dst, size_t dstStride);
  static bool Resume(CImageFilter& f, uint32_t width, uint32_t bpp, uint32_t height, uint32_t row,
                     const unsigned char* rows, uint32_t first, uint32_t count, size_t stride);
};

}  // namespace image_filter

#endif
