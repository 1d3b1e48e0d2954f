// SPDX-License-Identifier: MIT
// The convolution filter engine: one odd-sized square integer kernel with a
// divisor and a bias, evaluated per sample (Process) and streamed over an
// image in bands of rows (Apply). Invariants: carryRows is only set while a
// filter record exists, half always matches the record, and no call reads or
// writes outside the memory its arguments describe. Nothing here throws.
#ifndef IMAGE_FILTER_IMAGEFILTER_H
#define IMAGE_FILTER_IMAGEFILTER_H

#include <cstddef>
#include <cstdint>

#define IMAGE_FILTER_API __attribute__((visibility("default")))

// Position of an Apply call within one image.
enum FilterStage : uint32_t { STAGE_FIRST = 0, STAGE_MIDDLE = 1, STAGE_LAST = 2 };

// Numbers of the built-in kernels; FILTER_NONE selects nothing.
enum SystemFilter : int32_t {
  FILTER_NONE = -1,
  FILTER_BLUR1_3X3 = 0,
  FILTER_BLUR2_3X3 = 1,
  FILTER_BLUR3_5X5 = 2,
  FILTER_BLUR4_5X5 = 3,
  FILTER_SHARP1_3X3 = 4,
  FILTER_SHARP2_3X3 = 5,
  FILTER_SHARP3_5X5 = 6,
  FILTER_SHARP4_5X5 = 7,
  FILTER_EDGE1_3X3 = 8,
  FILTER_EDGE2_3X3 = 9,
  FILTER_EDGE3_3X3 = 10,
  FILTER_EDGE4_3X3 = 11,
  FILTER_EDGE5_5X5 = 12,
  FILTER_EDGE_ROBERTS_ROW_3x3 = 13,
  FILTER_EDGE_ROBERTS_COL_3x3 = 14,
  FILTER_EDGE_PREWITT_ROW_3x3 = 15,
  FILTER_EDGE_PREWITT_COL_3x3 = 16,
  FILTER_EDGE_SOBEL_ROW_3x3 = 17,
  FILTER_EDGE_SOBEL_COL_3x3 = 18,
  FILTER_EMBOSS1_3X3 = 19,
  FILTER_EMBOSS2_3X3 = 20,
  FILTER_DIAMOND_3X3 = 21,
  FILTER_DIAMOND_5X5 = 22,
  FILTER_CIRCLE_5X5 = 23,
  FILTER_CROSS_3X3 = 24,
  FILTER_X_3X3 = 25,
  FILTER_X_5X5 = 26,
  FILTER_LAPLACIAN1_3X3 = 27,
  FILTER_LAPLACIAN2_3X3 = 28,
  FILTER_LAPLACIAN3_3X3 = 29,
  FILTER_RELIEF_90_3X3 = 30,
  FILTER_RELIEF_135_3X3 = 31,
  FILTER_NEWSPAPER_11X11 = 32,
  FILTER_MAGAZINE_9X9 = 33,
  FILTER_ARTPRINT_7X7 = 34,
  FILTER_NEWSPAPER_7X7 = 35,
  FILTER_MAGAZINE_5X5 = 36,
  FILTER_ARTPRINT_3X3 = 37,
  FILTER_BLUR1_150 = 38,
  FILTER_BLUR2_150 = 39,
  FILTER_BLUR3_150 = 40,
  FILTER_BLUR4_150 = 41,
  FILTER_BLUR1_300 = 42,
  FILTER_BLUR2_300 = 43,
  FILTER_BLUR3_300 = 44,
  FILTER_BLUR4_300 = 45,
  FILTER_BLUR1_600 = 46,
  FILTER_BLUR2_600 = 47,
  FILTER_BLUR3_600 = 48,
  FILTER_BLUR4_600 = 49
};

// A filter record: size x size weights, row by row from the top left,
// follow the bias directly.
struct tagFILTERINFO {
  uint32_t size;
  uint32_t divisor;
  uint32_t bias;
  int32_t kernel[];
};

// The second argument unless it is less than the first; a tie gives the second.
template <class T>
IMAGE_FILTER_API const T& SRC_max(const T& a, const T& b) {
  return (b < a) ? a : b;
}

// The second argument if it is less than the first; a tie gives the first.
template <class T>
IMAGE_FILTER_API const T& SRC_min(const T& a, const T& b) {
  return (b < a) ? b : a;
}

// Bytes per row: width * bpp bits rounded up to 8 * alignment bits, in 32-bit
// unsigned arithmetic (alignment 0 gives 0).
IMAGE_FILTER_API unsigned ImageWidthBytes(unsigned long width, unsigned bpp, unsigned alignment);

// The progress function of FilterImage, on the calling thread: the
// percentage (0 to 99) of the rows done; returning true stops the call.
typedef bool (*FilterProgress)(void* context, unsigned percent);

namespace image_filter {
struct FastPath;
class CBandStream;
class CSlabStream;
}  // namespace image_filter

class IMAGE_FILTER_API CImageFilter {
 public:
  CImageFilter();
  virtual ~CImageFilter();
  CImageFilter(const CImageFilter&) = delete;
  CImageFilter& operator=(const CImageFilter&) = delete;

  // 1 when the filter was created, 0 when the call was rejected. The
  // alignment is stored before any check.
  int Create(unsigned size, unsigned divisor, unsigned bias, const int* kernel, unsigned alignment);
  int Create(const tagFILTERINFO* record, unsigned alignment);
  // A built-in kernel; FILTER_NONE returns 1 and changes nothing, an
  // unknown number returns 0 and changes nothing.
  int Create(SystemFilter filter, unsigned alignment);

  unsigned GetHalf() const;
  bool IsSymmetric() const;
  const tagFILTERINFO* GetFilterInfo() const;

  // One output sample 0..255 for the input sample at centre; every sample
  // the kernel reaches must be readable.
  int Process(const unsigned char* centre, unsigned step, unsigned long stride) const;

  // Streams one band; returns the bytes written at dst or -1 (nothing
  // changed, nothing written).
  int Apply(unsigned long width, unsigned long count, unsigned bpp, const unsigned char* src,
            FilterStage stage, unsigned char* dst);

  // Filters rows [firstRow, endRow) of a whole image of `height` rows of
  // `width` pixels of `bpp` bits (8 or 24) at `src` into the same rows at
  // `dst` (both pointing at the image's row 0, rows `srcStride` and
  // `dstStride` bytes apart; other rows and the padding are left alone), in
  // slabs of rows over `threads` threads (0: the default of FilterPaths.h),
  // each streamed as Apply would. The bytes are Apply's. `progress` (may be
  // null) runs on the calling thread: 0 first, then each even percentage,
  // and again every 100 ms. Returns 1 when every row is written, 0 when
  // progress stopped the call (some rows may be written), -1 for a refused
  // call (no kernel, bad geometry, short strides, no memory). The object's
  // own band stream is left as it was.
  int FilterImage(unsigned long width, unsigned long height, unsigned bpp, const unsigned char* src,
                  size_t srcStride, unsigned char* dst, size_t dstStride, unsigned long firstRow,
                  unsigned long endRow, unsigned threads, FilterProgress progress,
                  void* context) const;

 protected:
  int* filterInfo;
  unsigned char* carryRows;
  uint32_t half;
  bool symmetric;
  uint32_t alignment;
  // The row kernels chosen at Create and their plans (private to the
  // engine); null while there is no record or when Process does it all.
  image_filter::FastPath* fastPath;

 private:
  friend class image_filter::CBandStream;
  friend class image_filter::CSlabStream;
  struct Geometry;
  // Starts a stream at output row `row` of an image of `height` rows: its
  // carried rows become rows row - half .. row + half - 1 (clamped to the
  // image), read from `rows`, which holds image rows [first, first + count)
  // `stride` bytes apart; nothing is written. STAGE_MIDDLE bands from row
  // row + half on and the flush then go on as for any stream. False, with
  // the stream over, when the rows do not cover that or on no memory.
  bool Resume(unsigned long width, unsigned bpp, uint32_t height, uint32_t row,
              const unsigned char* rows, uint32_t first, uint32_t count, size_t stride);
  bool SameStream(const Geometry& g) const;
  long Stream(unsigned long width, unsigned long count, unsigned bpp, const unsigned char* src,
              size_t srcStride, FilterStage stage, unsigned char* dst, size_t dstStride);
  void Advance(unsigned char* block, uint32_t window, const unsigned char* band, uint32_t count,
               unsigned char* dst, const Geometry& g) const;
  void Release();

  // The image being streamed: set by STAGE_FIRST, ended by a Create that
  // replaces the filter (carryRows is null then).
  uint32_t streamWidth;
  uint32_t streamBpp;
  uint32_t streamAlignment;
  // Band rows the stream's block holds behind its carried rows (half to 2 * half).
  uint32_t streamWindow = 0;
};

#endif
