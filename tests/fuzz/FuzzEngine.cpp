// SPDX-License-Identifier: MIT
// Fuzz target for the filter engine alone: an input is a sequence of Create
// calls (any size, divisor, bias, weights, alignment, record or built-in
// number, and the row path the next filters take) and Apply calls (any stage,
// count, width, bpp, in any order). A model that knows only the documented
// contract follows along: every accepted call must write exactly the rows the
// row stream defines and nothing else, every refused one must return -1 and
// change nothing, and a whole image streamed from a first band to its flush
// must equal the reference filter.
#include "FuzzInput.h"
#include "ImageFilter.h"
#include "ReferenceFilter.h"
#include "RowKernel.h"

#include <climits>
#include <memory>
#include <vector>

namespace harden {
namespace {

const uint32_t kAlignments[] = {1, 1, 2, 4, 8,  16, 32,          64,
                                3, 5, 6, 7, 12, 0,  0x20000000u, 0xFFFFFFFFu};
// Sizes up to 19 (beyond the largest the vector plan takes), then ones that
// must be refused.
const uint32_t kSizes[] = {3,  3,  3,  3,  5, 5, 5, 7, 7, 9,           11,
                           13, 15, 17, 19, 1, 2, 4, 0, 6, 0xFFFFFFFFu, 0x10001u};
// Work allowed per input (pixels times taps), so that each input runs quickly.
const uint64_t kBudget = 300000;

uint32_t RowLength(uint64_t width, uint32_t bpp, uint32_t alignment) {
  const uint32_t mask = 8u * alignment - 1u;
  return ((uint32_t(width) * bpp + mask) & ~mask) >> 3;
}

bool MirrorSymmetric(const reference::Kernel& k) {
  const uint32_t s = k.size;
  auto at = [&](uint32_t i, uint32_t j) { return k.weights[size_t(i) * s + j]; };
  for (uint32_t i = 0; i < s; ++i)
    for (uint32_t j = 0; j < s; ++j)
      if (at(i, j) != at(s - 1 - i, j) || at(i, j) != at(i, s - 1 - j)) return false;
  return true;
}

// What the contract says about the object.
struct Model {
  bool hasFilter = false;
  reference::Kernel kernel;  // divisor as stored (0 became 1)
  uint32_t half = 0;
  uint32_t alignment = 1;
  // The row stream: present after an accepted first band, until a Create
  // replaces the filter.
  bool streaming = false;
  uint32_t width = 0, bpp = 0, streamAlignment = 0, rowBytes = 0;
  std::vector<uint8_t> carry;  // the last 2 * half rows received
  // The image streamed since the last accepted first band, while the calls
  // keep to the documented sequence; checked against the reference at the flush.
  bool wholeImage = false;
  std::vector<uint8_t> imageRows, outputRows;
  uint32_t imageHeight = 0;
};

void CheckRecord(const CImageFilter& f, const Model& m) {
  const tagFILTERINFO* info = f.GetFilterInfo();
  if (!m.hasFilter) {
    FUZZ_CHECK(info == nullptr && f.GetHalf() == 0, "an object without a filter shows one");
    return;
  }
  FUZZ_CHECK(info != nullptr, "the filter record is missing");
  const reference::Kernel& k = m.kernel;
  FUZZ_CHECK(info->size == k.size && info->divisor == k.divisor && info->bias == k.bias,
             "record header %u %u %u, expected %u %u %u", info->size, info->divisor, info->bias,
             k.size, k.divisor, k.bias);
  FUZZ_CHECK(std::memcmp(info->kernel, k.weights.data(), k.weights.size() * sizeof(int32_t)) == 0,
             "record weights differ");
  FUZZ_CHECK(f.GetHalf() == m.half, "half %u, expected %u", f.GetHalf(), m.half);
  FUZZ_CHECK(f.IsSymmetric() == MirrorSymmetric(k), "symmetry flag wrong");
}

// The general Create as the contract describes it; `accepted` is the result.
void ModelCreate(Model& m, uint32_t size, uint32_t divisor, uint32_t bias, const int32_t* weights,
                 uint32_t alignment, int result) {
  m.alignment = alignment;
  const bool fits = uint64_t(size) * size + 3 <= 0xFFFFFFFFull;
  const bool accepted = size > 2 && (size & 1u) && weights != nullptr && fits;
  FUZZ_CHECK(result == (accepted ? 1 : 0), "Create(size %u) returned %d", size, result);
  if (!accepted) return;
  m.hasFilter = true;
  m.kernel.size = size;
  m.kernel.divisor = divisor == 0 ? 1 : divisor;
  m.kernel.bias = bias;
  m.kernel.weights.assign(weights, weights + size_t(size) * size);
  m.half = (size - 1) >> 1;
  m.streaming = false;
  m.wholeImage = false;
}

// One output row from the row `c` of `window` (rows L bytes apart, half rows
// readable above and below): border pixels copied, the rest filtered.
void ModelRow(const Model& m, const uint8_t* window, size_t c, uint8_t* out) {
  const uint32_t step = m.bpp / 8, h = m.half;
  const size_t L = m.rowBytes;
  const uint8_t* row = window + c * L;
  for (uint32_t x = 0; x < m.width; ++x) {
    for (uint32_t ch = 0; ch < step; ++ch) {
      const size_t at = size_t(x) * step + ch;
      if (x < h || uint64_t(x) + h >= m.width)
        out[at] = row[at];
      else
        out[at] = uint8_t(reference::Evaluate(row + at, step, ptrdiff_t(L), m.kernel));
    }
  }
}

// Builds random weights: small, byte-sized, any 32-bit value, or mirrored so
// that the symmetric paths run.
std::vector<int32_t> Weights(CFuzzInput& in, uint32_t size) {
  std::vector<int32_t> w(size_t(size) * size);
  const uint32_t mode = in.Below(4);
  for (auto& v : w) {
    switch (mode) {
      case 0:
        v = int32_t(in.Below(13)) - 4;
        break;
      case 1:
        v = int8_t(in.Byte());
        break;
      default:
        v = int32_t(in.U32());
        break;
    }
  }
  if (mode == 3 || in.Below(3) == 0) {
    for (uint32_t i = 0; i < size; ++i)
      for (uint32_t j = 0; j < size; ++j) {
        const uint32_t si = i <= size / 2 ? i : size - 1 - i, sj = j <= size / 2 ? j : size - 1 - j;
        w[size_t(i) * size + j] = w[size_t(si) * size + sj];
      }
  }
  return w;
}

uint32_t Divisor(CFuzzInput& in, const std::vector<int32_t>& w) {
  switch (in.Below(7)) {
    case 0: {
      int64_t sum = 0;
      for (int32_t v : w) sum += v;
      return uint32_t(sum);
    }
    case 1:
      return 0;
    case 2:
      return 0xFFFFFFFFu;  // -1
    case 3:
      return 0x80000000u;
    case 4:
      return in.U32();
    default:
      return uint32_t(int32_t(in.Below(41)) - 20);
  }
}

uint32_t Bias(CFuzzInput& in) {
  switch (in.Below(4)) {
    case 0:
      return 0;
    case 1:
      return 128;
    case 2:
      return in.U32();
    default:
      return uint32_t(int32_t(in.Below(601)) - 300);
  }
}

void Apply(CImageFilter& f, Model& m, CFuzzInput& in, uint64_t* budget) {
  const uint32_t pick = in.Below(20);
  FilterStage stage = pick < 6    ? STAGE_FIRST
                      : pick < 16 ? STAGE_MIDDLE
                      : pick < 19 ? STAGE_LAST
                                  : FilterStage(3 + in.Below(8));
  const bool sameImage = m.streaming && in.Below(8) != 0;
  const uint32_t width = sameImage ? m.width : in.Below(90);
  const uint32_t bpps[] = {8, 24, 8, 24, 8, 24, 16, 32, 0};
  const uint32_t bpp = sameImage && in.Below(8) != 0 ? m.bpp : bpps[in.Below(9)];
  const uint32_t count = in.Below(44);
  const uint32_t h = m.half;
  const uint32_t a = m.alignment;

  bool valid = m.hasFilter && (bpp == 8 || bpp == 24) && stage <= STAGE_LAST && a != 0 &&
               uint64_t(width) * bpp + 8ull * a - 1 <= 0xFFFFFFFFull;
  const uint32_t L = valid ? RowLength(width, bpp, a) : 0;
  uint64_t written = 0, taken = 0;
  if (stage == STAGE_FIRST) {
    valid = valid && count >= h;
    written = valid ? count - h : 0;
    taken = count;
  } else if (stage == STAGE_MIDDLE) {
    written = taken = count;
  } else {
    written = h;
  }
  if (stage != STAGE_FIRST)
    valid = valid && m.streaming && width == m.width && bpp == m.bpp && a == m.streamAlignment;
  valid = valid && written * L <= uint64_t(INT_MAX);
  if (valid) {
    const uint64_t work =
        (taken + written + 1) * (uint64_t(width) + 1) * (bpp / 8) * m.kernel.size * m.kernel.size;
    if (work > *budget) return;
    *budget -= work;
  }

  // Exactly the bytes the call may read and write, so a step outside them is
  // a sanitizer report; the destination's bytes start as a pattern.
  const size_t srcBytes = valid ? size_t(taken) * L : size_t(in.Below(64));
  const size_t dstBytes = valid ? size_t(written) * L : size_t(in.Below(64));
  std::unique_ptr<uint8_t[]> src(new uint8_t[srcBytes + 1]);
  in.Fill(src.get(), srcBytes);
  std::unique_ptr<uint8_t[]> dst(new uint8_t[dstBytes + 1]);
  for (size_t i = 0; i < dstBytes; ++i) dst[i] = uint8_t(0xA5 ^ i);
  const bool nullSrc = taken == 0 && in.Below(2) == 0;
  const int result = f.Apply(width, count, bpp, nullSrc ? nullptr : src.get(), stage, dst.get());

  if (!valid) {
    FUZZ_CHECK(result == -1,
               "a refused call (stage %u, width %u, bpp %u, count %u, alignment %u) returned %d",
               unsigned(stage), width, bpp, count, a, result);
    for (size_t i = 0; i < dstBytes; ++i)
      FUZZ_CHECK(dst[i] == uint8_t(0xA5 ^ i), "a refused call wrote");
    return;
  }
  FUZZ_CHECK(uint64_t(result) == written * L, "stage %u over %u rows returned %d, expected %llu",
             unsigned(stage), count, result, (unsigned long long)(written * L));

  if (stage == STAGE_FIRST) {
    m.streaming = true;
    m.width = width;
    m.bpp = bpp;
    m.streamAlignment = a;
    m.rowBytes = L;
    m.carry.assign(size_t(2) * h * L, 0);
    if (L != 0) {
      for (uint32_t r = 0; r < h; ++r) std::memcpy(m.carry.data() + size_t(r) * L, src.get(), L);
      std::memcpy(m.carry.data() + size_t(h) * L, src.get(), size_t(h) * L);
    }
    m.wholeImage = true;
    m.imageRows.assign(src.get(), src.get() + size_t(count) * L);
    m.outputRows.clear();
    m.imageHeight = count;
  }
  // The rows this call appends to the row stream after the carried ones.
  std::vector<uint8_t> band;
  if (stage == STAGE_FIRST) {
    band.assign(src.get() + size_t(h) * L, src.get() + size_t(count) * L);
  } else if (stage == STAGE_MIDDLE) {
    band.assign(src.get(), src.get() + size_t(count) * L);
    if (m.wholeImage) {
      m.imageRows.insert(m.imageRows.end(), band.begin(), band.end());
      m.imageHeight += count;
    }
  } else {
    for (uint32_t r = 0; r < h; ++r) band.insert(band.end(), m.carry.end() - L, m.carry.end());
  }
  std::vector<uint8_t> window(m.carry);
  window.insert(window.end(), band.begin(), band.end());
  const size_t pixelBytes = size_t(width) * (bpp / 8);
  std::vector<uint8_t> expected(dstBytes + 1);
  for (size_t i = 0; i < dstBytes; ++i) expected[i] = uint8_t(0xA5 ^ i);
  if (L != 0)
    for (size_t r = 0; r < written; ++r) ModelRow(m, window.data(), h + r, expected.data() + r * L);
  for (size_t i = 0; i < dstBytes; ++i)
    FUZZ_CHECK(dst[i] == expected[i],
               "stage %u, row %zu, byte %zu: %u, expected %u (width %u, bpp %u, size %u)",
               unsigned(stage), i / L, i % L, dst[i], expected[i], width, bpp, m.kernel.size);
  m.carry.assign(window.end() - ptrdiff_t(2) * h * L, window.end());
  if (m.wholeImage) m.outputRows.insert(m.outputRows.end(), dst.get(), dst.get() + dstBytes);

  if (stage == STAGE_LAST && m.wholeImage) {
    // The documented sequence is complete: the whole image against the reference.
    const uint32_t H = m.imageHeight;
    FUZZ_CHECK(m.outputRows.size() == size_t(H) * L,
               "the image's calls wrote %zu bytes, expected %zu", m.outputRows.size(),
               size_t(H) * L);
    std::vector<uint8_t> reference(m.outputRows.size(), 0);
    reference::FilterImage(m.imageRows.data(), reference.data(), width, H, bpp / 8, L, m.kernel);
    for (uint32_t y = 0; y < H && pixelBytes != 0; ++y)
      FUZZ_CHECK(std::memcmp(reference.data() + size_t(y) * L, m.outputRows.data() + size_t(y) * L,
                             pixelBytes) == 0,
                 "row %u of a %u-row image differs from the reference", y, H);
    m.wholeImage = false;  // whatever follows is outside the documented sequence
  }
}

void Create(CImageFilter& f, Model& m, CFuzzInput& in) {
  const uint32_t kind = in.Below(10);
  const uint32_t alignment = kAlignments[in.Below(16)];
  if (kind < 6) {
    const uint32_t size = kSizes[in.Below(sizeof kSizes / sizeof kSizes[0])];
    const bool small = size <= 19;
    const std::vector<int32_t> w = small ? Weights(in, size) : std::vector<int32_t>();
    const uint32_t divisor = Divisor(in, w), bias = Bias(in);
    const bool nullKernel = in.Below(16) == 0;
    // Exactly the weights the size needs; a size too large for a record gets
    // one weight, which the object must not read past.
    std::unique_ptr<int32_t[]> kernel(new int32_t[w.empty() ? 1 : w.size()]());
    if (!w.empty()) std::memcpy(kernel.get(), w.data(), w.size() * sizeof(int32_t));
    const int result =
        f.Create(size, divisor, bias, nullKernel ? nullptr : kernel.get(), alignment);
    ModelCreate(m, size, divisor, bias, nullKernel ? nullptr : kernel.get(), alignment, result);
  } else if (kind < 8) {
    if (in.Below(8) == 0) {
      FUZZ_CHECK(f.Create(static_cast<const tagFILTERINFO*>(nullptr), alignment) == 0,
                 "a null record was taken");
      return;  // nothing changes, not even the alignment
    }
    const uint32_t size = kSizes[in.Below(15)];
    const std::vector<int32_t> w = Weights(in, size);
    std::unique_ptr<uint32_t[]> record(new uint32_t[3 + w.size()]);
    record[0] = size;
    record[1] = Divisor(in, w);
    record[2] = Bias(in);
    std::memcpy(&record[3], w.data(), w.size() * sizeof(int32_t));
    const int result = f.Create(reinterpret_cast<const tagFILTERINFO*>(record.get()), alignment);
    ModelCreate(m, size, record[1], record[2], w.data(), alignment, result);
  } else {
    const int numbers[] = {-1, -2, 50, 1000, INT_MIN};
    const int n = in.Below(4) == 0 ? numbers[in.Below(5)] : int(in.Below(50));
    const int result = f.Create(SystemFilter(n), alignment);
    if (n < 0 || n > 49) {
      FUZZ_CHECK(result == (n == -1 ? 1 : 0), "Create(SystemFilter %d) returned %d", n, result);
      return;  // nothing changes
    }
    CImageFilter entry;
    entry.Create(SystemFilter(n), 1);
    const tagFILTERINFO* info = entry.GetFilterInfo();
    FUZZ_CHECK(info != nullptr, "built-in %d has no record", n);
    ModelCreate(m, info->size, info->divisor, info->bias, info->kernel, alignment, result);
  }
}

}  // namespace
}  // namespace harden

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harden;
  CFuzzInput in(data, size);
  const image_filter::RowPath paths[] = {image_filter::ROW_PATH_BEST, image_filter::ROW_PATH_VECTOR,
                                         image_filter::ROW_PATH_PORTABLE,
                                         image_filter::ROW_PATH_PROCESS_ONLY};
  int64_t narrowest[16];
  const size_t targets = image_filter::VectorTargets(narrowest, 16);
  const int64_t target = targets != 0 ? narrowest[targets < 16 ? targets - 1 : 15] : 0;
  image_filter::ForceRowPath(paths[in.Below(4)], target);
  CImageFilter f;
  Model m;
  uint64_t budget = kBudget;
  for (int op = 0; op < 64 && !in.Empty(); ++op) {
    const uint32_t what = in.Below(16);
    if (what < 10) {
      Apply(f, m, in, &budget);
    } else if (what < 15) {
      Create(f, m, in);
    } else {
      image_filter::ForceRowPath(paths[in.Below(4)], target);
    }
    CheckRecord(f, m);
  }
  image_filter::ForceRowPath(image_filter::ROW_PATH_BEST);
  return 0;
}
