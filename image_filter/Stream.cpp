// SPDX-License-Identifier: MIT
// CImageFilter::Apply and the stream behind it: an image through the filter
// in bands of rows, at any strides of the caller's rows. The object carries the
// last 2 * half rows of the row stream (half copies of the first row, the image
// rows, half copies of the last row) from call to call, so its output lags its
// input by half rows. One block per stream, made by the first band and kept for
// later images of the same geometry, holds the carried rows, a window of half
// to 2 * half band rows behind them (as many as the first band had past its
// first half rows) and the calling thread's kernel scratch: at most 4 * half
// rows and KERNEL_SCRATCH_BYTES, whatever the height or the band sizes, and
// 3 * half rows for a caller that streams a row or two at a time. Where the
// vector kernel takes every tile, it reads each row where it lies (carried or
// in the band) and nothing is copied into the window; otherwise rows whose
// neighbourhood reaches into the carried rows are centred in that window, the
// others straight in the caller's band. The output of a call is one job for the
// worker pool, cut into tiles by the tile planner (one strip of row slices
// where the destination's pages are still to be faulted in). A call either
// succeeds completely or returns -1 having changed nothing.
#include "ImageFilter.h"
#include "RowKernel.h"
#include "TilePlan.h"
#include "WorkerPool.h"

#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

struct CImageFilter::Geometry {
  uint32_t width;    // pixels per row
  uint32_t bpp;      // 8 or 24, or 16 and 32 with an alpha byte last
  uint32_t step;     // bytes per pixel
  uint32_t colour;   // bytes of a pixel that are filtered: step, or step - 1 (the alpha copied)
  size_t rowBytes;   // L: the block's rows, start of one to the start of the next
  size_t srcStride;  // the caller's band rows
  size_t dstStride;  // the caller's output rows
  uint32_t half;
  size_t border;           // B: the bytes of half pixels
  size_t pixelBytes;       // the bytes of a row that hold pixels
  uint64_t rowWork;        // samples of a row times the kernel's non-zero taps
  unsigned char* scratch;  // kernel working memory of the thread using this copy

  // What one Advance hands to its slices. Output row r (from `base` on) is
  // centred on input row r + half, input rows counted from the first carried
  // row: below 2 * half they lie in the block, the others in the band; the
  // centre rows below `near` are taken from the block's copy of the band's
  // first rows, so that they have their neighbours in one buffer. With
  // `inPlace` there is no copy: the vector kernel stores every pixel, reading
  // each input row where it lies, and a centre row is read only for its
  // borders.
  struct Rows {
    const CImageFilter* filter;
    const Geometry* g;
    const unsigned char* block;
    const unsigned char* band;
    size_t bandStride;  // the block's row length where the band is the window
    uint32_t near;
    uint32_t base;
    unsigned char* dst;  // output row 0
    bool inPlace;
  };
  static void FilterTile(void* context, uint32_t first, uint32_t end, uint32_t column0,
                         uint32_t column1, unsigned char* scratch);
  static void RunJob(const CImageFilter& f, image_filter::TileJob job, Rows* rows,
                     unsigned char* scratch);
  static void FilterSpan(const CImageFilter& f, const unsigned char* row, size_t stride,
                         unsigned char* out, const Geometry& g, uint32_t column0, uint32_t column1,
                         uint32_t done);
  // Columns a job is split over: the filtered pixels, or 1 for a row that
  // has none between its borders.
  uint32_t Columns() const {
    return width > 2 * static_cast<uint64_t>(half) ? width - 2 * half : 1;
  }
  // Whether the vector kernel stores every pixel of every tile of a job cut
  // into strips of `unit` pixels: it runs for `f`, each row has pixels
  // between its borders, and each tile spans at least VECTOR_MAX_LANES
  // samples (a strip is `unit` pixels wide or more, or all of them). Its rows
  // are then read where they lie, with no copy of the band's first rows.
  bool VectorTakesAll(const CImageFilter& f, uint32_t unit) const {
    if (f.fastPath == nullptr || f.fastPath->rowsKernel == nullptr ||
        width <= 2 * static_cast<uint64_t>(half))
      return false;
    const uint64_t least = Columns() < unit ? Columns() : unit;
    return least * step >= image_filter::VECTOR_MAX_LANES;
  }
  // The tile request of `rows` output rows, strips multiples of `unit` wide.
  image_filter::TileJob Tiles(uint32_t rows, uint32_t unit) const {
    return {rows, Columns(), unit, step, half, rows * rowWork};
  }
};

namespace {

// Strip widths are multiples of this many pixels: at least one vector of
// samples on every target, so the vector kernel takes each strip whole.
const uint32_t STRIP_UNIT_PIXELS = 64;
static_assert(STRIP_UNIT_PIXELS >= image_filter::VECTOR_MAX_LANES,
              "a strip holds a vector of samples of one byte each");

// A stream's block: its rows (the carried rows and the window), then the
// calling thread's kernel scratch at its alignment. Null when it cannot be had.
inline unsigned char* NewBlock(uint64_t rowsBytes) {
  const uint64_t bytes =
      rowsBytes + image_filter::KERNEL_SCRATCH_ALIGN + image_filter::KERNEL_SCRATCH_BYTES;
  if (rowsBytes > SIZE_MAX / 2 || bytes > SIZE_MAX) return nullptr;
  return new (std::nothrow) unsigned char[static_cast<size_t>(bytes)];
}

inline unsigned char* ScratchOf(unsigned char* block, size_t rowsBytes) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(block + rowsBytes);
  const uintptr_t mask = image_filter::KERNEL_SCRATCH_ALIGN - 1;
  return block + rowsBytes + (((at + mask) & ~mask) - at);
}

// The vector kernels do a tap in a fraction of the time of the slowest row
// path, which the pool's least work per slice is counted in: their jobs count
// this share of it. A band of 2000 x 1500 gray pixels through a 3 x 3 kernel
// (some 6 us on one thread) ran slower on 2 to 8 threads than on one; it now
// runs on the calling thread, while bands of 4000 RGB pixels still take 8.
const uint64_t VECTOR_TAP_SHARE = 2;

// Output of fewer bytes than this is split into strips without a look at
// its pages.
const size_t FRESH_CHECK_MIN_BYTES = 256 * 1024;

// True when some page of the output is not yet in memory (a fresh
// destination): the threads of neighbouring strips would all fault the same
// pages at once, each zeroing a page of its own for the same address, then
// contend for the page table; row slices fault each page on one thread.
bool FreshPages(unsigned char* dst, size_t bytes) {
  if (bytes < FRESH_CHECK_MIN_BYTES) return false;
  static const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t end = reinterpret_cast<uintptr_t>(dst) + bytes;
  unsigned char resident[256];
  for (uintptr_t at = reinterpret_cast<uintptr_t>(dst) & ~(page - 1); at < end;) {
    const uintptr_t pages = (end - at + page - 1) / page;
    const size_t n = pages < sizeof resident ? size_t(pages) : sizeof resident;
    if (mincore(reinterpret_cast<void*>(at), n * page, resident) != 0) return false;
    for (size_t k = 0; k < n; ++k)
      if ((resident[k] & 1) == 0) return true;
    at += n * page;
  }
  return false;
}

inline uint64_t NonZeroTaps(const tagFILTERINFO* info) {
  const uint64_t taps = image_filter::NonZeroWeights(info);
  return taps != 0 ? taps : 1;
}

}  // namespace

namespace {

// Copies the last byte of every pixel of `step` (2 or 4) bytes, `bytes` of
// pixels from `from` into `to`: eight bytes at a time through a mask of the
// alpha bytes, then the pixels that are left one by one.
inline void CopyAlpha(const unsigned char* from, unsigned char* to, size_t bytes, uint32_t step) {
  unsigned char maskBytes[8];
  for (uint32_t i = 0; i < 8; ++i) maskBytes[i] = i % step == step - 1 ? 0xFF : 0;
  uint64_t mask;
  std::memcpy(&mask, maskBytes, 8);
  size_t at = 0;
  for (; at + 8 <= bytes; at += 8) {
    uint64_t source, target;
    std::memcpy(&source, from + at, 8);
    std::memcpy(&target, to + at, 8);
    target = (target & ~mask) | (source & mask);
    std::memcpy(to + at, &target, 8);
  }
  for (at += step - 1; at < bytes; at += step) to[at] = from[at];
}

}  // namespace

bool CImageFilter::SameStream(const Geometry& g) const {
  return carryRows != nullptr && streamWidth == g.width && streamBpp == g.bpp &&
         streamAlignment == alignment;
}

// Filtered pixels [column0, column1) of the output row at `out` from the row
// at `row`, which has half rows above and below it `stride` bytes apart; the
// first `done` of them are already in `out`. The strip at the left edge copies
// the left border, the one at the right edge the right border; padding is
// left untouched.
void CImageFilter::Geometry::FilterSpan(const CImageFilter& f, const unsigned char* row,
                                        size_t stride, unsigned char* out, const Geometry& g,
                                        uint32_t column0, uint32_t column1, uint32_t done) {
  if (g.width <= 2 * static_cast<uint64_t>(g.half)) {
    // Every pixel lies within half of a side.
    if (column0 == 0) std::memcpy(out, row, g.pixelBytes);
    return;
  }
  const uint32_t pixels = g.width - 2 * g.half;
  if (column0 == 0) std::memcpy(out, row, g.border);
  const uint32_t span = column1 - column0;
  const size_t start = g.border + static_cast<size_t>(column0) * g.step;
  if (done < span && f.fastPath != nullptr) {
    const size_t at = start + static_cast<size_t>(done) * g.step;
    image_filter::RowJob job = {f.GetFilterInfo(),
                                row + at,
                                out + at,
                                span - done,
                                g.step,
                                static_cast<uint32_t>(stride),
                                g.half,
                                f.symmetric,
                                g.scratch,
                                f.fastPath};
    done += f.fastPath->rowKernel(job);
  }
  // The per-sample path finishes what the row kernels left.
  const size_t end = start + static_cast<size_t>(span) * g.step;
  if (g.colour == g.step) {
    for (size_t i = start + static_cast<size_t>(done) * g.step; i < end; ++i)
      out[i] = static_cast<unsigned char>(f.Process(row + i, g.step, stride));
  } else {
    for (size_t p = start + static_cast<size_t>(done) * g.step; p < end; p += g.step)
      for (size_t c = 0; c < g.colour; ++c)
        out[p + c] = static_cast<unsigned char>(f.Process(row + p + c, g.step, stride));
    // Every sample reads only its own channel (neighbours lie whole pixels
    // away), so the colour bytes are those of the image without alpha; the row
    // kernels filtered the alpha bytes as a channel too, and the source's go
    // back over them.
    CopyAlpha(row + start, out + start, end - start, g.step);
  }
  if (column1 == pixels) std::memcpy(out + end, row + end, g.border);
}

// Output rows [first, end), filtered pixels [column0, column1), of one
// Advance, on one thread with its scratch.
void CImageFilter::Geometry::FilterTile(void* context, uint32_t first, uint32_t end,
                                        uint32_t column0, uint32_t column1,
                                        unsigned char* scratch) {
  const Rows& rows = *static_cast<const Rows*>(context);
  const CImageFilter& f = *rows.filter;
  Geometry g = *rows.g;
  g.scratch = scratch;
  const size_t L = g.rowBytes, S = rows.bandStride, D = g.dstStride;
  const size_t carried = 2 * size_t(g.half);
  auto input = [&](size_t k) {
    return k < carried ? rows.block + k * L : rows.band + (k - carried) * S;
  };
  // The centre row of output row r and the stride of its neighbours.
  auto centre = [&](size_t r) {
    if (rows.inPlace) return input(r + g.half);
    return r < rows.near ? rows.block + (g.half + r) * L : rows.band + (r - g.half) * S;
  };
  auto strideOf = [&](size_t r) { return r < rows.near ? L : S; };
  first += rows.base;
  end += rows.base;
  const image_filter::FastPath* fast = f.fastPath;
  if (fast != nullptr && fast->rowsKernel != nullptr &&
      g.width > 2 * static_cast<uint64_t>(g.half)) {
    // The vector kernel takes the strip in runs of rows, each input row where
    // it lies.
    const size_t offset = g.border + static_cast<size_t>(column0) * g.step;
    for (uint32_t at = first; at < end; at += image_filter::ROWS_WINDOW) {
      const uint32_t count =
          end - at < image_filter::ROWS_WINDOW ? end - at : image_filter::ROWS_WINDOW;
      const unsigned char* in[image_filter::ROWS_WINDOW + 2 * image_filter::PLAN_MAX_HALF];
      for (size_t k = 0; k < count + carried; ++k) in[k] = input(at + k) + offset;
      const image_filter::RowsJob job = {&fast->plan, in,     rows.dst + at * D + offset,
                                         D,           count,  column1 - column0,
                                         g.step,      g.half, scratch};
      const uint32_t done = fast->rowsKernel(job);
      for (uint32_t r = at; r < at + count; ++r)
        FilterSpan(f, centre(r), strideOf(r), rows.dst + r * D, g, column0, column1, done);
    }
  } else {
    for (uint32_t r = first; r < end; ++r)
      FilterSpan(f, centre(r), strideOf(r), rows.dst + r * D, g, column0, column1, 0);
  }
}

// Copies `rows` rows of `bytes` bytes between row layouts; one copy where
// both are the block's.
inline void CopyRows(unsigned char* to, size_t toStride, const unsigned char* from,
                     size_t fromStride, size_t rows, size_t bytes) {
  if (rows == 0) return;
  if (toStride == fromStride && toStride == bytes) {
    std::memcpy(to, from, rows * bytes);
    return;
  }
  for (size_t r = 0; r < rows; ++r) std::memcpy(to + r * toStride, from + r * fromStride, bytes);
}

// Runs one job of a stream's tiles. Where the job may be cut into strips
// (its unit is narrower than its columns), the filter's tuner gives it its
// shape, and the time of a job that ran on several threads goes to it.
void CImageFilter::Geometry::RunJob(const CImageFilter& f, image_filter::TileJob job, Rows* rows,
                                    unsigned char* scratch) {
  using image_filter::CShapeTuner;
  CShapeTuner* tuner =
      f.fastPath != nullptr && job.unit < job.columns ? &f.fastPath->tiles : nullptr;
  const unsigned candidate = tuner != nullptr ? tuner->Choose(&job) : CShapeTuner::SETTLED;
  if (candidate == CShapeTuner::SETTLED) {
    image_filter::RunTiles(job, &Geometry::FilterTile, rows, scratch);
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  const unsigned threads = image_filter::RunTiles(job, &Geometry::FilterTile, rows, scratch);
  const auto took = std::chrono::steady_clock::now() - start;
  if (threads > 1)
    tuner->Record(candidate,
                  uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()),
                  job.rows);
}

// Feeds `count` rows at `band` (g.srcStride apart) after the 2 * half carried
// rows at the start of `block`, writing `count` output rows at `dst`
// (g.dstStride apart), and leaves the last 2 * half rows of the stream carried.
// The output rows that reach into the carried rows (the first 2 * half) are
// centred in the block's window of `window` rows, which holds a copy of the
// band's first rows; with more of them than the window holds, they are made a
// window at a time, the carried rows sliding on in place. `band` may be the
// window itself (the flush), already filled, its rows the block's length apart.
void CImageFilter::Advance(unsigned char* block, uint32_t window, const unsigned char* band,
                           uint32_t count, unsigned char* dst, const Geometry& g) const {
  const size_t L = g.rowBytes, D = g.dstStride;
  unsigned char* windowRows = block + 2 * size_t(g.half) * L;
  const size_t S = band == windowRows ? L : g.srcStride;
  // Strips of a multiple of the unit, or row slices (one strip) for a fresh
  // destination.
  const uint32_t columns = g.Columns();
  const uint32_t unit = FreshPages(dst, size_t(count) * D) ? columns : STRIP_UNIT_PIXELS;
  const uint32_t carried = 2 * g.half;
  const uint32_t near = count < carried ? count : carried;
  if (g.VectorTakesAll(*this, unit)) {
    // One job for the whole band, every row read where it lies; then the
    // carried rows slide on by the band's rows.
    Geometry::Rows all = {this, &g, block, band, S, 0, 0, dst, true};
    Geometry::RunJob(*this, g.Tiles(count, unit), &all, g.scratch);
    if (count < carried) {
      std::memmove(block, block + size_t(count) * L, size_t(carried - count) * L);
      CopyRows(block + size_t(carried - count) * L, L, band, S, count, L < S ? L : S);
    } else {
      CopyRows(block, L, band + size_t(count - carried) * S, S, carried, L < S ? L : S);
    }
    return;
  }
  if (near <= window) {
    // One job for the whole band.
    if (band != windowRows) CopyRows(windowRows, L, band, S, near, L < S ? L : S);
    Geometry::Rows all = {this, &g, block, band, S, near, 0, dst, false};
    Geometry::RunJob(*this, g.Tiles(count, unit), &all, g.scratch);
    if (count < carried)
      std::memmove(block, block + size_t(count) * L, size_t(carried) * L);
    else
      CopyRows(block, L, band + size_t(count - carried) * S, S, carried, L < S ? L : S);
    return;
  }
  for (uint32_t done = 0; done < near;) {
    const uint32_t rows = near - done < window ? near - done : window;
    CopyRows(windowRows, L, band + size_t(done) * S, S, rows, L < S ? L : S);
    Geometry::Rows piece = {this, &g, block, windowRows, L, rows, 0, dst + size_t(done) * D, false};
    Geometry::RunJob(*this, g.Tiles(rows, unit), &piece, g.scratch);
    std::memmove(block, block + size_t(rows) * L, size_t(carried) * L);
    done += rows;
  }
  if (count <= carried) return;
  // The rest lies wholly in the band.
  Geometry::Rows rest = {this, &g, block, band, S, 0, carried, dst, false};
  Geometry::RunJob(*this, g.Tiles(count - carried, unit), &rest, g.scratch);
  CopyRows(block, L, band + size_t(count - carried) * S, S, carried, L < S ? L : S);
}

bool CImageFilter::Resume(unsigned long width, unsigned bpp, uint32_t height, uint32_t row,
                          const unsigned char* rows, uint32_t first, uint32_t count,
                          size_t stride) {
  if (filterInfo == nullptr || (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)) return false;
  if (alignment == 0 || height == 0) return false;
  if (width == 0 || width > 0xFFFFFFFFul) return false;
  const uint64_t bits = static_cast<uint64_t>(width) * bpp + 8ull * alignment - 1;
  if (bits > 0xFFFFFFFFull) return false;
  const size_t L = ImageWidthBytes(width, bpp, alignment);
  const uint32_t h = half;
  if (count > 1 && stride < L) return false;
  // The window of a resumed stream is 2 * half rows: every band's near rows
  // then go in one job.
  const uint32_t window = 2 * h;
  Geometry g;
  g.width = static_cast<uint32_t>(width);
  g.bpp = bpp;
  if (!SameStream(g) || streamWindow < window) {
    unsigned char* block = NewBlock((2 * uint64_t(h) + window) * L);
    if (block == nullptr) return false;
    delete[] carryRows;
    carryRows = block;
    streamWindow = window;
  }
  // Carried row j is image row row - half + j, clamped to the image, as the
  // first band's copies of the first row and the flush's of the last make it.
  for (uint32_t j = 0; j < 2 * h; ++j) {
    int64_t r = int64_t(row) - h + j;
    if (r < 0) r = 0;
    if (r > int64_t(height) - 1) r = int64_t(height) - 1;
    if (r < int64_t(first) || r >= int64_t(first) + count) {
      streamWidth = 0;  // the carried rows are not a stream's now
      return false;
    }
    std::memcpy(carryRows + size_t(j) * L, rows + size_t(r - first) * stride, L);
  }
  streamWidth = g.width;
  streamBpp = bpp;
  streamAlignment = alignment;
  return true;
}

int CImageFilter::Apply(unsigned long width, unsigned long count, unsigned bpp,
                        const unsigned char* src, FilterStage stage, unsigned char* dst) {
  // A first band needs half rows (the engine's stream alone takes a shorter
  // image whole, see BandStream.h).
  if (stage == STAGE_FIRST && count < half) return -1;
  if (filterInfo == nullptr || (bpp != 8 && bpp != 24) || alignment == 0 || width > 0xFFFFFFFFul)
    return -1;
  const size_t L = ImageWidthBytes(width, bpp, alignment);
  const long rows = Stream(width, stage == STAGE_LAST ? half : count, bpp, src, L, stage, dst, L);
  return rows < 0 ? -1 : static_cast<int>(size_t(rows) * L);
}

// The stream behind Apply and the band stream, for rows at any strides (of at
// least the pixels' bytes): FIRST and MIDDLE take `count` rows at src, FIRST
// with fewer than half rows only as the whole image (the rows below it are
// copies of its last, so only the flush may follow); LAST makes the next
// `count` (at most half) rows of the flush. bpp 16 and 32 are gray and RGB
// with an alpha byte after them: the alpha is copied, not filtered (Apply
// takes 8 and 24 alone). Returns the rows written at dst, or -1 having changed
// nothing.
long CImageFilter::Stream(unsigned long width, unsigned long count, unsigned bpp,
                          const unsigned char* src, size_t srcStride, FilterStage stage,
                          unsigned char* dst, size_t dstStride) {
  if (filterInfo == nullptr || (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)) return -1;
  if (stage != STAGE_FIRST && stage != STAGE_MIDDLE && stage != STAGE_LAST) return -1;
  if (width > 0xFFFFFFFFul || alignment == 0) return -1;
  // The row length in 32 bits, refused where a step of it would wrap.
  const uint64_t bits = static_cast<uint64_t>(width) * bpp + 8ull * alignment - 1;
  if (bits > 0xFFFFFFFFull) return -1;

  Geometry g;
  g.width = static_cast<uint32_t>(width);
  g.bpp = bpp;
  g.step = bpp >> 3;
  g.colour = bpp == 16 || bpp == 32 ? g.step - 1 : g.step;
  g.rowBytes = ImageWidthBytes(width, bpp, alignment);
  g.half = half;
  g.border = static_cast<size_t>(half) * g.step;
  g.pixelBytes = static_cast<size_t>(g.width) * g.step;
  g.srcStride = srcStride;
  g.dstStride = dstStride;
  const size_t L = g.rowBytes;
  const size_t h = half;

  // Rows this call takes from src and rows it writes at dst.
  uint64_t taken = 0, written = 0;
  if (count > 0xFFFFFFFFul) return -1;
  if (stage == STAGE_LAST) {
    if (count > h) return -1;
    written = count;
  } else {
    taken = count;
    written = stage == STAGE_FIRST ? (count > h ? count - h : 0) : count;
  }
  if (stage != STAGE_FIRST && !SameStream(g)) return -1;
  if (written * SRC_max(L, dstStride) > static_cast<uint64_t>(INT_MAX)) return -1;
  if ((taken != 0 && src == nullptr) || (written != 0 && dst == nullptr)) return -1;
  if ((taken > 1 && srcStride < g.pixelBytes) || (written > 1 && dstStride < g.pixelBytes))
    return -1;

  g.rowWork = uint64_t(g.pixelBytes) * NonZeroTaps(GetFilterInfo());
  if (fastPath != nullptr && fastPath->rowsKernel != nullptr) g.rowWork /= VECTOR_TAP_SHARE;
  if (stage == STAGE_FIRST) {
    if (count == 0) return -1;
    // The window takes the first band's rows beyond the first half, from half
    // (enough for the flush) to 2 * half rows. A new image of the same geometry
    // keeps a block whose window is large enough, or any block when no larger
    // one can be had.
    const uint64_t rest = count > h ? count - h : 0;
    const uint32_t window = static_cast<uint32_t>(rest < h ? h : rest > 2 * h ? 2 * h : rest);
    const bool same = SameStream(g);
    if (!same || streamWindow < window) {
      unsigned char* block = NewBlock((2 * uint64_t(h) + window) * L);
      if (block == nullptr && !same) return -1;
      if (block != nullptr) {
        delete[] carryRows;
        carryRows = block;
        streamWindow = window;
      }
    }
    g.scratch = ScratchOf(carryRows, (2 * h + streamWindow) * L);
    // Start the row stream with half copies of the first row, then its first
    // half rows (of an image shorter than that: the image, then copies of
    // its last row).
    const size_t bytes = L < srcStride ? L : srcStride;
    for (size_t r = 0; r < h; ++r) std::memcpy(carryRows + r * L, src, bytes);
    const size_t head = count < h ? count : h;
    CopyRows(carryRows + h * L, L, src, srcStride, head, bytes);
    for (size_t r = head; r < h; ++r)
      std::memcpy(carryRows + (h + r) * L, carryRows + (h + head - 1) * L, L);
    if (count > h)
      Advance(carryRows, streamWindow, src + h * srcStride, static_cast<uint32_t>(count - h), dst,
              g);
  } else if (stage == STAGE_MIDDLE) {
    g.scratch = ScratchOf(carryRows, (2 * h + streamWindow) * L);
    Advance(carryRows, streamWindow, src, static_cast<uint32_t>(count), dst, g);
  } else if (count != 0) {
    // Go on with copies of the last row received, made in the window.
    g.scratch = ScratchOf(carryRows, (2 * h + streamWindow) * L);
    unsigned char* tail = carryRows + 2 * h * L;
    for (size_t r = 0; r < count; ++r) std::memcpy(tail + r * L, carryRows + (2 * h - 1) * L, L);
    Advance(carryRows, streamWindow, tail, static_cast<uint32_t>(count), dst, g);
  }
  streamWidth = g.width;
  streamBpp = bpp;
  streamAlignment = alignment;
  return static_cast<long>(written);
}
