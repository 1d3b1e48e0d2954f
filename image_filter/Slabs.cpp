// SPDX-License-Identifier: MIT
// The whole-image schedule (see Slabs.h): a shared row cursor that workers
// claim slabs from (large ones first, smaller as the rows run out, so the
// threads finish together), each slab streamed through the worker's own
// filter, and the calling thread's watch that reports, probes and waits.
// Without a progress function the calling thread claims slabs too, probing
// between its chunks, and watches the last rows without sleeping: a thread
// woken from sleep on a virtual machine can take a few hundred microseconds,
// the whole of a small image's run. The same slab loop runs on the calling
// thread alone where the pool is held or one thread is asked for, reporting
// between its chunks.
#include "Slabs.h"
#include "BandStream.h"
#include "Spin.h"
#include "WorkerPool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace image_filter {
namespace {

thread_local unsigned t_lastThreads = 0;

using Clock = std::chrono::steady_clock;

struct SlabRun {
  const CImageFilter* filter;
  uint32_t width, height, bpp, half;
  uint32_t first, end;  // the output rows of the run
  uint32_t chunk;       // rows of one chunk
  unsigned threads;
  const SlabRows* rows;
  const SlabWatch* watch;
  std::atomic<uint32_t> cursor{0};  // next unclaimed output row
  std::atomic<uint32_t> done{0};    // output rows written
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  // Workers inside a chunk, and the watch's request that none start one.
  std::atomic<unsigned> inChunk{0};
  std::atomic<bool> hold{false};
  // With a progress function that runs script code, chunks start only while
  // the rows started stay within a chunk and 2 % of the last even percentage
  // reported (see Allowed): the reports then keep pace with the rows, and
  // every percentage up to 98 is told while rows are left.
  std::atomic<uint32_t> started{0};
  std::atomic<uint32_t> allowed{0xFFFFFFFFu};
  // Without a progress function the calling thread filters slabs too, and
  // probes between its chunks; `probed` is when it last did.
  bool callerWorks = false;
  Clock::time_point probed;
  std::mutex mutex;
  std::condition_variable changed;  // the watch: rows done, a failure, a worker out of its chunk
  std::condition_variable resumed;  // the workers: the hold is over

  uint32_t Total() const { return end - first; }
  void Notify() {
    std::lock_guard<std::mutex> guard(mutex);
    changed.notify_all();
  }
};

// The next slab: rows [*from, *to) of the run, a share of what is left that
// shrinks as the rows run out, at least SLAB_MIN_ROWS; false when none is left.
bool Claim(SlabRun& r, uint32_t* from, uint32_t* to) {
  uint32_t at = r.cursor.load();
  for (;;) {
    if (at >= r.end) return false;
    const uint32_t left = r.end - at;
    uint32_t rows = left / (2 * r.threads);
    if (rows < SLAB_MIN_ROWS) rows = SLAB_MIN_ROWS;
    if (rows > left) rows = left;
    if (r.cursor.compare_exchange_weak(at, at + rows)) {
      *from = at;
      *to = at + rows;
      return true;
    }
  }
}

// Rows [0, percent %) of the run's rows, rounded up.
uint32_t RowsAt(const SlabRun& r, unsigned percent) {
  const uint64_t rows = (uint64_t(r.Total()) * percent + 99) / 100;
  return rows < r.Total() ? uint32_t(rows) : r.Total();
}

// The rows that may start once `told` % is reported: a chunk past told + 2 %,
// so that a worker held here leaves rows enough started for the next report;
// and until 98 % is told, never the last chunk where the rows before it make
// 98 %, so that every percentage to 98 comes while rows are left.
uint32_t Allowed(const SlabRun& r, int told) {
  const uint32_t total = r.Total();
  if (told >= 98) return total;
  uint64_t rows = uint64_t(RowsAt(r, unsigned(told + 2))) + r.chunk;
  if (rows > total) rows = total;
  if (uint64_t(total - (r.chunk < total ? r.chunk : total)) * 100 / total >= 98 && rows > total - 1)
    rows = total - 1;
  return uint32_t(rows);
}

// Waits until `count` more rows may start (see SlabRun::allowed); false when
// the run stopped meanwhile.
bool Admit(SlabRun& r, uint32_t count) {
  for (;;) {
    const uint32_t at = r.started.fetch_add(count);
    if (uint64_t(at) + count <= r.allowed.load()) return true;
    r.started.fetch_sub(count);
    std::unique_lock<std::mutex> lock(r.mutex);
    // The watch raises the bound at its next report; should it not come (it
    // always does: see Allowed), the chunk goes ahead after a while anyway.
    const bool raised = r.resumed.wait_for(lock, std::chrono::milliseconds(SLAB_REPORT_MS), [&] {
      return r.stop.load() || uint64_t(r.started.load()) + count <= r.allowed.load();
    });
    if (r.stop.load()) return false;
    if (!raised) {
      r.started.fetch_add(count);
      return true;
    }
  }
}

void Leave(SlabRun& r) {
  r.inChunk.fetch_sub(1);
  if (r.hold.load()) r.Notify();
}

// Counts the calling worker into a chunk, once no hold is asked; Leave counts
// it out. A hold asked meanwhile sees the count, or the worker sees the hold.
// False (counted out again) when the run stopped: a stop asked during a hold
// is seen before any row is touched.
bool Enter(SlabRun& r) {
  for (;;) {
    r.inChunk.fetch_add(1);
    if (!r.hold.load()) {
      if (!r.stop.load()) return true;
      Leave(r);
      return false;
    }
    r.inChunk.fetch_sub(1);
    r.Notify();
    std::unique_lock<std::mutex> lock(r.mutex);
    r.resumed.wait(lock, [&] { return !r.hold.load(); });
  }
}

// Opens, fills and closes one chunk's rows: output rows [out, out + count),
// from source rows [out + half, ...) and the flush past the image's end.
bool Chunk(SlabRun& r, CImageFilter& f, uint32_t out, uint32_t count) {
  const uint32_t h = r.half, H = r.height;
  const uint64_t feedFrom = uint64_t(out) + h;
  const uint64_t feedTo = feedFrom + count < H ? feedFrom + count : H;
  const uint32_t fed = feedTo > feedFrom ? uint32_t(feedTo - feedFrom) : 0;
  size_t srcStride = 0, dstStride = 0;
  const unsigned char* src =
      fed != 0 ? r.rows->source(r.rows->context, uint32_t(feedFrom), fed, &srcStride) : nullptr;
  if (fed != 0 && src == nullptr) return false;
  unsigned char* dst = r.rows->target(r.rows->context, out, count, &dstStride);
  bool ok = dst != nullptr;
  if (ok && fed != 0)
    ok = CSlabStream::Stream(f, r.width, fed, r.bpp, src, srcStride, STAGE_MIDDLE, dst,
                             dstStride) == long(fed);
  if (ok && fed < count)
    ok = CSlabStream::Stream(f, r.width, count - fed, r.bpp, nullptr, 0, STAGE_LAST,
                             dst + size_t(fed) * dstStride, dstStride) == long(count - fed);
  if (dst != nullptr) r.rows->release(r.rows->context, dst, true);
  if (src != nullptr) r.rows->release(r.rows->context, src, false);
  return ok;
}

// On the calling thread while it filters: asks the watch's probe once
// SLAB_PROBE_MS passed since it last did; true when the run is to stop.
bool ProbeDue(SlabRun& r) {
  const SlabWatch& w = *r.watch;
  if (w.probe == nullptr) return false;
  const Clock::time_point now = Clock::now();
  if (now - r.probed < std::chrono::milliseconds(SLAB_PROBE_MS)) return false;
  r.probed = now;
  return w.probe(w.context);
}

// Streams the slab of output rows [from, to) through f, chunk by chunk, until
// it is done or the run stops; `caller` on the calling thread, which probes
// between its chunks.
bool Slab(SlabRun& r, CImageFilter& f, uint32_t from, uint32_t to, bool caller) {
  const uint32_t h = r.half, H = r.height;
  // The carried rows: image rows from - half .. from + half - 1, clamped.
  const uint32_t lo = from > h ? from - h : 0;
  const uint32_t hi = uint64_t(from) + h < H ? from + h : H;
  size_t stride = 0;
  if (!Enter(r)) return true;
  const unsigned char* around = r.rows->source(r.rows->context, lo, hi - lo, &stride);
  const bool resumed = around != nullptr &&
                       CSlabStream::Resume(f, r.width, r.bpp, H, from, around, lo, hi - lo, stride);
  if (around != nullptr) r.rows->release(r.rows->context, around, false);
  Leave(r);
  if (!resumed) return false;
  for (uint32_t out = from; out < to;) {
    if (caller && ProbeDue(r)) r.stop.store(true);
    if (r.stop.load(std::memory_order_relaxed)) return true;
    const uint32_t count = to - out < r.chunk ? to - out : r.chunk;
    if (!Admit(r, count) || !Enter(r)) return true;
    const bool ok = Chunk(r, f, out, count);
    Leave(r);
    if (!ok) return false;
    out += count;
    const uint32_t total = r.Total();
    const uint32_t before = r.done.fetch_add(count);
    // The watch wakes at each even percentage and at the end.
    if (uint64_t(before + count) * 50 / total != uint64_t(before) * 50 / total ||
        before + count == total)
      r.Notify();
  }
  return true;
}

// The slab loop of one thread: claims slabs until none is left or the run
// stops; `caller` on the calling thread.
void Work(SlabRun& r, bool caller) {
  CImageFilter f;
  if (!f.Create(r.filter->GetFilterInfo(), 1)) {
    r.failed.store(true);
    r.stop.store(true);
    r.Notify();
    return;
  }
  uint32_t from = 0, to = 0;
  while (!r.stop.load() && Claim(r, &from, &to)) {
    if (!Slab(r, f, from, to, caller)) {
      r.failed.store(true);
      r.stop.store(true);
      r.Notify();
    }
  }
}

void WorkTile(void* context, uint32_t, uint32_t, uint32_t, uint32_t, unsigned char*) {
  Work(*static_cast<SlabRun*>(context), false);
}

// Reports due at `now` with `done` rows done: each even percentage not yet
// told, or the current one again once SLAB_REPORT_MS have passed. True when
// the run is to stop.
struct Reporter {
  SlabRun& r;
  int told = -2;  // last even percentage reported
  Clock::time_point last = Clock::now();

  bool Report(unsigned percent) {
    last = Clock::now();
    const SlabWatch& w = *r.watch;
    if (w.progress == nullptr) return false;
    if (!w.holdWorkers) return w.progress(w.context, percent);
    // No worker runs while the progress function does.
    r.hold.store(true);
    {
      std::unique_lock<std::mutex> lock(r.mutex);
      r.changed.wait(lock, [&] { return r.inChunk.load() == 0; });
    }
    const bool stop = w.progress(w.context, percent);
    {
      std::lock_guard<std::mutex> guard(r.mutex);
      if (stop) r.stop.store(true);  // before any worker goes on
      r.hold.store(false);
      r.resumed.notify_all();
    }
    return stop;
  }

  // True when the run is to stop.
  bool Due(uint32_t done) {
    const uint32_t total = r.Total();
    if (done >= total) return false;
    const int percent = int(uint64_t(done) * 100 / total);
    while (told + 2 <= percent) {
      told += 2;
      if (Report(unsigned(told))) return true;
      if (r.watch->holdWorkers) {
        std::lock_guard<std::mutex> guard(r.mutex);
        r.allowed.store(Allowed(r, told));
        r.resumed.notify_all();
      }
    }
    if (Clock::now() - last >= std::chrono::milliseconds(SLAB_REPORT_MS) &&
        Report(unsigned(percent)))
      return true;
    return false;
  }

  bool Probe() {
    const SlabWatch& w = *r.watch;
    return w.probe != nullptr && w.probe(w.context);
  }
};

// The calling thread while the workers run: reports and probes until the
// rows are done, a worker failed or the watch stopped the run.
void Watch(void* context) {
  SlabRun& r = *static_cast<SlabRun*>(context);
  Reporter reporter{r};
  // 0 % is told first, even when the workers are done before the watch looks.
  if (reporter.Due(0) || reporter.Probe()) r.stop.store(true);
  for (;;) {
    const uint32_t done = r.done.load();
    if (done >= r.Total() || r.stop.load()) break;
    if (reporter.Due(done) || reporter.Probe()) {
      r.stop.store(true);
      break;
    }
    // A calling thread that filtered slabs itself is out of them: the others
    // are on their last ones, which end sooner than a sleeping thread wakes.
    if (r.callerWorks && SpinUntil(std::chrono::microseconds(SLAB_SPIN_US),
                                   [&] { return r.done.load() >= r.Total() || r.stop.load(); }))
      continue;
    std::unique_lock<std::mutex> lock(r.mutex);
    const uint32_t seen = r.done.load();
    r.changed.wait_for(lock, std::chrono::milliseconds(SLAB_PROBE_MS), [&] {
      const uint32_t now = r.done.load();
      return r.stop.load() || now >= r.Total() ||
             uint64_t(now) * 50 / r.Total() != uint64_t(seen) * 50 / r.Total();
    });
  }
  // Wake any worker that a hold left waiting.
  std::lock_guard<std::mutex> guard(r.mutex);
  r.hold.store(false);
  r.resumed.notify_all();
}

// The calling thread of a run without a progress function: filters slabs as
// a worker does, probing between its chunks, then waits for the others.
void WorkThenWatch(void* context) {
  Work(*static_cast<SlabRun*>(context), true);
  Watch(context);
}

// The run on the calling thread alone: the range as one slab, a report or
// probe between chunks.
void Alone(SlabRun& r) {
  CImageFilter f;
  if (!f.Create(r.filter->GetFilterInfo(), 1)) {
    r.failed.store(true);
    return;
  }
  Reporter reporter{r};
  Clock::time_point probed = Clock::now();
  // The slab's chunks, with the watch between them.
  const uint32_t from = r.first, to = r.end;
  const uint32_t h = r.half, H = r.height;
  const uint32_t lo = from > h ? from - h : 0;
  const uint32_t hi = uint64_t(from) + h < H ? from + h : H;
  if (reporter.Due(0) || reporter.Probe()) {
    r.stop.store(true);
    return;
  }
  size_t stride = 0;
  const unsigned char* around = r.rows->source(r.rows->context, lo, hi - lo, &stride);
  bool ok = around != nullptr &&
            CSlabStream::Resume(f, r.width, r.bpp, H, from, around, lo, hi - lo, stride);
  if (around != nullptr) r.rows->release(r.rows->context, around, false);
  // A chunk that would end the run stops short at 98 %, so that one is told.
  const uint32_t last = from + RowsAt(r, 98);
  for (uint32_t out = from; ok && out < to;) {
    uint32_t count = to - out < r.chunk ? to - out : r.chunk;
    if (out + count == to && out < last && last < to) count = last - out;
    ok = Chunk(r, f, out, count);
    out += count;
    r.done.fetch_add(count);
    if (!ok || out >= to) break;
    const auto now = Clock::now();
    bool stop = reporter.Due(out - from);
    if (!stop && now - probed >= std::chrono::milliseconds(SLAB_PROBE_MS)) {
      probed = now;
      stop = reporter.Probe();
    }
    if (stop) {
      r.stop.store(true);
      return;
    }
  }
  if (!ok) r.failed.store(true);
}

}  // namespace

long CSlabStream::Stream(CImageFilter& f, uint32_t width, uint32_t count, uint32_t bpp,
                         const unsigned char* src, size_t srcStride, FilterStage stage,
                         unsigned char* dst, size_t dstStride) {
  return f.Stream(width, count, bpp, src, srcStride, stage, dst, dstStride);
}

bool CSlabStream::Resume(CImageFilter& f, uint32_t width, uint32_t bpp, uint32_t height,
                         uint32_t row, const unsigned char* rows, uint32_t first, uint32_t count,
                         size_t stride) {
  return f.Resume(width, bpp, height, row, rows, first, count, stride);
}

uint32_t CSlabStream::ChunkRows(const CImageFilter& filter, uint32_t width, uint32_t bpp,
                                uint32_t rows, bool reports) {
  const uint64_t rowWork = uint64_t(width) * (bpp / 8) * CBandStream::TapsPerSample(filter);
  const uint64_t work = SubRunWork();
  const uint64_t most = rowWork != 0 ? work / rowWork : work;
  // With reports, a fiftieth of the rows; without, as many as a stop allows
  // (each chunk starts the kernel's column sums over, and slides the carried
  // rows once). At least 4 * half either way.
  uint64_t chunk = reports ? rows / 50 : most;
  if (chunk < 4 * uint64_t(filter.GetHalf())) chunk = 4 * uint64_t(filter.GetHalf());
  if (chunk > most) chunk = most;
  if (chunk == 0) chunk = 1;
  return chunk < 0xFFFFFFFFu ? uint32_t(chunk) : 0xFFFFFFFFu;
}

unsigned CSlabStream::LastThreads() { return t_lastThreads; }

SlabOutcome CSlabStream::Run(const CImageFilter& filter, uint32_t width, uint32_t height,
                             uint32_t bpp, uint32_t first, uint32_t end, unsigned threads,
                             const SlabRows& rows, const SlabWatch& watch) {
  t_lastThreads = 0;
  if (filter.GetFilterInfo() == nullptr || (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32))
    return SLAB_FAILED;
  if (!CBandStream::RowsFit(width, bpp) || first > end || end > height) return SLAB_FAILED;
  if (first == end || width == 0) return SLAB_OK;
  SlabRun r;
  r.filter = &filter;
  r.width = width;
  r.height = height;
  r.bpp = bpp;
  r.half = filter.GetHalf();
  r.first = first;
  r.end = end;
  r.rows = &rows;
  r.watch = &watch;
  r.cursor.store(first);
  r.chunk = ChunkRows(filter, width, bpp, end - first, watch.progress != nullptr);
  // No more threads than slabs of the least size, nor than the work pays for
  // (the pool's least work per slice).
  unsigned n = threads != 0 ? threads : PoolThreads();
  if (n > POOL_MAX_THREADS) n = POOL_MAX_THREADS;
  const uint64_t work =
      uint64_t(end - first) * width * (bpp / 8) * CBandStream::TapsPerSample(filter);
  const uint64_t pieces = work / PoolMinSliceWork();
  if (n > pieces) n = pieces > 1 ? unsigned(pieces) : 1;
  const uint32_t slabs = (end - first + SLAB_MIN_ROWS - 1) / SLAB_MIN_ROWS;
  if (n > slabs) n = slabs;
  r.threads = n;
  if (watch.holdWorkers && watch.progress != nullptr) {
    // Reports that keep pace need chunks of at most 2 % of the rows.
    const uint32_t fiftieth = r.Total() / 50 != 0 ? r.Total() / 50 : 1;
    if (r.chunk > fiftieth) r.chunk = fiftieth;
    r.allowed.store(Allowed(r, 0));
  }
  // Without reports the calling thread is one of the n; with them it only
  // watches, so that a report is never held up behind a chunk of its own.
  r.callerWorks = watch.progress == nullptr;
  r.probed = Clock::time_point();  // the first chunk is probed for at once
  if (n > 1 && r.callerWorks && RunBeside(n - 1, WorkTile, &r, WorkThenWatch)) {
    t_lastThreads = n;
  } else if (n > 1 && !r.callerWorks && RunBeside(n, WorkTile, &r, Watch)) {
    t_lastThreads = n;
  } else {
    r.threads = 1;
    t_lastThreads = 1;
    // One thread means one: the chunks' own jobs stay on this thread too.
    const bool before = SetJobsInline(true);
    Alone(r);
    SetJobsInline(before);
  }
  if (r.failed.load()) return SLAB_FAILED;
  if (r.done.load() < r.Total()) return SLAB_STOPPED;
  return SLAB_OK;
}

namespace {

// FilterImage's rows: two arrays in memory.
struct MemoryRows {
  const unsigned char* src;
  unsigned char* dst;
  size_t srcStride, dstStride;
};

const unsigned char* MemorySource(void* context, uint32_t first, uint32_t, size_t* stride) {
  const MemoryRows& m = *static_cast<const MemoryRows*>(context);
  *stride = m.srcStride;
  return m.src + size_t(first) * m.srcStride;
}

unsigned char* MemoryTarget(void* context, uint32_t first, uint32_t, size_t* stride) {
  const MemoryRows& m = *static_cast<const MemoryRows*>(context);
  *stride = m.dstStride;
  return m.dst + size_t(first) * m.dstStride;
}

void MemoryRelease(void*, const unsigned char*, bool) {}

struct CallerProgress {
  FilterProgress function;
  void* context;
};

bool ToCaller(void* context, unsigned percent) {
  const CallerProgress& p = *static_cast<const CallerProgress*>(context);
  return p.function != nullptr && p.function(p.context, percent);
}

}  // namespace

}  // namespace image_filter

int CImageFilter::FilterImage(unsigned long width, unsigned long height, unsigned bpp,
                              const unsigned char* src, size_t srcStride, unsigned char* dst,
                              size_t dstStride, unsigned long firstRow, unsigned long endRow,
                              unsigned threads, FilterProgress progress, void* context) const {
  using namespace image_filter;
  if (filterInfo == nullptr || (bpp != 8 && bpp != 24) || width > 0xFFFFFFFFul ||
      height > 0xFFFFFFFFul || firstRow > endRow || endRow > height)
    return -1;
  if (!CBandStream::RowsFit(width, bpp)) return -1;
  const size_t pixelBytes = size_t(width) * (bpp / 8);
  if (firstRow == endRow || width == 0) return 1;
  if (src == nullptr || dst == nullptr || (height > 1 && srcStride < pixelBytes) ||
      (endRow - firstRow > 1 && dstStride < pixelBytes))
    return -1;
  MemoryRows m{src, dst, srcStride, dstStride};
  const SlabRows rows{MemorySource, MemoryTarget, MemoryRelease, &m};
  CallerProgress p{progress, context};
  const SlabWatch watch{progress != nullptr ? ToCaller : nullptr, nullptr, &p, false};
  switch (CSlabStream::Run(*this, uint32_t(width), uint32_t(height), bpp, uint32_t(firstRow),
                           uint32_t(endRow), threads, rows, watch)) {
    case SLAB_OK:
      return 1;
    case SLAB_STOPPED:
      return 0;
    default:
      return -1;
  }
}
