// SPDX-License-Identifier: MIT
// Filter's bands as a host sees them: the rows each Lock asks for (the flush
// locks no source rows; a host that answers null for a lock of no rows still
// gets its result), every path noticing a cancellation request between its
// sub-runs (a long band, a short image, the flush, a sparse large kernel), and
// the memory a call takes beyond the source and the
// destination, whatever the image's shape: at most 4 * half + 4 rows and the
// kernel scratch.
#include "PluginSupport.h"
#include "Allocator.h"
#include "FilterKernels.h"
#include "FilterPaths.h"
#include "ReferenceFilter.h"

#include <dlfcn.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <random>

// A host whose Lock is watched: the plug-in's calls to BitmapBuffer::Lock bind
// to this definition (the program's own comes first), which records them and
// then answers as the host library does, or null for a lock of no rows.
namespace {
struct LockCall {
  const BitmapBuffer* buffer;
  unsigned first, count;
  LockAccess access;
};
struct LockWatch {
  std::mutex guard;
  bool recording = false;
  bool nullForEmpty = false;
  std::vector<LockCall> calls;
  unsigned cancelAtLock = 0;  // the lock call (from 1) that requests a cancellation
  unsigned lockCalls = 0;
} g_locks;
bool RequestCancel(int value);
}  // namespace

unsigned char* BitmapBuffer::Lock(unsigned firstRow, unsigned rowCount, LockAccess access) {
  typedef unsigned char* (*HostLock)(BitmapBuffer*, unsigned, unsigned, LockAccess);
  static const HostLock host =
      reinterpret_cast<HostLock>(dlsym(RTLD_NEXT, "_ZN12BitmapBuffer4LockEjj10LockAccess"));
  {
    std::lock_guard<std::mutex> hold(g_locks.guard);
    if (g_locks.recording) g_locks.calls.push_back({this, firstRow, rowCount, access});
    if (g_locks.cancelAtLock != 0 && ++g_locks.lockCalls == g_locks.cancelAtLock) RequestCancel(1);
    if (g_locks.nullForEmpty && rowCount == 0) return nullptr;
  }
  return host(this, firstRow, rowCount, access);
}

namespace {

// Fills the pixels with seeded bytes, pushes the bitmap as the global `src`
// and returns the reference result of the kernel.
struct Source {
  BitmapBuffer* buffer;
  std::vector<uint8_t> expected;
};

class BandTest : public LuaTest {
 protected:
  void SetUp() override {
    LuaTest::SetUp();
    lua_register(L, "Filter", l_Filter);
  }
  void TearDown() override {
    std::lock_guard<std::mutex> hold(g_locks.guard);
    g_locks.recording = g_locks.nullForEmpty = false;
    g_locks.calls.clear();
    g_locks.cancelAtLock = g_locks.lockCalls = 0;
    LuaTest::TearDown();
  }

  Source MakeSource(unsigned width, unsigned height, ImageFormat format, const reference::Kernel& k,
                    unsigned stride = 0) {
    Source s{PushImage(width, height, format, stride), {}};
    lua_setglobal(L, "src");
    std::mt19937 rng(width * 31 + height);
    const size_t bytes = size_t(s.buffer->Height()) * s.buffer->Stride();
    for (size_t i = 0; i < bytes; ++i) s.buffer->Data()[i] = uint8_t(rng());
    s.expected.assign(s.buffer->Data(), s.buffer->Data() + bytes);
    reference::FilterImage(s.buffer->Data(), s.expected.data(), width, height,
                           format == FORMAT_RGB24 ? 3 : 1, s.buffer->Stride(), k);
    return s;
  }

  // Runs `result = Filter(src, spec)`; true when it ended with Filter:OK and
  // the result's pixel bytes are the expected ones.
  bool FilterMatches(const Source& s, const std::string& spec) {
    Run(("result = Filter(src, " + spec + ")").c_str());
    const std::string statuses = TakeStatuses();
    if (statuses.size() < 9 || statuses.compare(statuses.size() - 9, 9, "Filter:OK") != 0) {
      ADD_FAILURE() << statuses;
      return false;
    }
    lua_getglobal(L, "result"); /* result */
    LBitmap* result = checkBitmap(L, -1);
    lua_pop(L, 1);
    const BitmapBuffer* b = s.buffer;
    const size_t pixels = size_t(b->Width()) * (b->Bpp() / 8);
    for (unsigned y = 0; y < b->Height(); ++y)
      if (std::memcmp(result->buffer->Data() + size_t(y) * b->Stride(),
                      s.expected.data() + size_t(y) * b->Stride(), pixels) != 0)
        return false;
    Run("result = nil collectgarbage('collect')");
    return true;
  }
};

reference::Kernel Box(unsigned size) {
  reference::Kernel k;
  k.size = size;
  k.divisor = size * size;
  k.weights.assign(size * size, 1);
  return k;
}

// The kernel table that Filter reads as k (weights in reverse).
using reference::KernelTable;

// Heights around one band, 50 bands and the kernel's half, for a 3 x 3 and a
// 5 x 5 kernel: the source is locked band by band, each row once, never past
// the image and never for the flush; with null for empty locks every result
// is still exact (images of exactly half rows lock no destination rows for
// their first band).
TEST_F(BandTest, LocksCoverEachSourceRowOnceAndEmptyLocksMayBeNull) {
  struct Case {
    unsigned size, height;
  };
  const Case cases[] = {{3, 1}, {3, 2}, {3, 399}, {3, 400}, {3, 449},
                        {5, 2}, {5, 3}, {5, 1},   {11, 3}};
  for (bool nullForEmpty : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.size) + " x " + std::to_string(c.size) + " kernel, " +
                   std::to_string(c.height) + " rows" + (nullForEmpty ? ", null for no rows" : ""));
      const reference::Kernel k = Box(c.size);
      const Source s = MakeSource(37, c.height, FORMAT_GRAY8, k);
      {
        std::lock_guard<std::mutex> hold(g_locks.guard);
        g_locks.calls.clear();
        g_locks.recording = true;
        g_locks.nullForEmpty = nullForEmpty;
      }
      EXPECT_TRUE(FilterMatches(s, KernelTable(k)));
      std::lock_guard<std::mutex> hold(g_locks.guard);
      g_locks.recording = false;
      unsigned next = 0;
      for (const LockCall& call : g_locks.calls) {
        if (call.buffer != s.buffer) continue;
        EXPECT_EQ(next, call.first) << "source rows locked out of order";
        EXPECT_NE(0u, call.count) << "a source lock of no rows at row " << call.first;
        EXPECT_EQ(LOCK_FOR_READ, call.access) << "a source lock for writing at row " << call.first;
        EXPECT_LE(uint64_t(call.first) + call.count, c.height);
        next = call.first + call.count;
      }
      EXPECT_EQ(c.height, next) << "every source row is locked once";
    }
  }
}

// The cancellation request as a canceller sets it: semaphore 0 of the set
// keyed by the working directory and the process id.
bool RequestCancel(int value) {
  const int set = semget(ftok(".", getpid()), 1, IPC_CREAT | 0600);
  if (set == -1) return false;
  union {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
  } argument;
  argument.val = value;
  return semctl(set, 0, SETVAL, argument) == 0;
}

int l_requestCancel(lua_State* L) {
  lua_pushboolean(L, RequestCancel(1));
  return 1;
}

// Every path probes for cancellation between its sub-runs: a single long
// band, an image shorter than the kernel's half, the flush, and a sparse
// kernel past every row kernel (whose per-sample path pays all its taps). An
// image of fewer than 400 rows is one band with one report; a request made
// at that report, or at the flush's lock of the destination (the third lock
// of the run), stops the run before its work is done, with no other message.
TEST_F(BandTest, EveryPathNoticesCancellation) {
  // A directory of its own, so that no other process shares the key.
  char dir[] = "band-cancel-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  ASSERT_EQ(0, chdir(dir));
  ASSERT_TRUE(RequestCancel(0));
  lua_register(L, "request_cancel", l_requestCancel);
  reference::Kernel sparse = Box(61);  // 3721 taps: past every vector kernel
  sparse.weights.assign(61 * 61, 0);
  sparse.weights.front() = sparse.weights.back() = 1;
  sparse.divisor = 2;
  struct Case {
    const char* what;
    unsigned width, height, threads;
    reference::Kernel kernel;
    unsigned cancelAtLock;  // 0: at the report of 0 %
  };
  // With one thread, a sub-run of these 6000-pixel rows is 6 rows.
  const Case cases[] = {
      {"a single long band", 1200, 300, 0, Box(61), 0},
      {"an image shorter than half", 6000, 20, 1, Box(61), 0},
      {"the flush", 6000, 40, 1, Box(61), 3},
      {"a sparse kernel past the row kernels", 6000, 40, 1, sparse, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Progress is throttled process-wide: a run that ends above 0 % makes the
    // next report of 0 % new, so that CallBack sees it.
    PushImage(8, 400, FORMAT_GRAY8);
    lua_setglobal(L, "tall");
    Run("function CallBack(s) statuses[#statuses + 1] = s return function() end end "
        "Filter(tall, 0)");
    TakeStatuses();
    Run(c.cancelAtLock != 0
            ? "function CallBack(s) statuses[#statuses + 1] = s return function() end end"
            : "function CallBack(s) statuses[#statuses + 1] = s "
              "if s == 'Filter:%0' then assert(request_cancel()) end return function() end end");
    zelFilterSetThreads(c.threads);
    PushImage(c.width, c.height, FORMAT_GRAY8);
    lua_setglobal(L, "src");
    {
      std::lock_guard<std::mutex> hold(g_locks.guard);
      g_locks.cancelAtLock = c.cancelAtLock;
      g_locks.lockCalls = 0;
    }
    Run(("result = Filter(src, " + KernelTable(c.kernel) + ")").c_str());
    {
      std::lock_guard<std::mutex> hold(g_locks.guard);
      g_locks.cancelAtLock = 0;
    }
    zelFilterSetThreads(0);
    EXPECT_EQ("Filter:%0 | Filter:FALSE", TakeStatuses());
    Run("assert(result == nil)");
    RequestCancel(0);
  }
  const int set = semget(ftok(".", getpid()), 1, 0);
  if (set != -1) semctl(set, 0, IPC_RMID);
  ASSERT_EQ(0, chdir(".."));
  rmdir(dir);
}

// Peak bytes of operator new during one Filter call, the destination's pixels
// and object left out, are within 4 * half + 4 rows of the filter's row
// length, the kernel scratch and a little for the texts of the reports.
TEST_F(BandTest, ScratchMemoryIsAFewRowsWhateverTheShape) {
  struct Case {
    const char* what;
    unsigned width, height, size, stride;
    ImageFormat format;
  };
  const Case cases[] = {
      {"one row, 17 x 17", 60000, 1, 17, 0, FORMAT_RGB24},
      {"as many rows as half, 9 x 9", 40000, 4, 9, 0, FORMAT_GRAY8},
      {"one band of 399 rows, 9 x 9", 3000, 399, 9, 0, FORMAT_RGB24},
      {"50 bands, 5 x 5", 3000, 800, 5, 0, FORMAT_GRAY8},
      {"a stride that is no row length, 7 x 7", 20001, 40, 7, 20010, FORMAT_GRAY8},
      {"a stride that is no row length, one row, 11 x 11", 30001, 1, 11, 30010, FORMAT_GRAY8},
  };
  const long long scratch = 128 * 1024 + 64, reports = 64 * 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const reference::Kernel k = Box(c.size);
    const Source s = MakeSource(c.width, c.height, c.format, k, c.stride);
    const long long L = s.buffer->Stride();  // at least the filter's row length
    const long long destination = (long long)s.buffer->Stride() * c.height + sizeof(BitmapBuffer);
    const long long bound = destination + (4 * (c.size / 2) + 4) * L + scratch + reports;
    harden::StartCountingBytes();
    const bool matches = FilterMatches(s, KernelTable(k));
    const int64_t peak = harden::StopCountingBytes();
    EXPECT_TRUE(matches);
    EXPECT_LE(peak, bound) << "rows of scratch: " << (peak - destination) / L;
  }
}

}  // namespace
