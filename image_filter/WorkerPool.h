// SPDX-License-Identifier: MIT
// The engine's worker threads: one pool per process, made on first use, that
// runs one job (the output of a sub-run) as the tiles PlanTiles cuts it into,
// on its threads and on the calling thread, each with a kernel scratch block
// of its own. One job holds the pool at a time; any other caller meanwhile
// (another filter, another Lua state, a call from inside a job) runs its job
// inline, so nothing waits for the pool and nothing multiplies it. Failing to
// start threads only means fewer of them. A forked child starts a pool of its own; the pool's threads
// are stopped and joined when the library is unloaded or the process exits.
#ifndef IMAGE_FILTER_WORKERPOOL_H
#define IMAGE_FILTER_WORKERPOOL_H

#include "TilePlan.h"

#include <pthread.h>

#include <cstdint>

namespace image_filter {

// Most threads one job runs on, the calling thread included (a setting or
// FILTER_THREADS above it is taken as this).
const unsigned POOL_MAX_THREADS = 64;
// Most threads the default takes, however many processors the process may use:
// past this the rows of one band are too few to keep more threads busy.
const unsigned POOL_DEFAULT_MAX_THREADS = 16;
// Least work (samples times non-zero taps) worth one slice: about 0.1 ms on
// the slowest row path, well above the cost of waking a thread, so small
// images run on the calling thread alone.
const uint64_t POOL_MIN_SLICE_WORK = uint64_t(1) << 18;

// Filters output rows [first, end) of columns [column0, column1) with the
// given kernel scratch block.
typedef void (*TileFunction)(void* context, uint32_t first, uint32_t end, uint32_t column0,
                             uint32_t column1, unsigned char* scratch);

// Runs `function` over the job's rows and columns split into tiles as
// PlanTiles decides under the pool's policy (its threads, least work and
// shape). The calling thread
// runs tiles too, with `callerScratch`. Returns when every tile is done: the
// threads that could take tiles, 1 when it ran on the calling thread alone.
unsigned RunTiles(const TileJob& job, TileFunction function, void* context,
                  unsigned char* callerScratch);
// The same for a job whose shape is the pool's setting and whose columns are
// one byte each, with no rows of vertical start-up.
void RunTiles(uint32_t rows, uint32_t columns, uint32_t unit, uint64_t work, TileFunction function,
              void* context, unsigned char* callerScratch);
// Runs `function(context, i, i + 1, 0, 1, scratch)` for i below `threads`
// (at most the workers the pool can have), each on a worker of its own, while
// the calling thread runs `watch(context)`, which must not return before the
// workers can finish (they may never start: watch must not wait for one to
// begin). Returns once watch has returned and every worker has left; false,
// having run nothing, when the pool is held by another caller, has no
// workers, or the calling thread is itself inside a job.
bool RunBeside(unsigned threads, TileFunction function, void* context, void (*watch)(void*));
// Makes every job the calling thread posts run on it alone (on) or as the
// pool decides (off); returns the setting it replaces. A thread running a
// job's tiles is in the first state already.
bool SetJobsInline(bool on);
// For tests and benchmarks: the shape every job is cut into (TILE_AUTO by
// default).
void SetTileShape(TileShape shape);
// For benchmarks: strips per thread and the least strip of TILE_BLOCKS (0
// restores each default).
void SetTileSplit(uint32_t perThread, uint32_t minStripBytes);

// Threads the next job may use: the setting (SetPoolThreads), else
// FILTER_THREADS from the environment, else the processors in the process's
// affinity mask, at most POOL_DEFAULT_MAX_THREADS.
unsigned PoolThreads();
// 0 restores the default.
void SetPoolThreads(unsigned threads);
// A FILTER_THREADS value: a decimal count of 1 or more (above POOL_MAX_THREADS
// taken as POOL_MAX_THREADS), or 0 when the text is not one.
unsigned ParseThreadCount(const char* text);

// For tests: the function that starts threads (null = pthread_create), the
// worker threads running now, and stopping them all (the next job starts new
// ones).
typedef int (*ThreadStarter)(pthread_t* thread, const pthread_attr_t* attributes,
                             void* (*entry)(void*), void* argument);
void SetThreadStarter(ThreadStarter start);
// For tests: the least work per slice (POOL_MIN_SLICE_WORK by default), so
// small fixtures can be split over threads too.
void SetPoolMinSliceWork(uint64_t work);
uint64_t PoolMinSliceWork();
unsigned PoolWorkers();
void StopPoolWorkers();

}  // namespace image_filter

#endif
