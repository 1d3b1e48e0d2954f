// SPDX-License-Identifier: MIT
// Private to the engine and its callers in this library: the band geometry of
// one image streamed through a CImageFilter. It alone knows how many rows a
// band must take, how many it writes, how a band is cut into sub-runs with a
// probe between them, and what an image shorter than the kernel's half needs.
// The caller's rows may lie at any stride; nothing is staged or copied beyond
// the filter's own carried rows.
#ifndef IMAGE_FILTER_BANDSTREAM_H
#define IMAGE_FILTER_BANDSTREAM_H

#include "ImageFilter.h"

#include <cstddef>
#include <cstdint>

namespace image_filter {

// Work (samples times the taps the running path pays) of one sub-run: about
// 100 ms on the slowest row path, which does some 1.4 billion taps a second on
// one core, so that a single band of a large kernel still notices a
// cancellation request soon.
const uint64_t SUBRUN_WORK = uint64_t(1) << 27;

// For tests: the work of one sub-run (SUBRUN_WORK by default; 0 restores
// it), so that small fixtures are cut into several.
void SetSubRunWork(uint64_t work);
// The work of one sub-run now.
uint64_t SubRunWork();

// The probe between two sub-runs: true asks the stream to stop.
typedef bool (*StopProbe)(void* context);

enum BandOutcome { BAND_OK, BAND_STOPPED, BAND_FAILED };

// What one Feed did: its outcome and the output rows it wrote at dst (all of
// them only for BAND_OK).
struct BandFed {
  BandOutcome outcome;
  uint32_t rows;
};

class CBandStream {
 public:
  // An image of `height` rows of `width` pixels of `bpp` bits, streamed from
  // its first band on through `filter`, which must hold a record for as long
  // as the stream is used. 8 and 24 are gray and RGB; 16 and 32 are gray and
  // RGB followed by an alpha byte, which is copied unchanged while the colour
  // bytes come out exactly as those of the same image without it.
  CBandStream(CImageFilter& filter, uint32_t width, uint32_t height, uint32_t bpp);

  // Whether rows of `width` pixels of `bpp` bits fit the engine's 32-bit row
  // arithmetic; no band of wider rows is taken.
  static bool RowsFit(uint64_t width, uint32_t bpp);

  // Source rows the first band must take at least: half, or the whole image
  // when it is shorter than that.
  uint32_t FirstRows() const;
  // Output rows a band of `count` source rows at `stage` writes, so that a
  // caller can make room for them: a first band that takes the whole of an
  // image shorter than half writes all its rows (it flushes too), the flush
  // (STAGE_LAST, count ignored) the image's last half rows.
  uint32_t RowsOut(uint32_t count, FilterStage stage) const;
  // Output rows of one sub-run: SUBRUN_WORK of the path that runs (every
  // tap of the kernel for the per-sample path, the non-zero taps for the row
  // and vector kernels), and at least one row for every thread.
  uint32_t SubRunRows() const;
  // Taps one sample costs on the path the filter runs.
  static uint64_t TapsPerSample(const CImageFilter& filter);

  // Streams one band: `count` source rows at `src` (`srcStride` bytes apart;
  // none for STAGE_LAST) writing RowsOut(count, stage) rows at `dst`
  // (`dstStride` bytes apart), in sub-runs with `probe` asked between two of
  // them; returns the rows written. An image shorter than half is taken whole
  // by its first band, which flushes it too and ends the stream.
  // BAND_STOPPED: the probe asked to stop; BAND_FAILED: a band out of order,
  // of rows too wide, or no memory. Either way the stream is over.
  BandFed Feed(const unsigned char* src, size_t srcStride, uint32_t count, FilterStage stage,
               unsigned char* dst, size_t dstStride, StopProbe probe, void* context);

 private:
  CImageFilter& filter_;
  uint32_t width_, height_, bpp_, half_;
  uint64_t taps_;     // TapsPerSample of the filter, fixed while it streams
  uint32_t fed_ = 0;  // source rows taken so far
  bool over_ = false;
  // One call of the filter's stream in sub-runs (see Feed); *wrote counts
  // the rows written.
  BandOutcome Run(const unsigned char* src, size_t srcStride, uint32_t count, FilterStage stage,
                  unsigned char* dst, size_t dstStride, StopProbe probe, void* context,
                  uint32_t* wrote);
};

}  // namespace image_filter

#endif
