// CImageFilter::Apply: streams an image through the filter in bands of rows.
// The object carries the last 2 * half rows of the row stream (half copies of
// the first row, the image rows, half copies of the last row) from call to
// call, so its output lags its input by half rows. Extra memory is 2 * half
// carried rows plus a work area of at most 4 * half rows, whatever the height.
// A call either succeeds completely or returns -1 having changed nothing.
#include "ImageFilter.h"
#include "RowKernel.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <new>

struct CImageFilter::Geometry {
  uint32_t width;   // pixels per row
  uint32_t bpp;     // 8 or 24
  uint32_t step;    // bytes per pixel
  size_t rowBytes;  // L: start of one row to the start of the next
  uint32_t half;
  size_t border;      // B: the bytes of half pixels
  size_t pixelBytes;  // the bytes of a row that hold pixels
};

namespace {

inline unsigned char* NewRows(size_t rows, size_t rowBytes) {
  return new (std::nothrow) unsigned char[rows * rowBytes];
}

}  // namespace

bool CImageFilter::SameStream(const Geometry& g) const {
  return carryRows != nullptr && streamWidth == g.width && streamBpp == g.bpp &&
         streamAlignment == alignment;
}

// One output row from the row at `row`, which has half rows above and below
// it: the border pixels copied, the pixels between filtered, padding
// untouched. The first `done` filtered pixels are already in `out`.
void CImageFilter::FilterRow(const unsigned char* row, unsigned char* out, const Geometry& g,
                             uint32_t done) const {
  if (g.width < 2 * static_cast<uint64_t>(g.half)) {
    // Every pixel lies within half of a side.
    std::memcpy(out, row, g.pixelBytes);
    return;
  }
  std::memcpy(out, row, g.border);
  const uint32_t pixels = g.width - 2 * g.half;
  if (done < pixels && fastPath != nullptr) {
    const size_t at = g.border + static_cast<size_t>(done) * g.step;
    image_filter::RowJob job = {GetFilterInfo(), row + at,  out + at,
                                pixels - done,   g.step,    static_cast<uint32_t>(g.rowBytes),
                                g.half,          symmetric, fastPath->scratch,
                                fastPath};
    done += fastPath->rowKernel(job);
  }
  // The per-sample path finishes what the row kernels left.
  const size_t end = g.border + static_cast<size_t>(pixels) * g.step;
  for (size_t i = g.border + static_cast<size_t>(done) * g.step; i < end; ++i)
    out[i] = static_cast<unsigned char>(Process(row + i, g.step, g.rowBytes));
  std::memcpy(out + end, row + end, g.border);
}

// Feeds `count` rows at `band` after the 2 * half rows at `carry`, writing
// `count` output rows at `dst`. Returns the next carried rows (a new array),
// or null, with nothing written, when memory ran out.
unsigned char* CImageFilter::Advance(const unsigned char* carry, const unsigned char* band,
                                     uint32_t count, unsigned char* dst, const Geometry& g) const {
  const size_t L = g.rowBytes;
  const size_t h = g.half;
  const size_t carried = 2 * h;
  const size_t joined = count < carried ? count : carried;  // band rows put in the work area
  unsigned char* work = NewRows(carried + joined, L);
  unsigned char* next = NewRows(carried, L);
  if (work == nullptr || next == nullptr) {
    delete[] work;
    delete[] next;
    return nullptr;
  }
  std::memcpy(work, carry, carried * L);
  if (joined != 0) std::memcpy(work + carried * L, band, joined * L);

  // Rows whose neighbourhood reaches into the carried rows are centred in
  // the work area; the rest are filtered in place in the caller's band.
  auto centre = [&](size_t r) { return r < joined ? work + (h + r) * L : band + (r - h) * L; };
  if (fastPath != nullptr && fastPath->rowsKernel != nullptr &&
      g.width >= 2 * static_cast<uint64_t>(h)) {
    // The vector kernel takes the band's rows in runs, each input row where
    // it lies: the carried rows in the work area, the band's in the band.
    const uint32_t pixels = g.width - 2 * g.half;
    for (size_t first = 0; first < count; first += image_filter::ROWS_WINDOW) {
      const size_t rows =
          count - first < image_filter::ROWS_WINDOW ? count - first : image_filter::ROWS_WINDOW;
      const unsigned char* in[image_filter::ROWS_WINDOW + 2 * image_filter::PLAN_MAX_HALF];
      for (size_t k = 0; k < rows + carried; ++k) {
        const size_t input = first + k;
        in[k] = (input < carried ? work + input * L : band + (input - carried) * L) + g.border;
      }
      const image_filter::RowsJob job = {&fastPath->plan,
                                         in,
                                         dst + first * L + g.border,
                                         L,
                                         static_cast<uint32_t>(rows),
                                         pixels,
                                         g.step,
                                         g.half,
                                         fastPath->scratch};
      const uint32_t done = fastPath->rowsKernel(job);
      for (size_t r = first; r < first + rows; ++r) FilterRow(centre(r), dst + r * L, g, done);
    }
  } else {
    for (size_t r = 0; r < count; ++r) FilterRow(centre(r), dst + r * L, g, 0);
  }

  if (count < carried)
    std::memcpy(next, work + count * L, carried * L);
  else
    std::memcpy(next, band + (count - carried) * L, carried * L);
  delete[] work;
  return next;
}

int CImageFilter::Apply(unsigned long width, unsigned long count, unsigned bpp,
                        const unsigned char* src, FilterStage stage, unsigned char* dst) {
  if (filterInfo == nullptr || (bpp != 8 && bpp != 24)) return -1;
  if (stage != STAGE_FIRST && stage != STAGE_MIDDLE && stage != STAGE_LAST) return -1;
  if (width > 0xFFFFFFFFul || alignment == 0) return -1;
  // The row length in 32 bits, refused where a step of it would wrap.
  const uint64_t bits = static_cast<uint64_t>(width) * bpp + 8ull * alignment - 1;
  if (bits > 0xFFFFFFFFull) return -1;

  Geometry g;
  g.width = static_cast<uint32_t>(width);
  g.bpp = bpp;
  g.step = bpp >> 3;
  g.rowBytes = ImageWidthBytes(width, bpp, alignment);
  g.half = half;
  g.border = static_cast<size_t>(half) * g.step;
  g.pixelBytes = static_cast<size_t>(g.width) * g.step;
  const size_t L = g.rowBytes;
  const size_t h = half;

  // Rows this call takes from src and rows it writes at dst.
  uint64_t taken = 0, written = 0;
  if (stage == STAGE_LAST) {
    written = h;
  } else {
    if (count > 0xFFFFFFFFul) return -1;
    taken = count;
    if (stage == STAGE_FIRST) {
      if (count < h) return -1;
      written = count - h;
    } else {
      written = count;
    }
  }
  if (stage != STAGE_FIRST && !SameStream(g)) return -1;
  if (written * L > static_cast<uint64_t>(INT_MAX)) return -1;
  if ((taken != 0 && src == nullptr) || (written != 0 && dst == nullptr)) return -1;

  unsigned char* next = nullptr;
  if (stage == STAGE_MIDDLE) {
    next = Advance(carryRows, src, static_cast<uint32_t>(count), dst, g);
  } else if (stage == STAGE_FIRST) {
    // Start the row stream with half copies of the first row.
    unsigned char* first = NewRows(2 * h, L);
    if (first == nullptr) return -1;
    for (size_t r = 0; r < h; ++r) std::memcpy(first + r * L, src, L);
    std::memcpy(first + h * L, src, h * L);
    next = Advance(first, src + h * L, static_cast<uint32_t>(count - h), dst, g);
    delete[] first;
  } else {
    // End it with half copies of the last row received.
    unsigned char* tail = NewRows(h, L);
    if (tail == nullptr) return -1;
    for (size_t r = 0; r < h; ++r) std::memcpy(tail + r * L, carryRows + (2 * h - 1) * L, L);
    next = Advance(carryRows, tail, static_cast<uint32_t>(h), dst, g);
    delete[] tail;
  }
  if (next == nullptr) return -1;

  delete[] carryRows;
  carryRows = next;
  streamWidth = g.width;
  streamBpp = bpp;
  streamAlignment = alignment;
  return static_cast<int>(written * L);
}
