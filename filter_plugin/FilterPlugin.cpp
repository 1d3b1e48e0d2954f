// SPDX-License-Identifier: MIT
// The Lua-facing unit: registers Filter, reads its arguments, streams the source
// through a CImageFilter band by band into a new buffer and returns it as an
// LBitmap. Everything that can raise a Lua error runs before anything is
// allocated; the C++ work runs in functions that reach Lua only through the
// reports (which never raise), and the result is pushed under lua_pcall.
#include "FilterPlugin.h"

#include "BandStream.h"
#include "FilterRun.h"
#include "ImageFilter.h"
#include "LBitmap.h"
#include "OutputStuff.h"

#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

namespace {

const char FILTER_NAME[] = "Filter";

// Larger kernels could not be held: size * size + 3 words must fit in 32 bits.
const lua_Number MAX_KERNEL_SIZE = 65535;
// Smaller (or even) table sizes make no filter: the image is copied.
const long long MIN_KERNEL_SIZE = 3;

// A run reports progress before each of at most this many bands.
const int MAX_BANDS = 50;
// Band heights of this many rows or fewer are not worth a band each: the
// whole image goes in one band.
const int MIN_BAND_ROWS = 7;

// Built-in numbers past the catalogue's last all select this one, which no
// filter has: the filter is left empty and the image copied.
const int LAST_BUILTIN = FILTER_BLUR4_600;
const int PAST_LAST_BUILTIN = LAST_BUILTIN + 1;

using filter_run::Outcome;
using filter_run::Report;
using filter_run::RUN_CANCELLED;
using filter_run::RUN_FAILED;
using filter_run::RUN_OK;
using filter_run::RUN_REFUSED;
using filter_run::Spec;

// How a kernel table looks, found without allocating or changing the stack.
enum TableVerdict { TABLE_KERNEL, TABLE_NO_FILTER, TABLE_REFUSED };

TableVerdict inspectTable(lua_State* L, int table, char* reason, size_t reasonSize) {
  size_t entries = 0, numbers = 0;
  bool inPrefix = true;
  lua_Number size = 0;
  lua_pushnil(L);                   /* ... nil */
  while (lua_next(L, table) != 0) { /* ... key value */
    ++entries;
    if (inPrefix && lua_isnumber(L, -1)) {
      if (numbers++ == 0) size = lua_tonumber(L, -1);
    } else {
      inPrefix = false;
    }
    lua_pop(L, 1); /* ... key */
    if (!inPrefix && entries >= 2) {
      lua_pop(L, 1); /* ... */
      break;
    }
  }
  if (entries < 2) {
    std::snprintf(reason, reasonSize, "kernel table needs a size, a divisor and the weights");
    return TABLE_REFUSED;
  }
  if (numbers == 0) return TABLE_NO_FILTER;  // no size: the filter is not created
  // The size is judged as the integer it converts to (toward zero).
  if (std::isnan(size)) {
    std::snprintf(reason, reasonSize, "kernel size is not a valid number");
    return TABLE_REFUSED;
  }
  if (size <= -1) {
    std::snprintf(reason, reasonSize, "kernel size is negative");
    return TABLE_REFUSED;
  }
  if (size >= MAX_KERNEL_SIZE + 1) {
    std::snprintf(reason, reasonSize, "kernel size is too large (at most %d)",
                  int(MAX_KERNEL_SIZE));
    return TABLE_REFUSED;
  }
  const long long whole = static_cast<long long>(size);
  if (whole < MIN_KERNEL_SIZE || whole % 2 == 0) return TABLE_NO_FILTER;
  const unsigned long long needed = static_cast<unsigned long long>(whole * whole);
  const unsigned long long weights = numbers >= 2 ? numbers - 2 : 0;
  if (weights < needed) {
    std::snprintf(reason, reasonSize,
                  "kernel of size %lld needs %llu weights after size and divisor, table has %llu",
                  whole, needed, weights);
    return TABLE_REFUSED;
  }
  return TABLE_KERNEL;
}

// Reads size, divisor and kernel from the table at index `table` (a well-formed
// kernel table, see inspectTable) and leaves the stack as it found it.
void readKernelTable(lua_State* L, int table, Spec* spec) {
  const int top = lua_gettop(L);
  lua_pushvalue(L, table); /* ... t */
  lua_pushnil(L);          /* ... t nil */
  lua_next(L, -2);         /* ... t k size */
  spec->size = static_cast<unsigned>(lua_tointeger(L, -1));
  lua_pop(L, 1);   /* ... t k */
  lua_next(L, -2); /* ... t k divisor */
  spec->divisor = static_cast<unsigned>(lua_tointeger(L, -1));
  lua_pop(L, 2);                /* ... t */
  spec->kernel = toIntArray(L); /* ... t k, or ... when all were numbers */
  lua_settop(L, top);
}

using image_filter::CBandStream;

struct Run {
  const Report* report;
  LBitmap* record;  // the source's record: a script could release its buffer
  BitmapBuffer* src;
  BitmapBuffer* dst;
  CImageFilter* filter;
  CBandStream* stream;
  unsigned width, height, half;
  size_t stride;
  bool tooWide;      // the rows do not fit the filter's row arithmetic
  bool shortStride;  // the stride cannot hold the pixels: the buffer has no rows
  unsigned fed, written;
  const char* reason;
};

// Keeps one Lock open and closes it when asked or when leaving the scope; a
// null buffer locks nothing. A source's rows are locked for reading only, so
// a bitmap whose rows are its input file's bytes is read where it lies.
class CRowLock {
 public:
  CRowLock(BitmapBuffer* buffer, unsigned first, unsigned count, LockAccess access)
      : buffer_(buffer), rows_(buffer != nullptr ? buffer->Lock(first, count, access) : nullptr) {}
  ~CRowLock() { Release(); }
  CRowLock(const CRowLock&) = delete;
  CRowLock& operator=(const CRowLock&) = delete;
  unsigned char* Rows() const { return rows_; }
  void Release() {
    if (rows_ != nullptr) buffer_->Unlock(rows_);
    rows_ = nullptr;
  }

 private:
  BitmapBuffer* buffer_;
  unsigned char* rows_;
};

// The cancellation probe between two sub-runs of a band.
bool stopRequested(void*) { return Canceled(); }

// One band of `count` source rows from r.fed (none for STAGE_LAST), its output
// written from destination row r.written on (an image shorter than the
// kernel's half is taken whole by the first band, which flushes it too). The
// engine feeds it in sub-runs with a cancellation probe between them. A lock
// of no rows may give null: nothing goes through it.
Outcome feed(Run& r, unsigned count, FilterStage stage) {
  const unsigned inRows = stage == STAGE_LAST ? 0 : count;
  const unsigned out = r.stream->RowsOut(count, stage);
  // The flush locks no source rows: it reads none.
  CRowLock source(stage == STAGE_LAST ? nullptr : r.src, r.fed, inRows, LOCK_FOR_READ);
  CRowLock target(r.dst, r.written, out, LOCK_FOR_WRITE);
  if ((inRows != 0 && source.Rows() == nullptr) || (out != 0 && target.Rows() == nullptr))
    return RUN_FAILED;
  const image_filter::BandFed fed = r.stream->Feed(source.Rows(), r.stride, count, stage,
                                                   target.Rows(), r.stride, stopRequested, nullptr);
  if (fed.outcome == image_filter::BAND_STOPPED) return RUN_CANCELLED;
  if (fed.outcome != image_filter::BAND_OK) return RUN_FAILED;
  source.Release();
  target.Release();
  r.fed += inRows;
  r.written += fed.rows;
  return RUN_OK;
}

// The band loop: a progress report (and cancellation probe) before each of at
// most MAX_BANDS bands of R rows, the rest of the image with the last one, then
// the flush.
Outcome driveBands(Run& r) {
  const unsigned H = r.height;
  int band = static_cast<int>(std::floor(H / double(MAX_BANDS)));
  if (band <= MIN_BAND_ROWS) band = static_cast<int>(H);
  const unsigned R = static_cast<unsigned>(band);
  for (int i = 0; i < MAX_BANDS; ++i) {
    const int percentage = H != 0 ? static_cast<int>(r.fed * 100.0 / H) : 0;
    if (!r.report->progress(r.report->context, percentage)) return RUN_CANCELLED;
    if (r.record->GetBitmapBuffer() != r.src) {
      r.reason = "the bitmap was released during the call";
      return RUN_REFUSED;
    }
    Outcome fed;
    if (i == 0) {
      if (r.tooWide) {
        r.reason = "image rows too wide";
        return RUN_REFUSED;
      }
      if (r.shortStride) return RUN_FAILED;
      const bool noFilter = r.filter->GetHalf() == 0;
      if (H == 0 && !noFilter) return RUN_OK;  // nothing to stream, nothing to write
      if (H != 0 && H < r.half) return feed(r, H, STAGE_FIRST);
      // The first band must reach half rows below its first output row.
      const unsigned first = R < r.half ? r.half : R;
      fed = feed(r, first, STAGE_FIRST);
    } else {
      fed = feed(r, R, STAGE_MIDDLE);
    }
    if (fed != RUN_OK) return fed;
    if (uint64_t(H) <= uint64_t(r.fed) + R || i == MAX_BANDS - 1) {
      if (r.fed < H && (fed = feed(r, H - r.fed, STAGE_MIDDLE)) != RUN_OK) return fed;
      return feed(r, 0, STAGE_LAST);
    }
  }
  return RUN_FAILED;  // not reached: the last band always ends the loop
}

// Global Filter's report: the CallBack message and the cancellation probe.
bool reportToCallBack(void* context, int percentage) {
  return outProgress(static_cast<lua_State*>(context), FILTER_NAME, percentage);
}

}  // namespace

namespace filter_run {

void CreateFilter(CImageFilter& filter, const Spec& spec, const int* kernel, unsigned alignment) {
  if (!spec.isTable) {
    if (spec.number >= 0)
      filter.Create(SystemFilter(spec.number <= LAST_BUILTIN ? spec.number : PAST_LAST_BUILTIN),
                    alignment);
    else
      filter.Create(0, 0, 0, nullptr, alignment);
  } else {
    filter.Create(spec.size, spec.divisor, spec.bias, kernel, alignment);
  }
}

// Why the last buffer made on this thread has no pixels, when the host's buffer
// class tells (BitmapBuffer::LastError, looked up, since a host may lack it);
// null when it has them or the host does not say.
const char* hostBufferFailure() {
  typedef const char* (*LastError)();
  static const LastError lastError =
      reinterpret_cast<LastError>(dlsym(RTLD_DEFAULT, "_ZN12BitmapBuffer9LastErrorEv"));
  const char* text = lastError != nullptr ? lastError() : nullptr;
  return text != nullptr && text[0] != '\0' ? text : nullptr;
}

Outcome RunFilter(LBitmap* record, Spec& spec, const Report& report, BitmapBuffer** result,
                  const char** reason) {
  std::unique_ptr<int[]> kernel(spec.kernel);
  spec.kernel = nullptr;
  *result = nullptr;
  *reason = nullptr;
  try {
    BitmapBuffer* src = record->GetBitmapBuffer();
    // Uncleared: a run that succeeds writes every pixel, any other drops it.
    std::unique_ptr<BitmapBuffer> dst(
        new (std::nothrow) BitmapBuffer(src->Width(), src->Height(), src->Stride(), src->Format(),
                                        src->Resolution(), BITMAP_UNCLEARED, nullptr, false));
    if (!dst) return RUN_FAILED;
    // A destination the host could give no pixels (a file-backed one refused by
    // its folder, its limit or the free space) fails with the host's reason.
    *reason = hostBufferFailure();
    if (*reason != nullptr) return RUN_FAILED;

    Run r{};
    r.report = &report;
    r.record = record;
    r.src = src;
    r.dst = dst.get();
    r.width = src->Width();
    r.height = src->Height();
    r.stride = src->Stride();
    r.tooWide = !CBandStream::RowsFit(r.width, src->Bpp());
    r.shortStride = r.stride < size_t(r.width) * (src->Bpp() / 8);
    // The rows are handed to the engine as they lie, at the buffer's stride:
    // the filter's own row length only shapes its carried rows.
    const unsigned alignment = 1;

    CImageFilter filter;
    CreateFilter(filter, spec, kernel.get(), alignment);
    kernel.reset();
    r.filter = &filter;
    r.half = filter.GetHalf();
    CBandStream stream(filter, r.width, r.height, src->Bpp());
    r.stream = &stream;

    const Outcome outcome = driveBands(r);
    *reason = r.reason;
    if (outcome == RUN_OK) *result = dst.release();
    return outcome;
  } catch (...) {
    return RUN_FAILED;  // out of memory in the engine
  }
}

int PushResult(lua_State* L) {
  pushBitmap(L, static_cast<BitmapBuffer*>(lua_touserdata(L, 1)));
  return 1;
}

}  // namespace filter_run

__attribute__((weak)) FILTER_PLUGIN_API int* toIntArray(lua_State* L) {
  if (lua_gettop(L) == 0) return nullptr;
  if (lua_type(L, -1) != LUA_TTABLE) {
    lua_pop(L, 1);
    return nullptr;
  }
  // The leading numbers are counted first, so that the array is allocated once
  // and nothing that owns memory lives across the traversal.
  size_t count = 0;
  lua_pushnil(L);                /* t nil */
  while (lua_next(L, -2) != 0) { /* t k v */
    if (!lua_isnumber(L, -1)) {
      lua_pop(L, 2); /* t */
      break;
    }
    ++count;
    lua_pop(L, 1); /* t k */
  }
  int* array = count != 0 ? new (std::nothrow) int[count] : nullptr;
  size_t next = count;
  lua_pushnil(L);                     /* t nil */
  while (lua_next(L, -2) != 0) {      /* t k v */
    if (!lua_isnumber(L, -1)) break;  // leaves t k v
    if (array != nullptr && next != 0) array[--next] = static_cast<int>(lua_tointeger(L, -1));
    lua_pop(L, 1); /* t k */
  }
  lua_pop(L, 1);  // the table after a full traversal, else the stopping value
  return array;
}

FILTER_PLUGIN_API int l_Filter(lua_State* L) {
  if (lua_gettop(L) == 0) {
    outFAIL(L, FILTER_NAME, "wrong filter type");
    return 0;
  }
  Spec spec;
  TableVerdict verdict = TABLE_NO_FILTER;
  LBitmap* record = nullptr;
  bool checked = false;
  if (lua_isnumber(L, -1)) {
    spec.number = lua_tointeger(L, -1);
    lua_pop(L, 1);
    if (lua_gettop(L) == 0) lua_pushnil(L);  // so that the bitmap check has a value to refuse
  } else if (lua_type(L, -1) == LUA_TTABLE) {
    spec.isTable = true;
    char reason[160];
    verdict = inspectTable(L, lua_gettop(L), reason, sizeof reason);
    if (verdict == TABLE_REFUSED) {
      outFAIL(L, FILTER_NAME, reason);
      return 0;
    }
    // The bitmap is checked where it stands, so that an error names its
    // position; then the table moves below it.
    if (lua_gettop(L) == 1) {
      lua_pushnil(L); /* t nil */
    } else {
      record = checkBitmap(L, -2);  // may raise: nothing is allocated yet
      checked = true;
      lua_insert(L, -2); /* ... t bitmap */
    }
  } else {
    outFAIL(L, FILTER_NAME, "wrong filter type");
    return 0;
  }

  if (!checked) record = checkBitmap(L, -1);  // may raise: nothing is allocated yet
  const int bitmap = lua_gettop(L);
  if (record == nullptr) {
    outFAIL(L, FILTER_NAME);
    return 0;
  }
  const int format = record->format();
  if (format != FORMAT_RGB24 && format != FORMAT_GRAY8) {
    outFAIL(L, FILTER_NAME, "Only RGB or Gray images supported.");
    return 0;
  }
  lua_pushcfunction(L, filter_run::PushResult); /* ... bitmap pusher */

  if (verdict == TABLE_KERNEL) {
    readKernelTable(L, bitmap - 1, &spec);
    if (spec.kernel == nullptr) {  // no memory for the array
      outFAIL(L, FILTER_NAME);
      return 0;
    }
  }

  BitmapBuffer* result = nullptr;
  const char* reason = nullptr;
  const Report report{reportToCallBack, L};
  switch (filter_run::RunFilter(record, spec, report, &result, &reason)) {
    case RUN_CANCELLED:
      outFALSE(L, FILTER_NAME);
      return 0;
    case RUN_REFUSED:
      outFAIL(L, FILTER_NAME, reason);
      return 0;
    case RUN_FAILED:
      outFAIL(L, FILTER_NAME);
      return 0;
    case RUN_OK:
      break;
  }
  lua_pushlightuserdata(L, result); /* ... bitmap pusher buffer */
  if (lua_pcall(L, 1, 1, 0) != 0) { /* ... bitmap LBitmap, or error */
    delete result;
    lua_settop(L, bitmap);
    outFAIL(L, FILTER_NAME);
    return 0;
  }
  outOK(L, FILTER_NAME);
  return 1;
}

extern "C" FILTER_PLUGIN_API int register_in_engine(lua_State* L) {
  lua_pushcclosure(L, l_Filter, 0); /* Filter */
  lua_setfield(L, LUA_GLOBALSINDEX, "Filter");
  std::fputs("registered - Filter plug-in\n", stdout);
  std::fflush(stdout);
  return 0;
}
