// The Lua-facing unit: registers Filter, reads its arguments, streams the source
// through a CImageFilter band by band into a new buffer and returns it as an
// LBitmap. Everything that can raise a Lua error runs before anything is
// allocated; the C++ work runs in functions that reach Lua only through the
// reports (which never raise), and the result is pushed under lua_pcall.
#include "FilterPlugin.h"

#include "FilterPaths.h"
#include "FilterRun.h"
#include "ImageFilter.h"
#include "LBitmap.h"
#include "OutputStuff.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

// Work (samples times non-zero taps) of one Apply call within a band before
// the next cancellation probe: about 100 ms on the slowest row path, which
// does some 1.4 billion taps a second on one core, so that a single band of a
// large kernel still notices a request soon.
const uint64_t SUBRUN_WORK = uint64_t(1) << 27;
// The filter's row arithmetic is 32-bit: a row's bits, rounded up to the
// alignment, must stay within this.
const uint64_t MAX_ROW_BITS = 0xFFFFFFFFull;
// Rows per Apply call when rows go through scratch rows (the buffers' stride
// is not the filter's row length): the scratch holds this many rows in, this
// many out, and at least half rows for the first band and the flush.
const unsigned STAGED_ROWS = 2;

struct Run {
  const Report* report;
  LBitmap* record;  // the source's record: a script could release its buffer
  BitmapBuffer* src;
  BitmapBuffer* dst;
  CImageFilter* filter;
  unsigned width, height, bpp, half;
  size_t pixelBytes;  // bytes of a row that hold pixels
  size_t stride;
  size_t rowLength;  // the filter's row length L
  bool staged;       // L differs from the stride: rows go through scratch memory
  bool tooWide;      // width * bpp does not fit the filter's 32-bit row arithmetic
  bool shortStride;  // the stride cannot hold the pixels: the buffer has no rows
  unsigned subRun;   // source rows per Apply call within a band
  // Scratch rows of length L (staged runs and images of fewer than half rows):
  // stagedIn rows in (the flush writes there too), then STAGED_ROWS rows out.
  unsigned char* scratch;
  unsigned stagedIn;
  unsigned fed, written;
  const char* reason;
};

// Keeps one Lock open and closes it when asked or when leaving the scope; a
// null buffer locks nothing.
class CRowLock {
 public:
  CRowLock(BitmapBuffer* buffer, unsigned first, unsigned count)
      : buffer_(buffer), rows_(buffer != nullptr ? buffer->Lock(first, count) : nullptr) {}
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

unsigned rowsWritten(const Run& r, unsigned count, FilterStage stage) {
  return stage == STAGE_FIRST ? count - r.half : stage == STAGE_MIDDLE ? count : r.half;
}

// Copies `rows` rows of pixel bytes between buffers of different row lengths.
void copyRows(unsigned char* to, size_t toLength, const unsigned char* from, size_t fromLength,
              unsigned rows, size_t pixelBytes) {
  if (pixelBytes == 0) return;
  for (unsigned y = 0; y < rows; ++y)
    std::memcpy(to + y * toLength, from + y * fromLength, pixelBytes);
}

// One Apply over `count` rows at `in` (rows r.stride apart) writing at `out`;
// staged runs go through the scratch rows. Returns the rows written or -1.
long applyRows(Run& r, const unsigned char* in, unsigned count, FilterStage stage,
               unsigned char* out) {
  const unsigned char* from = stage == STAGE_LAST ? nullptr : in;
  if (!r.staged) {
    const int bytes =
        r.filter->Apply(r.width, stage == STAGE_LAST ? 0 : count, r.bpp, from, stage, out);
    return bytes < 0          ? -1
           : r.rowLength != 0 ? long(size_t(bytes) / r.rowLength)
                              : rowsWritten(r, count, stage);
  }
  unsigned char* stagedIn = r.scratch;
  // The flush reads no rows, so it writes its half rows over the rows in.
  unsigned char* stagedOut =
      stage == STAGE_LAST ? stagedIn : stagedIn + size_t(r.stagedIn) * r.rowLength;
  if (stage != STAGE_LAST) copyRows(stagedIn, r.rowLength, in, r.stride, count, r.pixelBytes);
  const unsigned rows = rowsWritten(r, count, stage);
  if (r.filter->Apply(r.width, stage == STAGE_LAST ? 0 : count, r.bpp,
                      stage == STAGE_LAST ? nullptr : stagedIn, stage, stagedOut) < 0)
    return -1;
  copyRows(out, r.stride, stagedOut, r.rowLength, rows, r.pixelBytes);
  return rows;
}

// One band of `count` source rows from r.fed (none for STAGE_LAST), its output
// written from destination row r.written on. Both bands are locked once, and
// handed to the filter in sub-runs of r.subRun rows with a cancellation probe
// between them. A lock of no rows may give null: nothing goes through it.
Outcome feed(Run& r, unsigned count, FilterStage stage) {
  const unsigned out = rowsWritten(r, count, stage);
  const unsigned inRows = stage == STAGE_LAST ? 0 : count;
  // The flush locks no source rows: it reads none.
  CRowLock source(stage == STAGE_LAST ? nullptr : r.src, r.fed, inRows);
  CRowLock target(r.dst, r.written, out);
  if ((inRows != 0 && source.Rows() == nullptr) || (out != 0 && target.Rows() == nullptr))
    return RUN_FAILED;
  unsigned taken = 0, made = 0;
  for (bool firstRun = true;; firstRun = false) {
    unsigned rows = 0;
    FilterStage now = stage;
    if (stage != STAGE_LAST) {
      // A first band's first call needs half rows; staged calls fit the scratch.
      const unsigned most = r.staged ? (firstRun && stage == STAGE_FIRST ? r.half : STAGED_ROWS)
                                     : SRC_max(r.subRun, firstRun ? r.half : 0u);
      rows = SRC_min(most, count - taken);
      if (!firstRun) now = STAGE_MIDDLE;
    }
    const long wrote = applyRows(r, source.Rows() + size_t(taken) * r.stride, rows, now,
                                 target.Rows() + size_t(made) * r.stride);
    if (wrote < 0) return RUN_FAILED;
    taken += rows;
    made += unsigned(wrote);
    if (taken >= inRows) break;
    if (Canceled()) return RUN_CANCELLED;
  }
  source.Release();
  target.Release();
  r.fed += inRows;
  r.written += out;
  return RUN_OK;
}

// An image of fewer rows than the kernel's half: the filter gets one first band of
// half rows (the image, then copies of its last row, which is what the rows below
// the image are) and the flush, which writes into the same scratch rows; the
// first H of the rows it makes are the result.
bool feedShort(Run& r) {
  const unsigned h = r.half, rows = r.height;
  CRowLock source(r.src, 0, rows);
  CRowLock target(r.dst, 0, rows);
  if (source.Rows() == nullptr || target.Rows() == nullptr) return false;
  unsigned char* in = r.scratch;
  copyRows(in, r.rowLength, source.Rows(), r.stride, rows, r.pixelBytes);
  for (unsigned y = rows; y < h; ++y)
    std::memcpy(in + size_t(y) * r.rowLength, in + size_t(rows - 1) * r.rowLength, r.rowLength);
  if (r.filter->Apply(r.width, h, r.bpp, in, STAGE_FIRST, nullptr) == -1) return false;
  if (r.filter->Apply(r.width, 0, r.bpp, nullptr, STAGE_LAST, in) == -1) return false;
  copyRows(target.Rows(), r.stride, in, r.rowLength, rows, r.pixelBytes);
  source.Release();
  target.Release();
  r.fed = r.written = rows;
  return true;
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
      if (H != 0 && H < r.half) return feedShort(r) ? RUN_OK : RUN_FAILED;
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

// Source rows per Apply call within a band: SUBRUN_WORK of work, and at least
// one row for every thread the filter may use.
unsigned subRunRows(const Run& r, const tagFILTERINFO* info) {
  if (info == nullptr) return 1;
  const uint64_t weights = uint64_t(info->size) * info->size;
  uint64_t taps = 0;
  for (uint64_t i = 0; i < weights; ++i) taps += info->kernel[i] != 0;
  const uint64_t rowWork = SRC_max<uint64_t>(1, uint64_t(r.pixelBytes) * taps);
  const uint64_t rows = SRC_max<uint64_t>(zelFilterThreads(), SUBRUN_WORK / rowWork);
  return unsigned(SRC_min<uint64_t>(rows, 0xFFFFFFFFu));
}

// Global Filter's report: the CallBack message and the cancellation probe.
bool reportToCallBack(void* context, int percentage) {
  return outProgress(static_cast<lua_State*>(context), FILTER_NAME, percentage);
}

// pushBitmap under lua_pcall: argument 1 is the buffer as a light userdata.
int l_pushResult(lua_State* L) {
  pushBitmap(L, static_cast<BitmapBuffer*>(lua_touserdata(L, 1)));
  return 1;
}

}  // namespace

namespace filter_run {

Outcome RunFilter(LBitmap* record, Spec& spec, const Report& report, BitmapBuffer** result,
                  const char** reason) {
  std::unique_ptr<int[]> kernel(spec.kernel);
  spec.kernel = nullptr;
  *result = nullptr;
  *reason = nullptr;
  try {
    BitmapBuffer* src = record->GetBitmapBuffer();
    std::unique_ptr<BitmapBuffer> dst(
        new (std::nothrow) BitmapBuffer(src->Width(), src->Height(), src->Stride(), src->Format(),
                                        src->Resolution(), 0, nullptr, false));
    if (!dst) return RUN_FAILED;

    Run r{};
    r.report = &report;
    r.record = record;
    r.src = src;
    r.dst = dst.get();
    r.width = src->Width();
    r.height = src->Height();
    r.bpp = src->Bpp();
    r.pixelBytes = size_t(r.width) * (r.bpp / 8);
    r.stride = src->Stride();
    r.tooWide = uint64_t(r.width) * r.bpp + 7 > MAX_ROW_BITS;
    r.shortStride = r.stride < r.pixelBytes;
    // The rows are handed over as they lie when the filter's row length is the
    // stride; otherwise (or when the padding value is unusable as an alignment)
    // they are copied through scratch rows of the filter's own length.
    unsigned alignment = src->Padding();
    if (!r.tooWide && !r.shortStride &&
        (uint64_t(r.width) * r.bpp + 8 * uint64_t(alignment) - 1 > MAX_ROW_BITS ||
         ImageWidthBytes(r.width, r.bpp, alignment) < r.pixelBytes))
      alignment = 1;
    r.rowLength = ImageWidthBytes(r.width, r.bpp, alignment);
    r.staged = r.rowLength != r.stride;

    CImageFilter filter;
    if (!spec.isTable) {
      if (spec.number >= 0)
        filter.Create(SystemFilter(spec.number <= LAST_BUILTIN ? spec.number : PAST_LAST_BUILTIN),
                      alignment);
      else
        filter.Create(0, 0, 0, nullptr, alignment);
    } else {
      filter.Create(spec.size, spec.divisor, spec.bias, kernel.get(), alignment);
    }
    kernel.reset();
    r.filter = &filter;
    r.half = filter.GetHalf();
    r.subRun = subRunRows(r, filter.GetFilterInfo());
    std::unique_ptr<unsigned char[]> scratch;
    if (r.half != 0 && (r.staged || r.height < r.half)) {
      r.stagedIn = SRC_max(r.half, STAGED_ROWS);
      const size_t bytes = size_t(r.stagedIn + STAGED_ROWS) * r.rowLength;
      scratch.reset(new (std::nothrow) unsigned char[bytes != 0 ? bytes : 1]());
      if (!scratch) return RUN_FAILED;
      r.scratch = scratch.get();
    }

    const Outcome outcome = driveBands(r);
    *reason = r.reason;
    if (outcome == RUN_OK) *result = dst.release();
    return outcome;
  } catch (...) {
    return RUN_FAILED;  // out of memory in the engine or for scratch rows
  }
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
  lua_pushcfunction(L, l_pushResult); /* ... bitmap pusher */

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
