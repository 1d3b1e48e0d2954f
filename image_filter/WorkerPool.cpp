// The worker pool: threads started on demand up to the thread setting, each
// waiting for a job under the pool's mutex (after a short spin, so that the
// bands of one stream find it awake) and taking slices of it by an atomic
// counter. The caller posts its job, runs slices itself, withdraws the
// job and waits until every worker that took it has left, so no worker ever
// touches a job after its caller returned. The pool lives in static storage
// that is never destroyed; an object's destructor stops and joins the threads
// at unload or exit, and a fork handler gives the child a fresh, empty pool.
#include "WorkerPool.h"
#include "FilterPaths.h"
#include "RowKernel.h"

#include <sched.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>

namespace image_filter {
namespace {

struct Job {
  SliceFunction function;
  void* context;
  uint32_t rows;
  uint32_t slices;
  std::atomic<uint32_t> next{0};
  // Workers inside the job: raised under the pool's mutex while the job is
  // posted, lowered by each worker as it leaves.
  std::atomic<unsigned> users{0};
};

struct Pool {
  std::mutex mutex;
  std::condition_variable wake;  // workers: a new job, or stop
  std::condition_variable left;  // the caller: a worker left its job
  Job* job = nullptr;
  std::atomic<uint64_t> jobId{0};  // written under the mutex, read by spinning workers
  bool busy = false;               // a caller holds the pool
  bool stop = false;               // workers are to end
  bool closed = false;             // unloading or exiting: no new threads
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

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins until done() or POOL_SPIN has passed; true when done() held.
template <class Done>
bool SpinUntil(Done done) {
  const auto until = std::chrono::steady_clock::now() + POOL_SPIN;
  for (unsigned i = 0;; ++i) {
    if (done()) return true;
    if ((i & 63) == 63 && std::chrono::steady_clock::now() > until) return false;
    Pause();
  }
}

unsigned DefaultThreads() {
  static const unsigned threads = [] {
    const unsigned fromEnvironment = ParseThreadCount(std::getenv("FILTER_THREADS"));
    if (fromEnvironment != 0) return fromEnvironment;
    cpu_set_t set;
    CPU_ZERO(&set);
    int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    if (cpus < 1) cpus = 1;
    return static_cast<unsigned>(cpus) < POOL_DEFAULT_MAX_THREADS ? static_cast<unsigned>(cpus)
                                                                  : POOL_DEFAULT_MAX_THREADS;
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

void RunJobSlices(Job& job, unsigned char* scratch) {
  for (uint32_t i = job.next.fetch_add(1); i < job.slices; i = job.next.fetch_add(1)) {
    const uint32_t first = static_cast<uint32_t>(uint64_t(job.rows) * i / job.slices);
    const uint32_t end = static_cast<uint32_t>(uint64_t(job.rows) * (i + 1) / job.slices);
    job.function(job.context, first, end, scratch);
  }
}

struct WorkerStart {
  Pool* pool;
  unsigned index;
};

void* WorkerMain(void* argument) {
  Pool* pool = static_cast<WorkerStart*>(argument)->pool;
  const unsigned index = static_cast<WorkerStart*>(argument)->index;
  delete static_cast<WorkerStart*>(argument);
  std::unique_lock<std::mutex> hold(pool->mutex);
  unsigned char* scratch = pool->scratch[index];
  uint64_t seen = 0;
  for (;;) {
    pool->wake.wait(
        hold, [&] { return pool->stop || (pool->job != nullptr && pool->jobId.load() != seen); });
    if (pool->stop) break;
    Job* job = pool->job;
    seen = pool->jobId.load();
    job->users.fetch_add(1);
    hold.unlock();
    RunJobSlices(*job, scratch);
    if (job->users.fetch_sub(1) == 1) {
      hold.lock();  // the caller checks users under the mutex before it sleeps
      pool->left.notify_all();
      hold.unlock();
    }
    // The next band's job usually follows within microseconds.
    SpinUntil([&] { return pool->jobId.load(std::memory_order_acquire) != seen; });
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
}  // namespace

void SetPoolMinSliceWork(uint64_t work) {
  g_minSliceWork.store(work == 0 ? 1 : work, std::memory_order_relaxed);
}

void RunSlices(uint32_t rows, uint64_t work, SliceFunction function, void* context,
               unsigned char* callerScratch) {
  const unsigned threads = PoolThreads();
  uint64_t slices = work / g_minSliceWork.load(std::memory_order_relaxed);
  if (slices > threads) slices = threads;
  if (slices > rows) slices = rows;
  if (slices <= 1) {
    function(context, 0, rows, callerScratch);
    return;
  }
  Pool* pool = ThePool();
  Job job;
  job.function = function;
  job.context = context;
  job.rows = rows;
  {
    std::unique_lock<std::mutex> hold(pool->mutex);
    if (!pool->busy && !pool->stop) StartWorkers(pool, threads - 1);
    if (pool->busy || pool->stop || pool->workers == 0) {
      hold.unlock();
      function(context, 0, rows, callerScratch);
      return;
    }
    pool->busy = true;
    if (slices > pool->workers + 1u) slices = pool->workers + 1u;
    job.slices = static_cast<uint32_t>(slices);
    pool->job = &job;
    ++pool->jobId;
    pool->wake.notify_all();
  }
  RunJobSlices(job, callerScratch);
  std::unique_lock<std::mutex> hold(pool->mutex);
  pool->job = nullptr;  // no worker takes it from now on
  hold.unlock();
  if (!SpinUntil([&] { return job.users.load() == 0; })) {
    hold.lock();
    pool->left.wait(hold, [&] { return job.users.load() == 0; });
    hold.unlock();
  }
  hold.lock();
  pool->busy = false;
}

}  // namespace image_filter

void zelFilterSetThreads(unsigned threads) { image_filter::SetPoolThreads(threads); }

unsigned zelFilterThreads() { return image_filter::PoolThreads(); }
