// SPDX-License-Identifier: MIT
// The Lua module's table: `fp.filter(bitmap, spec [, options])`, which returns
// the new bitmap or nil and a reason saying what to change, `fp.kernels`, the
// catalogue read from the engine, and `fp._VERSION`; reading a field of the
// 1.0.0 table (Filter, version) raises an error that says what replaced it. It
// lives in the plug-in library, beside the run it calls, and reaches the module
// file through the one exported entry filter_plugin_open_module. Nothing here prints, touches a
// global or sends a status message.
//
// Everything that reads the arguments runs before anything is allocated and
// never raises (only lua_pushfstring for a refusal can, and nothing is held
// then). The progress function runs under lua_pcall; an error it raises is kept
// on the stack and raised again once the run has released what it holds.
#include "LuaModuleApi.h"

#include "BuiltinKernel.h"
#include "FilterPaths.h"
#include "FilterRun.h"
#include "ImageFilter.h"
#include "KernelNames.h"

#define LBITMAP_CALLER_NAME "filter"
#include "LBitmap.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#ifndef FILTER_PLUGIN_VERSION
#error "FILTER_PLUGIN_VERSION is set by the build"
#endif

namespace {

using filter_names::kKernelCount;
using filter_names::kKernelNames;

// Sizes up to this make kernels whose size * size + 3 words fit in 32 bits.
const lua_Number MAX_SIZE = 65535;
const lua_Number INT_LOW = -2147483648.0, INT_HIGH = 2147483647.0;

// Names of the bitmap format codes, as the bitmap module has them, for refusals.
const char* const kFormatNames[] = {"ARGB32", "RGBA32", "XRGB32", "RGB24",  "BGR24",  "GRAY8",
                                    "MONO1",  "NONE",   "INDEX8", "CMYK32", "GRAYA16"};

// The formats fp.filter takes: gray and RGB, and both with an alpha byte after
// the colour, which the engine copies unchanged.
bool isFilterable(int format) {
  return format == FORMAT_RGB24 || format == FORMAT_GRAY8 || format == FORMAT_RGBA32 ||
         format == FORMAT_GRAYA16;
}

bool isWhole(lua_Number n, lua_Number low, lua_Number high) {
  return n == std::floor(n) && n >= low && n <= high;
}

// What the options table asked for.
struct Options {
  bool hasBias = false;
  int bias = 0;
  bool hostOrder = false;  // weights last first, as the global Filter reads them
  bool hasThreads = false;
  unsigned threads = 0;
  int progress = 0;  // stack index of the progress function, 0 for none
};

// A refusal: pushes nil and the formatted reason and returns 2 for the caller to
// return. lua_pushfstring understands %s, %d, %f and %%.
template <typename... Args>
int refuse(lua_State* L, const char* format, Args... args) {
  lua_pushnil(L);
  lua_pushfstring(L, format, args...);
  return 2;
}

// Reads options at index `at` (a table or nil). Returns 0, or 2 after pushing
// a refusal.
int readOptions(lua_State* L, int at, Options* o) {
  if (lua_isnoneornil(L, at)) return 0;
  if (!lua_istable(L, at))
    return refuse(L, "options must be a table (bias, order, threads, progress), not a %s",
                  luaL_typename(L, at));
  lua_pushnil(L);                /* ... key */
  while (lua_next(L, at) != 0) { /* ... key value */
    const int value = lua_gettop(L);
    const char* key = lua_type(L, -2) == LUA_TSTRING ? lua_tostring(L, -2) : nullptr;
    if (key != nullptr && std::strcmp(key, "bias") == 0) {
      if (lua_type(L, value) != LUA_TNUMBER || !isWhole(lua_tonumber(L, value), INT_LOW, INT_HIGH))
        return refuse(L, "options.bias must be a whole number (it is added to every sum)");
      o->hasBias = true;
      o->bias = static_cast<int>(lua_tonumber(L, value));
    } else if (key != nullptr && std::strcmp(key, "order") == 0) {
      const char* order = lua_type(L, value) == LUA_TSTRING ? lua_tostring(L, value) : "";
      if (std::strcmp(order, "rows") == 0)
        o->hostOrder = false;
      else if (std::strcmp(order, "host") == 0)
        o->hostOrder = true;
      else
        return refuse(L,
                      "options.order must be \"rows\" (row by row from the top left, the "
                      "default) or \"host\" (last weight first, as Filter reads a table)");
    } else if (key != nullptr && std::strcmp(key, "threads") == 0) {
      if (lua_type(L, value) != LUA_TNUMBER || !isWhole(lua_tonumber(L, value), 0, 4096))
        return refuse(L, "options.threads must be a whole number from 0 to 4096 (0: the default)");
      o->hasThreads = true;
      o->threads = static_cast<unsigned>(lua_tonumber(L, value));
    } else if (key != nullptr && std::strcmp(key, "progress") == 0) {
      if (!lua_isfunction(L, value))
        return refuse(L, "options.progress must be a function(percent), not a %s",
                      luaL_typename(L, value));
      o->progress = at;  // found again below, once the traversal is over
    } else {
      lua_pushvalue(L, -2); /* ... key value key */
      const char* shown = lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER
                              ? lua_tostring(L, -1)
                              : luaL_typename(L, -1);
      return refuse(L, "unknown option '%s': the options are bias, order, threads and progress",
                    shown);
    }
    lua_pop(L, 1); /* ... key */
  }
  if (o->progress != 0) {
    lua_getfield(L, at, "progress"); /* ... f */
    o->progress = lua_gettop(L);
  }
  return 0;
}

// The built-in called `name`: any case, with or without the MASK_ prefix.
// -1 when there is none.
int builtinByName(const char* name) {
  for (int n = 0; n < kKernelCount; ++n) {
    const char* full = kKernelNames[n];
    for (const char* candidate : {full, full + 5}) {  // "MASK_" is 5 characters
      size_t i = 0;
      while (candidate[i] != '\0' && name[i] != '\0' &&
             std::toupper(static_cast<unsigned char>(candidate[i])) ==
                 std::toupper(static_cast<unsigned char>(name[i])))
        ++i;
      if (candidate[i] == '\0' && name[i] == '\0') return n;
    }
  }
  return -1;
}

// The number of weight values in the list at index t from position first on:
// numbers only, up to the first value that is not one. *stop is that value's
// position (0 when the list ends there).
size_t countNumbers(lua_State* L, int t, int first, int* stop) {
  size_t count = 0;
  *stop = 0;
  for (int i = first;; ++i) {
    lua_rawgeti(L, t, i); /* ... v */
    const int type = lua_type(L, -1);
    lua_pop(L, 1);
    if (type == LUA_TNUMBER) {
      ++count;
      continue;
    }
    if (type != LUA_TNIL) *stop = i;
    return count;
  }
}

// A kernel from Lua values: size, divisor, bias, and where its weights are.
struct TableKernel {
  int size = 0, divisor = 1, bias = 0;
  int weights = 0;   // stack index of the table holding the weights
  int first = 0;     // position of the first weight in it
  bool rows = true;  // the weights run row by row from the top left
};

// Checks the size and divisor values at indices `size` and `divisor`. Returns 0,
// or 2 after pushing a refusal.
int checkSizeDivisor(lua_State* L, int size, int divisor, TableKernel* k) {
  if (lua_type(L, size) != LUA_TNUMBER)
    return refuse(L,
                  "a kernel table starts with its size, then its divisor, then the weights: "
                  "the size is a %s",
                  luaL_typename(L, size));
  const lua_Number s = lua_tonumber(L, size);
  if (s != std::floor(s)) return refuse(L, "kernel size %f is not a whole number", s);
  if (s < 3) return refuse(L, "kernel size %f is too small: the smallest kernel is 3 x 3", s);
  if (s > MAX_SIZE) return refuse(L, "kernel size %f is too large: at most %d", s, int(MAX_SIZE));
  if (std::fmod(s, 2) == 0)
    return refuse(L,
                  "kernel size %d is even: a kernel has an odd size (3, 5, 7, ...) so that it has "
                  "a centre; use %d or %d",
                  int(s), int(s) - 1, int(s) + 1);
  if (lua_type(L, divisor) != LUA_TNUMBER)
    return refuse(L, "the divisor (after the size) must be a number, not a %s",
                  luaL_typename(L, divisor));
  const lua_Number d = lua_tonumber(L, divisor);
  if (!isWhole(d, INT_LOW, INT_HIGH)) return refuse(L, "divisor %f is not a whole number", d);
  if (d < 0) return refuse(L, "divisor %f is negative: negate the weights instead", d);
  if (d == 0)
    return refuse(L, "divisor 0 divides by nothing: use 1 for a kernel whose sum is not divided");
  k->size = int(s);
  k->divisor = int(d);
  return 0;
}

// Refuses a weight count other than size * size; returns 0 when it is right.
// The counts go out as Lua numbers: size * size passes 2^31 from size 46341 on.
int checkCount(lua_State* L, const TableKernel& k, uint64_t count, const char* hint) {
  const uint64_t needed = uint64_t(k.size) * uint64_t(k.size);
  if (count == needed) return 0;
  return refuse(L, "a %d x %d kernel needs %f weights, %f given%s", k.size, k.size,
                lua_Number(needed), lua_Number(count), count > needed ? hint : "");
}

// Reads a kernel table at index t: the list form {size, divisor, w1, ..., wn
// [, closing value]} or the catalogue's form {size = s, divisor = d, bias = b,
// weights = {...}}. Returns 0, or 2 after pushing a refusal.
int readTable(lua_State* L, int t, const Options& o, TableKernel* k) {
  lua_getfield(L, t, "weights"); /* ... weights? */
  if (!lua_isnil(L, -1)) {
    const int weights = lua_gettop(L);
    if (!lua_istable(L, weights))
      return refuse(L, "the kernel's weights must be a list of numbers, not a %s",
                    luaL_typename(L, weights));
    lua_getfield(L, t, "size");    /* ... weights size */
    lua_getfield(L, t, "divisor"); /* ... weights size divisor */
    if (int refused = checkSizeDivisor(L, weights + 1, weights + 2, k)) return refused;
    lua_getfield(L, t, "bias"); /* ... weights size divisor bias */
    if (!lua_isnil(L, -1)) {
      if (lua_type(L, -1) != LUA_TNUMBER || !isWhole(lua_tonumber(L, -1), INT_LOW, INT_HIGH))
        return refuse(L, "the kernel's bias must be a whole number");
      k->bias = int(lua_tonumber(L, -1));
    }
    int stop = 0;
    const size_t count = countNumbers(L, weights, 1, &stop);
    if (stop != 0)
      return refuse(L, "weight %d is a %s: weights are numbers", stop,
                    (lua_rawgeti(L, weights, stop), luaL_typename(L, -1)));
    if (int refused = checkCount(L, *k, count, "")) return refused;
    k->weights = weights;
    k->first = 1;
    k->rows = true;  // the catalogue's order, whatever options.order says
  } else {
    lua_rawgeti(L, t, 1); /* ... nil size */
    lua_rawgeti(L, t, 2); /* ... nil size divisor */
    const int size = lua_gettop(L) - 1;
    if (int refused = checkSizeDivisor(L, size, size + 1, k)) return refused;
    int stop = 0;
    const size_t count = countNumbers(L, t, 3, &stop);
    // One closing value after the weights is allowed ('end', as Filter's tables have).
    if (stop != 0) {
      lua_rawgeti(L, t, stop + 1); /* ... v */
      const bool last = lua_isnil(L, -1);
      lua_pop(L, 1);
      if (!last)
        return refuse(L, "entry %d of the kernel table is a %s: the weights are numbers", stop,
                      (lua_rawgeti(L, t, stop), luaL_typename(L, -1)));
    }
    if (int refused = checkCount(L, *k, count, " (a bias goes in options.bias)")) return refused;
    k->weights = t;
    k->first = 3;
    k->rows = !o.hostOrder;
  }
  if (o.hasBias) k->bias = o.bias;
  // Every weight must be a whole number that the engine's integers hold.
  const uint64_t n = uint64_t(k->size) * uint64_t(k->size);
  for (uint64_t i = 0; i < n; ++i) {
    lua_rawgeti(L, k->weights, k->first + int(i));
    const lua_Number w = lua_tonumber(L, -1);
    lua_pop(L, 1);
    if (w != std::floor(w))
      return refuse(L, "weight %f (%f) is not a whole number: weights are integers",
                    lua_Number(i + 1), w);
    if (w < INT_LOW || w > INT_HIGH)
      return refuse(L, "weight %f (%f) is too large: weights are from -2147483648 to 2147483647",
                    lua_Number(i + 1), w);
  }
  return 0;
}

// Reads the kernel argument at index `at` into *spec (a built-in number, or a table kernel
// with its weights in a new array). Returns 0, or 2 after pushing a refusal.
// The array is allocated last, after every check, and the caller hands it to
// the run at once: nothing that can raise comes between.
int readSpec(lua_State* L, int at, const Options& o, filter_run::Spec* spec) {
  int number = -1;
  // A numeric string ("17", as a command line gives it) is the built-in's number.
  const int type =
      lua_type(L, at) == LUA_TSTRING && lua_isnumber(L, at) ? LUA_TNUMBER : lua_type(L, at);
  switch (type) {
    case LUA_TNUMBER: {
      const lua_Number n = lua_tonumber(L, at);
      if (!isWhole(n, 0, kKernelCount - 1))
        return refuse(L, "kernel %f does not exist: built-ins are %s0 to %d", n,
                      n == std::floor(n) ? "" : "the whole numbers ", kKernelCount - 1);
      number = int(n);
      break;
    }
    case LUA_TSTRING: {
      number = builtinByName(lua_tostring(L, at));
      if (number < 0)
        return refuse(L,
                      "no built-in kernel is called '%s': give a number 0 to %d or a name such "
                      "as 'blur1_3x3' (fp.kernels lists them)",
                      lua_tostring(L, at), kKernelCount - 1);
      break;
    }
    case LUA_TTABLE: {
      TableKernel k;
      if (int refused = readTable(L, at, o, &k)) return refused;
      const size_t n = size_t(k.size) * size_t(k.size);
      int* kernel = new (std::nothrow) int[n];
      if (kernel == nullptr)
        return refuse(L, "not enough memory for a %d x %d kernel", k.size, k.size);
      // The run takes the weights row by row from the top left.
      for (size_t i = 0; i < n; ++i) {
        lua_rawgeti(L, k.weights, k.first + int(i));
        kernel[k.rows ? i : n - 1 - i] = int(lua_tonumber(L, -1));
        lua_pop(L, 1);
      }
      spec->isTable = true;
      spec->size = unsigned(k.size);
      spec->divisor = unsigned(k.divisor);
      spec->bias = k.bias;
      spec->kernel = kernel;
      return 0;
    }
    default:
      return refuse(L, "the kernel must be a built-in's number or name or a kernel table, not a %s",
                    luaL_typename(L, at));
  }
  if (o.hasBias)
    return refuse(L,
                  "options.bias is for table kernels: built-in %d has its own bias; to change "
                  "it, pass a copy of fp.kernels[%d] with a new bias",
                  number, number + 1);
  spec->number = number;
  return 0;
}

// The run's report: the script's progress function, then the process's
// pending cancellation requests.
struct Progress {
  lua_State* L;
  int function;  // stack index, 0 for none
  bool raised;   // the function raised: its error is on top of the stack
};

bool reportToFunction(void* context, int percentage) {
  Progress* p = static_cast<Progress*>(context);
  if (p->function != 0) {
    lua_State* L = p->L;
    lua_pushvalue(L, p->function);    /* ... f */
    lua_pushinteger(L, percentage);   /* ... f percent */
    if (lua_pcall(L, 1, 1, 0) != 0) { /* ... error */
      p->raised = true;
      return false;
    }
    const bool cancel = lua_isboolean(L, -1) && lua_toboolean(L, -1);
    lua_pop(L, 1);
    if (cancel) return false;
  }
  return !Canceled();
}

// fp.filter(bitmap, spec [, options])
int l_filter(lua_State* L) {
  lua_settop(L, 3);
  LBitmap* record = checkBitmap(L, 1);  // the one argument error; nothing is held yet
  if (record == nullptr)
    return refuse(L, "argument 1 is not a bitmap made by the bitmap module or by fp.filter");
  const int format = record->format();
  if (format < 0) return refuse(L, "the bitmap holds no image (it was released)");
  if (!isFilterable(format))
    return refuse(
        L,
        "bitmap format %s (%d) cannot be filtered: only RGB24 (3), GRAY8 (5), RGBA32 (1) and "
        "GRAYA16 (10) bitmaps can",
        format < int(sizeof kFormatNames / sizeof kFormatNames[0]) ? kFormatNames[format] : "?",
        format);
  Options o;
  if (int refused = readOptions(L, 3, &o)) return refused;
  // Room for the progress call and the result's push, asked for before the run.
  if (!lua_checkstack(L, 8)) return refuse(L, "the Lua stack is full");
  lua_pushcfunction(L, filter_run::PushResult); /* ... pusher */
  const int pusher = lua_gettop(L);

  filter_run::Spec spec;
  if (int refused = readSpec(L, 2, o, &spec)) return refused;

  Progress progress{L, o.progress, false};
  const filter_run::Report report{reportToFunction, &progress, o.progress != 0};
  BitmapBuffer* result = nullptr;
  const char* reason = nullptr;
  // The whole-image schedule; the threads asked for hold for this call alone.
  const filter_run::Outcome outcome =
      filter_run::RunSlabs(record, spec, o.hasThreads ? o.threads : 0, report, &result, &reason);
  if (progress.raised) {
    delete result;
    return lua_error(L);  // the progress function's error, still on top
  }
  switch (outcome) {
    case filter_run::RUN_OK:
      break;
    case filter_run::RUN_CANCELLED:
      lua_pushnil(L);
      lua_pushliteral(L, "cancelled");
      return 2;
    case filter_run::RUN_REFUSED:
      return refuse(L, "%s", reason != nullptr ? reason : "the filter was refused");
    case filter_run::RUN_FAILED:
      return refuse(L, "the filter failed: %s",
                    reason != nullptr ? reason : "not enough memory for the image or the kernel");
  }
  lua_settop(L, pusher);
  lua_pushlightuserdata(L, result); /* ... pusher buffer */
  if (lua_pcall(L, 1, 1, 0) != 0) { /* ... bitmap, or error */
    delete result;
    return lua_error(L);  // Lua's memory error
  }
  return 1;
}

// The catalogue: one table per built-in, read from the engine.
void pushCatalogue(lua_State* L) {
  lua_createtable(L, kKernelCount, 0); /* list */
  for (int n = 0; n < kKernelCount; ++n) {
    // Every entry is listed; one the engine cannot make has size 0 and no weights.
    image_filter::BuiltinKernel k;
    image_filter::CopyBuiltinKernel(n, &k);
    lua_createtable(L, 0, 6); /* list entry */
    lua_pushinteger(L, n);
    lua_setfield(L, -2, "number");
    lua_pushstring(L, kKernelNames[n]);
    lua_setfield(L, -2, "name");
    lua_pushinteger(L, lua_Integer(k.size));
    lua_setfield(L, -2, "size");
    lua_pushinteger(L, lua_Integer(k.divisor));
    lua_setfield(L, -2, "divisor");
    lua_pushinteger(L, k.bias);
    lua_setfield(L, -2, "bias");
    lua_createtable(L, int(k.size * k.size), 0); /* list entry weights */
    for (unsigned i = 0; i < k.size * k.size; ++i) {
      lua_pushinteger(L, k.weights[i]);
      lua_rawseti(L, -2, int(i) + 1);
    }
    lua_setfield(L, -2, "weights");
    lua_rawseti(L, -2, n + 1); /* list */
  }
}

// The module table's __index: the two fields of the 1.0.0 table raise an error
// that says what took their place; any other missing field is nil.
int l_moved(lua_State* L) {
  const char* key = lua_type(L, 2) == LUA_TSTRING ? lua_tostring(L, 2) : "";
  if (std::strcmp(key, "Filter") == 0)
    return luaL_error(L,
                      "filter_plugin %s has no Filter (since 2.0.0 require gives no global "
                      "Filter and no fp.Filter): call fp.filter(bitmap, spec [, options]), which "
                      "returns the new bitmap or nil and a reason (options.order = \"host\" "
                      "reads a table written for Filter); a host that wants the global Filter "
                      "calls register_in_engine",
                      FILTER_PLUGIN_VERSION);
  if (std::strcmp(key, "version") == 0)
    return luaL_error(L, "filter_plugin %s has no fp.version (since 2.0.0): read fp._VERSION",
                      FILTER_PLUGIN_VERSION);
  return 0;
}

}  // namespace

extern "C" FILTER_PLUGIN_API int filter_plugin_open_module(lua_State* L) {
  lua_createtable(L, 0, 3); /* M */
  lua_createtable(L, 0, 1); /* M mt */
  lua_pushcfunction(L, l_moved);
  lua_setfield(L, -2, "__index");
  lua_setmetatable(L, -2); /* M */
  lua_pushliteral(L, FILTER_PLUGIN_VERSION);
  lua_setfield(L, -2, "_VERSION");
  lua_pushcfunction(L, l_filter);
  lua_setfield(L, -2, "filter");
  pushCatalogue(L); /* M kernels */
  lua_setfield(L, -2, "kernels");
  return 1;
}
