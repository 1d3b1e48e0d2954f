// SPDX-License-Identifier: MIT
// The worker pool: threads started on demand up to the thread setting, each
// spinning a short while after a job (so that the bands of one stream find it
// awake and join without the pool's mutex), then sleeping on the mutex's
// condition, and taking tiles of a job by an atomic counter. The caller posts
// its job, runs tiles itself, withdraws the job and waits until no worker is
// inside it, so no worker ever touches a job after its caller returned. The pool lives in static storage
// that is never destroyed; an object's destructor stops and joins the threads
// at unload or exit, and a fork handler gives the child a fresh, empty pool.
#include "WorkerPool.h"
#include "FilterPaths.h"
#include "KernelScratch.h"
#include "Spin.h"

#include <sched.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

namespace image_filter {
namespace {

struct Job {
  TileFunction function;
  void* context;
  uint32_t rows;
  uint32_t columns;
  TilePlan plan;
  uint32_t slices;
  std::atomic<uint32_t> next{0};
};

struct Pool {
  std::mutex mutex;
  std::condition_variable wake;    // workers: a new job, or stop
  std::condition_variable left;    // the caller: a worker left its job
  std::atomic<Job*> job{nullptr};  // posted under the mutex, withdrawn without it
  std::atomic<uint64_t> jobId{0};  // written under the mutex, read by spinning workers
  // Workers that may be inside a job: raised before a worker looks at the
  // posted job, lowered when it has left it. A caller that withdrew its job
  // waits for zero, so no worker touches a job after its caller returned.
  std::atomic<unsigned> active{0};
  bool busy = false;         // a caller holds the pool
  pthread_t owner;           // ... this one, while busy
  bool stop = false;         // workers are to end
  bool closed = false;       // unloading or exiting: no new threads
  bool startFailed = false;  // a thread could not be started: no retry until the setting changes
  unsigned workers = 0;
  pthread_t threads[POOL_MAX_THREADS];
  unsigned char* scratch[POOL_MAX_THREADS];
};

alignas(Pool) unsigned char g_storage[sizeof(Pool)];
std::atomic<Pool*> g_pool{nullptr};
std::mutex g_make;  // guards making the pool
std::atomic<unsigned> g_setting{0};
std::atomic<ThreadStarter> g_starter{nullptr};

// How long a worker that finished a job, or a caller waiting for its workers,
// watches for the next step before sleeping: longer than the gap between two
// bands (a report, a probe, two locks), so that the workers of a streaming
// caller are awake when its next band comes, and short enough to cost little
// after the last one.
const auto POOL_SPIN = std::chrono::microseconds(200);

unsigned DefaultThreads() {
  static const unsigned threads = [] {
    const char* text = std::getenv("FILTER_THREADS");
    const unsigned fromEnvironment = ParseThreadCount(text);
    if (fromEnvironment != 0) return fromEnvironment;
    cpu_set_t set;
    CPU_ZERO(&set);
    int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    if (cpus < 1) cpus = 1;
    const unsigned count = static_cast<unsigned>(cpus) < POOL_DEFAULT_MAX_THREADS
                               ? static_cast<unsigned>(cpus)
                               : POOL_DEFAULT_MAX_THREADS;
    // A value that is not a count is named, as the host's other settings are.
    if (text != nullptr && *text != '\0')
      std::fprintf(stderr, "Bad FILTER_THREADS, using %u: \"%s\"\n", count, text);
    return count;
  }();
  return threads;
}

void ForkPrepare() {
  g_make.lock();
  if (Pool* pool = g_pool.load()) pool->mutex.lock();
}

void ForkParent() {
  if (Pool* pool = g_pool.load()) pool->mutex.unlock();
  g_make.unlock();
}

// The child has only the thread that forked: the parent's workers are gone, so
// their pool is dropped (its scratch blocks freed) and a new one is made on
// first use.
void ForkChild() {
  if (Pool* pool = g_pool.load()) {
    for (unsigned i = 0; i < pool->workers; ++i)
      operator delete[](pool->scratch[i], std::align_val_t(KERNEL_SCRATCH_ALIGN));
    g_pool.store(nullptr);
  }
  new (&g_make) std::mutex;
}

Pool* ThePool() {
  Pool* pool = g_pool.load(std::memory_order_acquire);
  if (pool != nullptr) return pool;
  std::lock_guard<std::mutex> hold(g_make);
  pool = g_pool.load();
  if (pool == nullptr) {
    static const bool registered = pthread_atfork(ForkPrepare, ForkParent, ForkChild) == 0;
    (void)registered;
    pool = new (g_storage) Pool;
    g_pool.store(pool, std::memory_order_release);
  }
  return pool;
}

void RunTile(const Job& job, uint32_t i, unsigned char* scratch) {
  const Tile t = TileAt(job.plan, job.rows, job.columns, i);
  job.function(job.context, t.row0, t.row1, t.column0, t.column1, scratch);
}

// Set while a thread runs tiles of a job: a job it posts from there runs
// inline at once, without looking at the pool.
thread_local bool t_inJob = false;

void RunJobSlices(Job& job, unsigned char* scratch) {
  const bool outer = t_inJob;
  t_inJob = true;
  for (uint32_t i = job.next.fetch_add(1); i < job.slices; i = job.next.fetch_add(1))
    RunTile(job, i, scratch);
  t_inJob = outer;
}

struct WorkerStart {
  Pool* pool;
  unsigned index;
};

// Takes part in the posted job, if there is one this worker has not seen,
// without the pool's mutex: workers that spin between bands join a job as
// soon as it is posted, none waiting for another.
void Join(Pool* pool, unsigned char* scratch, uint64_t& seen) {
  pool->active.fetch_add(1);
  Job* job = pool->job.load();
  const uint64_t id = pool->jobId.load();
  if (job != nullptr && id != seen) RunJobSlices(*job, scratch);
  seen = id;  // a job withdrawn before it was seen is done
  if (pool->active.fetch_sub(1) == 1) {
    std::lock_guard<std::mutex> hold(pool->mutex);  // the caller checks under it before it sleeps
    pool->left.notify_all();
  }
}

// Ends the posted job on the calling thread: withdraws it, waits (spinning a
// while, then asleep) until every worker that joined it has left, and frees
// the pool for the next one.
void EndJob(Pool* pool) {
  pool->job.store(nullptr);  // no worker takes it from now on
  std::unique_lock<std::mutex> hold(pool->mutex, std::defer_lock);
  if (!SpinUntil(POOL_SPIN, [&] { return pool->active.load() == 0; })) {
    hold.lock();
    pool->left.wait(hold, [&] { return pool->active.load() == 0; });
    hold.unlock();
  }
  hold.lock();
  pool->busy = false;
}

void* WorkerMain(void* argument) {
  Pool* pool = static_cast<WorkerStart*>(argument)->pool;
  const unsigned index = static_cast<WorkerStart*>(argument)->index;
  delete static_cast<WorkerStart*>(argument);
  std::unique_lock<std::mutex> hold(pool->mutex);
  unsigned char* scratch = pool->scratch[index];
  uint64_t seen = 0;
  for (;;) {
    pool->wake.wait(hold, [&] {
      return pool->stop || (pool->job.load() != nullptr && pool->jobId.load() != seen);
    });
    if (pool->stop) break;
    hold.unlock();
    // The next band's job usually follows within microseconds.
    do Join(pool, scratch, seen);
    while (
        SpinUntil(POOL_SPIN, [&] { return pool->jobId.load(std::memory_order_acquire) != seen; }));
    hold.lock();
  }
  return nullptr;
}

// Starts workers until `wanted` run, under the pool's mutex. A thread that
// cannot be started, or its scratch block allocated, ends the attempt.
void StartWorkers(Pool* pool, unsigned wanted) {
  while (pool->workers < wanted && !pool->startFailed && !pool->closed) {
    const unsigned index = pool->workers;
    unsigned char* scratch = new (std::align_val_t(KERNEL_SCRATCH_ALIGN),
                                  std::nothrow) unsigned char[KERNEL_SCRATCH_BYTES];
    WorkerStart* start = new (std::nothrow) WorkerStart{pool, index};
    if (scratch == nullptr || start == nullptr) {
      operator delete[](scratch, std::align_val_t(KERNEL_SCRATCH_ALIGN));
      delete start;
      pool->startFailed = true;
      return;
    }
    pool->scratch[index] = scratch;
    // Workers take no signals: they belong to the threads of the host.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const ThreadStarter starter = g_starter.load();
    const int failed = starter != nullptr
                           ? starter(&pool->threads[index], nullptr, WorkerMain, start)
                           : pthread_create(&pool->threads[index], nullptr, WorkerMain, start);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (failed != 0) {
      operator delete[](scratch, std::align_val_t(KERNEL_SCRATCH_ALIGN));
      delete start;
      pool->startFailed = true;
      return;
    }
    ++pool->workers;
  }
}

// Stops and joins every worker; `close` keeps the pool from starting more.
// A process that exits from inside a job of its own (a progress function of
// a run calls os.exit while the run's workers wait for it) cannot join them:
// they wait for the very thread that exits, so they are left to end with the
// process.
void StopWorkers(bool close) {
  Pool* pool = g_pool.load();
  if (pool == nullptr) return;
  unsigned workers;
  {
    std::lock_guard<std::mutex> hold(pool->mutex);
    if (close) pool->closed = true;
    pool->stop = true;
    workers = pool->workers;
    pool->wake.notify_all();
    if (pool->busy && pthread_equal(pool->owner, pthread_self())) return;
  }
  for (unsigned i = 0; i < workers; ++i) pthread_join(pool->threads[i], nullptr);
  std::lock_guard<std::mutex> hold(pool->mutex);
  for (unsigned i = 0; i < workers; ++i)
    operator delete[](pool->scratch[i], std::align_val_t(KERNEL_SCRATCH_ALIGN));
  pool->workers = 0;
  pool->stop = false;
}

// Joins the workers when the library is unloaded or the process exits, while
// their code is still mapped.
struct PoolCloser {
  ~PoolCloser() { StopWorkers(true); }
} g_closer;

}  // namespace

unsigned ParseThreadCount(const char* text) {
  if (text == nullptr || *text < '0' || *text > '9') return 0;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (*end != '\0' || value == 0) return 0;
  if (errno == ERANGE || value > POOL_MAX_THREADS) return POOL_MAX_THREADS;
  return static_cast<unsigned>(value);
}

unsigned PoolThreads() {
  const unsigned setting = g_setting.load(std::memory_order_relaxed);
  return setting != 0 ? setting : DefaultThreads();
}

void SetPoolThreads(unsigned threads) {
  g_setting.store(threads < POOL_MAX_THREADS ? threads : POOL_MAX_THREADS);
  if (Pool* pool = g_pool.load()) {
    std::lock_guard<std::mutex> hold(pool->mutex);
    pool->startFailed = false;
  }
}

void SetThreadStarter(ThreadStarter start) { g_starter.store(start); }

unsigned PoolWorkers() {
  Pool* pool = g_pool.load();
  if (pool == nullptr) return 0;
  std::lock_guard<std::mutex> hold(pool->mutex);
  return pool->workers;
}

void StopPoolWorkers() { StopWorkers(false); }

namespace {
std::atomic<uint64_t> g_minSliceWork{POOL_MIN_SLICE_WORK};
std::atomic<TileShape> g_shape{TILE_AUTO};
std::atomic<uint32_t> g_perThread{0}, g_minStripBytes{0};
}  // namespace

void SetTileSplit(uint32_t perThread, uint32_t minStripBytes) {
  g_perThread.store(perThread);
  g_minStripBytes.store(minStripBytes);
}

uint64_t PoolMinSliceWork() { return g_minSliceWork.load(std::memory_order_relaxed); }

void SetPoolMinSliceWork(uint64_t work) {
  g_minSliceWork.store(work == 0 ? 1 : work, std::memory_order_relaxed);
}

void SetTileShape(TileShape shape) { g_shape.store(shape, std::memory_order_relaxed); }

unsigned RunTiles(const TileJob& q, TileFunction function, void* context,
                  unsigned char* callerScratch) {
  const unsigned threads = PoolThreads();
  TilePolicy policy;
  policy.threads = threads;
  policy.minWork = g_minSliceWork.load(std::memory_order_relaxed);
  policy.shape = g_shape.load(std::memory_order_relaxed);
  policy.perThread = g_perThread.load(std::memory_order_relaxed);
  policy.minStripBytes = g_minStripBytes.load(std::memory_order_relaxed);
  if (t_inJob || PlanTiles(q, policy).Tiles() <= 1) {
    function(context, 0, q.rows, 0, q.columns, callerScratch);
    return 1;
  }
  Pool* pool = ThePool();
  Job job;
  job.function = function;
  job.context = context;
  job.rows = q.rows;
  job.columns = q.columns;
  {
    std::unique_lock<std::mutex> hold(pool->mutex);
    if (!pool->busy && !pool->stop) StartWorkers(pool, threads - 1);
    if (pool->busy || pool->stop || pool->workers == 0) {
      hold.unlock();
      function(context, 0, q.rows, 0, q.columns, callerScratch);
      return 1;
    }
    pool->busy = true;
    pool->owner = pthread_self();
    if (policy.threads > pool->workers + 1u) policy.threads = pool->workers + 1u;
    job.plan = PlanTiles(q, policy);
    job.slices = job.plan.Tiles();
    pool->job.store(&job);
    ++pool->jobId;
    pool->wake.notify_all();
  }
  RunJobSlices(job, callerScratch);
  EndJob(pool);
  return job.slices < policy.threads ? job.slices : policy.threads;
}

bool SetJobsInline(bool on) {
  const bool before = t_inJob;
  t_inJob = on;
  return before;
}

bool RunBeside(unsigned threads, TileFunction function, void* context, void (*watch)(void*)) {
  if (t_inJob || threads == 0) return false;
  Pool* pool = ThePool();
  Job job;
  job.function = function;
  job.context = context;
  {
    std::unique_lock<std::mutex> hold(pool->mutex);
    if (pool->busy || pool->stop) return false;
    StartWorkers(pool, threads < POOL_MAX_THREADS ? threads : POOL_MAX_THREADS);
    if (pool->workers == 0) return false;
    pool->busy = true;
    pool->owner = pthread_self();
    const uint32_t n = threads < pool->workers ? threads : pool->workers;
    // One tile per worker: tile i is worker loop i, its rows [i, i + 1).
    job.rows = n;
    job.columns = 1;
    job.plan = TilePlan{n, 1, 1};
    job.slices = n;
    pool->job.store(&job);
    ++pool->jobId;
    pool->wake.notify_all();
  }
  watch(context);
  EndJob(pool);
  return true;
}

void RunTiles(uint32_t rows, uint32_t columns, uint32_t unit, uint64_t work, TileFunction function,
              void* context, unsigned char* callerScratch) {
  RunTiles(TileJob{rows, columns, unit, 1, 0, work}, function, context, callerScratch);
}

}  // namespace image_filter

void zelFilterSetThreads(unsigned threads) { image_filter::SetPoolThreads(threads); }

unsigned zelFilterThreads() { return image_filter::PoolThreads(); }
