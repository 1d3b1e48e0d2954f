// SPDX-License-Identifier: MIT
// The band stream: one image through a CImageFilter in bands of rows at the
// caller's strides, each band in sub-runs of bounded work with a stop probe
// between them, the flush and the short image included.
#include "BandStream.h"
#include "RowKernel.h"
#include "WorkerPool.h"

#include <atomic>

namespace image_filter {
namespace {
std::atomic<uint64_t> g_subRunWork{SUBRUN_WORK};
}  // namespace

uint64_t SubRunWork() { return g_subRunWork.load(std::memory_order_relaxed); }

void SetSubRunWork(uint64_t work) { g_subRunWork.store(work != 0 ? work : SUBRUN_WORK); }

CBandStream::CBandStream(CImageFilter& filter, uint32_t width, uint32_t height, uint32_t bpp)
    : filter_(filter),
      width_(width),
      height_(height),
      bpp_(bpp),
      half_(filter.GetHalf()),
      taps_(TapsPerSample(filter)) {}

bool CBandStream::RowsFit(uint64_t width, uint32_t bpp) {
  // The filter's row length is rounded up to whole bytes.
  return width * bpp + 7 <= 0xFFFFFFFFull;
}

uint32_t CBandStream::FirstRows() const { return height_ < half_ ? height_ : half_; }

uint32_t CBandStream::RowsOut(uint32_t count, FilterStage stage) const {
  const bool shortImage = height_ < half_;
  if (stage == STAGE_LAST) return shortImage ? 0 : half_;
  if (stage == STAGE_FIRST) return shortImage ? height_ : count > half_ ? count - half_ : 0;
  return count;
}

uint64_t CBandStream::TapsPerSample(const CImageFilter& filter) {
  const tagFILTERINFO* info = filter.GetFilterInfo();
  if (info == nullptr) return 1;
  const uint64_t weights = uint64_t(info->size) * info->size;
  // Process evaluates every weight; the row kernels skip the zero ones.
  if (filter.fastPath == nullptr) return weights;
  const uint64_t taps = NonZeroWeights(info);
  return taps != 0 ? taps : 1;
}

uint32_t CBandStream::SubRunRows() const {
  const uint64_t rowWork = uint64_t(width_) * (bpp_ / 8) * taps_;
  const uint64_t work = g_subRunWork.load(std::memory_order_relaxed);
  uint64_t rows = rowWork != 0 ? work / rowWork : work;
  if (rows < PoolThreads()) rows = PoolThreads();
  return rows < 0xFFFFFFFFu ? uint32_t(rows) : 0xFFFFFFFFu;
}

BandFed CBandStream::Feed(const unsigned char* src, size_t srcStride, uint32_t count,
                          FilterStage stage, unsigned char* dst, size_t dstStride, StopProbe probe,
                          void* context) {
  if (over_ || !RowsFit(width_, bpp_)) return {BAND_FAILED, 0};
  const bool shortImage = height_ < half_;
  if ((stage == STAGE_FIRST) != (fed_ == 0) || (stage == STAGE_FIRST && count < FirstRows()) ||
      (shortImage && stage == STAGE_FIRST && count != height_) ||
      (stage != STAGE_LAST && count == 0)) {
    over_ = true;
    return {BAND_FAILED, 0};
  }
  uint32_t wrote = 0;
  BandOutcome outcome = Run(src, srcStride, count, stage, dst, dstStride, probe, context, &wrote);
  // The whole of an image shorter than half wrote nothing yet: its flush writes it all.
  if (outcome == BAND_OK && shortImage)
    outcome = Run(nullptr, srcStride, 0, STAGE_LAST, dst, dstStride, probe, context, &wrote);
  if (outcome != BAND_OK || stage == STAGE_LAST || shortImage)
    over_ = true;
  else
    fed_ += count;
  return {outcome, wrote};
}

BandOutcome CBandStream::Run(const unsigned char* src, size_t srcStride, uint32_t count,
                             FilterStage stage, unsigned char* dst, size_t dstStride,
                             StopProbe probe, void* context, uint32_t* wrote) {
  const uint32_t subRun = SubRunRows();
  // The flush writes the image's last half rows, all of them for a short image.
  const uint32_t total = stage == STAGE_LAST ? (height_ < half_ ? height_ : half_) : count;
  dst += size_t(*wrote) * dstStride;
  uint32_t taken = 0;
  for (bool first = true;; first = false) {
    // A first band's first sub-run also takes the half rows that write nothing.
    uint32_t rows = first && stage == STAGE_FIRST ? half_ + subRun : subRun;
    if (rows < subRun || rows > total - taken) rows = total - taken;
    const FilterStage now = first || stage == STAGE_LAST ? stage : STAGE_MIDDLE;
    const long out = filter_.Stream(width_, rows, bpp_, src, srcStride, now, dst, dstStride);
    if (out < 0) return BAND_FAILED;
    taken += rows;
    *wrote += uint32_t(out);
    if (stage != STAGE_LAST) src += size_t(rows) * srcStride;
    dst += size_t(out) * dstStride;
    if (taken >= total) return BAND_OK;
    if (probe != nullptr && probe(context)) return BAND_STOPPED;
  }
}

}  // namespace image_filter
