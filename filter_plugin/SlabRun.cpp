// SPDX-License-Identifier: MIT
// The Lua module's filter run on the whole-image slab schedule: each worker
// opens the rows of its chunk (with the kernel's halo) through the bitmaps'
// own Lock and Unlock, so file-backed bitmaps stay streamed; the calling
// thread reports and probes. A report runs script code, which may release the
// source: no worker runs while it does, and a released source ends the run.
#include "FilterRun.h"

#include "BandStream.h"
#include "ImageFilter.h"
#include "LBitmap.h"
#include "OutputStuff.h"
#include "Slabs.h"

#include <memory>
#include <new>

namespace {

using filter_run::Outcome;

struct Buffers {
  BitmapBuffer* src;
  BitmapBuffer* dst;
};

const unsigned char* openSource(void* context, uint32_t first, uint32_t count, size_t* stride) {
  BitmapBuffer* b = static_cast<Buffers*>(context)->src;
  *stride = b->Stride();
  return b->Lock(first, count, LOCK_FOR_READ);
}

unsigned char* openTarget(void* context, uint32_t first, uint32_t count, size_t* stride) {
  BitmapBuffer* b = static_cast<Buffers*>(context)->dst;
  *stride = b->Stride();
  return b->Lock(first, count, LOCK_FOR_WRITE);
}

void closeRows(void* context, const unsigned char* rows, bool target) {
  const Buffers& b = *static_cast<Buffers*>(context);
  (target ? b.dst : b.src)->Unlock(const_cast<unsigned char*>(rows));
}

struct Watch {
  const filter_run::Report* report;
  LBitmap* record;
  BitmapBuffer* src;
  bool released;
};

// The report, then a look at the source: a script may have released it.
bool onProgress(void* context, unsigned percent) {
  Watch& w = *static_cast<Watch*>(context);
  if (!w.report->progress(w.report->context, int(percent))) return true;
  if (w.record->GetBitmapBuffer() != w.src) {
    w.released = true;
    return true;
  }
  return false;
}

bool onProbe(void*) { return Canceled(); }

}  // namespace

namespace filter_run {

Outcome RunSlabs(LBitmap* record, Spec& spec, unsigned threads, const Report& report,
                 BitmapBuffer** result, const char** reason) {
  std::unique_ptr<int[]> kernel(spec.kernel);
  spec.kernel = nullptr;
  *result = nullptr;
  *reason = nullptr;
  BitmapBuffer* src = record->GetBitmapBuffer();
  const unsigned width = src->Width(), height = src->Height(), bpp = src->Bpp();
  if (!image_filter::CBandStream::RowsFit(width, bpp)) {
    *reason = "image rows too wide";
    return RUN_REFUSED;
  }
  if (src->Stride() < size_t(width) * (bpp / 8)) return RUN_FAILED;
  CImageFilter filter;
  CreateFilter(filter, spec, kernel.get(), 1);
  kernel.reset();
  if (filter.GetFilterInfo() == nullptr) return RUN_FAILED;
  std::unique_ptr<BitmapBuffer> dst(
      new (std::nothrow) BitmapBuffer(width, height, src->Stride(), src->Format(),
                                      src->Resolution(), BITMAP_UNCLEARED, nullptr, false));
  if (!dst) return RUN_FAILED;
  // A destination the host could give no pixels fails with the host's reason.
  *reason = hostBufferFailure();
  if (*reason != nullptr) return RUN_FAILED;

  Buffers buffers{src, dst.get()};
  const image_filter::SlabRows rows{openSource, openTarget, closeRows, &buffers};
  Watch w{&report, record, src, false};
  const image_filter::SlabWatch watch{report.runsScript ? onProgress : nullptr, onProbe, &w,
                                      report.runsScript};
  const image_filter::SlabOutcome outcome =
      image_filter::CSlabStream::Run(filter, width, height, bpp, 0, height, threads, rows, watch);
  if (w.released) {
    *reason = "the bitmap was released during the call";
    return RUN_REFUSED;
  }
  if (outcome == image_filter::SLAB_STOPPED) return RUN_CANCELLED;
  if (outcome != image_filter::SLAB_OK) return RUN_FAILED;
  *result = dst.release();
  return RUN_OK;
}

}  // namespace filter_run
