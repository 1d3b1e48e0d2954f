// SPDX-License-Identifier: MIT
// Fuzz target for the Lua surface: an input decodes into a host bitmap (any
// format code, small geometry, any stride, no rows or columns), a Filter call
// with any arguments (numbers, numeric strings, tables with any mix of values,
// nested tables, holes, huge or negative sizes) and a CallBack that may behave
// badly; it runs on a fresh Lua state with the bitmap module, the plug-in and
// the host's lock checking. Properties: no sanitizer report or leak, a call
// that raises sent no status, a call that returns sent exactly one final
// status after its progress, the stack holds exactly its results, the source
// is unchanged, and "Filter:OK" comes with the reference result, on the fast
// path and with the scalar path forced.
#include "FuzzInput.h"

#include <lua.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "BitmapBuffer.h"
#include "FilterPaths.h"
#include <filter_plugin/FilterPlugin.h>
#include <filter_plugin/ImageFilter.h>
#include <filter_plugin/LBitmap.h>
#include <filter_plugin/OutputStuff.h>
#include "BandProgress.h"
#include "EngineGuards.h"
#include "FilterKernels.h"
#include "ReferenceFilter.h"
#include "lbitmap.h"

namespace harden {
namespace {

// Each variant records what it is sent in __log (or, during a nested call,
// in __nested) before it misbehaves.
const char* const kCallbacks[] = {
    "return function() end",
    "error('a failing CallBack')",
    "return 42",
    "return function() coroutine.yield(1) error('never resumed') end",
    "collectgarbage('collect') return function() end",
    "for i = 1, 20 do local co = coroutine.create(function() coroutine.yield() end) "
    "coroutine.resume(co) end "
    "return function() end",
    "if not __nestDone and s:find('%%') then __nestDone = true __depth = 1 __nestedResult = "
    "Filter(__src, 0) "
    "__depth = 0 end return function() end",
};
const int kCallbackCount = sizeof kCallbacks / sizeof kCallbacks[0];

std::string CallbackSource(int variant) {
  if (variant >= kCallbackCount) return "CallBack = nil";
  return std::string(
             "__log, __nested, __depth = {}, {}, 0\n"
             "function CallBack(s)\n"
             "  if __depth > 0 then __nested[#__nested + 1] = s return function() end end\n"
             "  __log[#__log + 1] = s\n  ") +
         kCallbacks[variant] + "\nend";
}

using reference::BuiltinKernel;

uint32_t Next(uint32_t& x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// ---- values ----

void PushValue(lua_State* L, CFuzzInput& in, int depth);

void PushNumberish(lua_State* L, CFuzzInput& in) {
  switch (in.Below(8)) {
    case 0:
      lua_pushinteger(L, lua_Integer(in.Below(64)) - 8);
      break;
    case 1:
      lua_pushnumber(L, double(int32_t(in.U32())));
      break;
    case 2: {
      const uint64_t bits = in.U64();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      lua_pushnumber(L, d);  // NaN, infinities, huge, tiny
      break;
    }
    case 3:
      lua_pushnumber(L, (double(in.Below(2000)) - 1000.0) / 7.0);
      break;
    case 4: {
      const char* const formats[] = {"%d",   " %d ",  "0x%X", "%d.75",
                                     "%de2", "  -%d", "%d\t", "1e%d"};
      char text[32];
      std::snprintf(text, sizeof text, formats[in.Below(8)], int(in.Below(300)));
      lua_pushstring(L, text);
      break;
    }
    default:
      lua_pushinteger(L, lua_Integer(int8_t(in.Byte())));
      break;
  }
}

void PushTableEntries(lua_State* L, CFuzzInput& in, int depth) {
  const int n = int(in.Below(7));
  for (int i = 0; i < n; ++i) {
    switch (in.Below(5)) {
      case 0:
        lua_pushstring(L, "key");
        break;
      case 1:
        lua_pushnumber(L, 1.5);
        break;
      case 2:
        lua_pushboolean(L, 1);
        break;
      default:
        lua_pushinteger(L, lua_Integer(in.Below(10)) + 1);
        break;
    }
    PushValue(L, in, depth + 1);
    lua_settable(L, -3);
  }
}

// A table shaped more or less like a kernel: size, divisor, weights, a
// closing entry; then perhaps holes, other keys and nested tables.
void PushKernelTable(lua_State* L, CFuzzInput& in, int depth) {
  lua_newtable(L);
  const double sizes[] = {3, 3, 3,     5,     5,    7,   1,   0,    -1, -3, 4,
                          9, 2, 65535, 65537, 1e10, NAN, 3.7, -0.5, 11, 13, 17};
  const int count = sizeof sizes / sizeof sizes[0];
  const int pick = int(in.Below(count + 2));
  int n = 1;
  double size = 0;
  if (pick < count) {
    size = sizes[pick];
    lua_pushnumber(L, size);
  } else if (pick == count) {
    size = 3;
    lua_pushstring(L, " 3 ");
  } else {
    lua_pushstring(L, "size");
  }
  lua_rawseti(L, -2, n++);
  if (in.Below(6) != 0)
    PushNumberish(L, in);
  else
    PushValue(L, in, depth + 1);
  lua_rawseti(L, -2, n++);
  const int whole = std::isfinite(size) && std::fabs(size) < 20 ? int(size) : 3;
  const int deltas[] = {0, 0, 0, 0, -1, 1, 2, -5};
  int weights = whole * whole + deltas[in.Below(8)];
  if (weights < 0) weights = 0;
  if (weights > 300) weights = 300;
  for (int i = 0; i < weights; ++i) {
    if (in.Below(64) == 0)
      PushValue(L, in, depth + 1);
    else if (in.Below(4) == 0)
      PushNumberish(L, in);
    else
      lua_pushinteger(L, lua_Integer(in.Below(21)) - 6);
    lua_rawseti(L, -2, n++);
  }
  switch (in.Below(6)) {
    case 0:
      break;  // every value a number
    case 1:
      lua_pushboolean(L, 0);
      lua_rawseti(L, -2, n++);
      break;
    case 2:
      lua_newtable(L);
      lua_rawseti(L, -2, n++);
      break;
    default:
      lua_pushstring(L, "end");
      lua_rawseti(L, -2, n++);
      break;
  }
  if (in.Below(4) == 0) {
    // A hole, a key far away, and whatever else.
    lua_pushnil(L);
    lua_rawseti(L, -2, int(in.Below(uint32_t(n))) + 1);
    lua_pushinteger(L, 7);
    lua_rawseti(L, -2, n + 1 + int(in.Below(1000)));
    PushTableEntries(L, in, depth);
  }
}

void PushValue(lua_State* L, CFuzzInput& in, int depth) {
  const uint32_t kind = in.Below(depth < 3 ? 12 : 8);
  switch (kind) {
    case 0:
    case 1:
    case 2:
      PushNumberish(L, in);
      break;
    case 3: {
      const char* const words[] = {"", "end", "abc", "5x", "nan", "inf", "0x", " "};
      lua_pushstring(L, words[in.Below(8)]);
      break;
    }
    case 4:
      lua_pushboolean(L, in.Flag());
      break;
    case 5:
      lua_pushnil(L);
      break;
    case 6:
      lua_pushlightuserdata(L, &in);
      break;
    case 7:
      lua_getglobal(L, "print");
      break;
    case 8:
    case 9:
    case 10:
      PushKernelTable(L, in, depth);
      break;
    default:
      lua_newtable(L);
      PushTableEntries(L, in, depth);
      break;
  }
}

// ---- the bitmap ----

struct Source {
  bool isBitmap = false;  // a full userdata with the registry's LBitmap metatable
  BitmapBuffer* buffer = nullptr;
  std::vector<uint8_t> bytes;  // its pixels before the call
};

void PushBitmap(lua_State* L, CFuzzInput& in, Source* s) {
  const uint32_t kind = in.Below(16);
  if (kind >= 14) {
    // A userdata of another size with the metatable, or one without it.
    lua_newuserdata(L, 3); /* ud */
    if (kind == 14) {
      luaL_getmetatable(L, LBITMAP_REGISTRY_NAME); /* ud mt */
      lua_setmetatable(L, -2);                     /* ud */
      s->isBitmap = true;
    }
    return;
  }
  LBitmap* record = lbitmapNewRecord(L, nullptr); /* ud */
  s->isBitmap = true;
  if (kind == 13) return;  // a record without a buffer

  const int formats[] = {3, 5, 3, 5, 3, 5, 3, 5, 4, 0, 8, 6, 10, 7, -1, 11};
  const int format = formats[in.Below(16)];
  const bool tall = in.Below(8) == 0;
  const unsigned width = tall ? in.Below(4) + 1 : in.Below(40);
  const unsigned height = tall ? 395 + in.Below(700) : in.Below(26);
  BitmapBuffer probe(0, 0, 0, ImageFormat(format), 0, 0, nullptr, false);
  const unsigned rowBytes = (width * probe.Bpp() + 7) / 8;
  unsigned stride = rowBytes;
  switch (in.Below(6)) {
    case 0:
      stride = (rowBytes + 3) & ~3u;
      break;
    case 1:
      stride = rowBytes + in.Below(9);
      break;
    case 2:
      stride = in.Below(rowBytes + 2);
      break;  // may be too short for the row
    case 3:
      stride = (rowBytes + 15) & ~15u;
      break;
    default:
      break;
  }
  BitmapBuffer* b = new BitmapBuffer(width, height, stride, ImageFormat(format), int(in.U32()), 0,
                                     nullptr, false);
  record->buffer = b;  // the module's __gc frees it
  s->buffer = b;
  if (b->Data() != nullptr) {
    uint32_t x = in.U32() | 1;
    const size_t bytes = size_t(height) * stride;
    for (size_t i = 0; i < bytes; ++i) b->Data()[i] = uint8_t(Next(x) >> 11);
    s->bytes.assign(b->Data(), b->Data() + bytes);
  }
}

// ---- what the call must do ----

// The kernel the plug-in reads from the table at index t, when the table is
// one it must accept: a size that is an odd whole number from 3 to 65535
// first, then the divisor, then at least size * size numbers.
bool KernelOfTable(lua_State* L, int t, reference::Kernel* k) {
  std::vector<lua_Integer> numbers;
  double size = 0;
  lua_pushnil(L);               /* ... nil */
  while (lua_next(L, t) != 0) { /* ... key value */
    if (!lua_isnumber(L, -1)) {
      lua_pop(L, 2);
      break;
    }
    if (numbers.empty()) size = lua_tonumber(L, -1);
    numbers.push_back(lua_tointeger(L, -1));
    lua_pop(L, 1); /* ... key */
  }
  if (numbers.size() < 2 || !(size > -1 && size < 65536)) return false;
  const long long whole = static_cast<long long>(size);
  if (whole < 3 || whole % 2 == 0 || numbers.size() - 2 < size_t(whole * whole)) return false;
  k->size = uint32_t(whole);
  k->divisor = uint32_t(numbers[1]);
  k->bias = 0;
  // The weights arrive last first: the last number collected is the top left.
  k->weights.clear();
  for (size_t i = 0; i < size_t(whole * whole); ++i)
    k->weights.push_back(int32_t(numbers[numbers.size() - 1 - i]));
  return true;
}

using reference::BandPercentages;

std::vector<std::string> Texts(lua_State* L, const char* global) {
  std::vector<std::string> list;
  lua_getglobal(L, global); /* log */
  if (lua_istable(L, -1)) {
    for (int i = 1; i <= int(lua_objlen(L, -1)); ++i) {
      lua_rawgeti(L, -1, i);
      list.push_back(lua_isstring(L, -1) ? lua_tostring(L, -1) : "?");
      lua_pop(L, 1);
    }
  }
  lua_pop(L, 1);
  return list;
}

bool IsFinal(const std::string& s) {
  return s == "Filter:OK" || s == "Filter:FALSE" || s == "Filter:FAIL" ||
         s.rfind("Filter:FAIL - ", 0) == 0;
}

// Checks a status log: progress texts in increasing order, then one final
// status when `returned`, none otherwise. Returns the progress percentages.
std::vector<int> CheckLog(const std::vector<std::string>& log, bool returned, const char* which) {
  std::vector<int> progress;
  for (size_t i = 0; i < log.size(); ++i) {
    const std::string& s = log[i];
    if (IsFinal(s)) {
      FUZZ_CHECK(returned && i + 1 == log.size(), "%s: final status '%s' at %zu of %zu", which,
                 s.c_str(), i, log.size());
      continue;
    }
    int p = -1;
    char tail = 0;
    FUZZ_CHECK(std::sscanf(s.c_str(), "Filter:%%%d%c", &p, &tail) == 1 && p >= 0 && p <= 99,
               "%s: text '%s'", which, s.c_str());
    FUZZ_CHECK(progress.empty() || p > progress.back(), "%s: progress %d after %d", which, p,
               progress.back());
    progress.push_back(p);
  }
  if (returned)
    FUZZ_CHECK(!log.empty() && IsFinal(log.back()), "%s: a call returned without a final status",
               which);
  return progress;
}

}  // namespace
}  // namespace harden

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // register_in_engine prints a line on every state; keep the fuzzer's output readable.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
  BitmapBuffer::SetLockChecking(true);
  Canceled();  // consume a request some earlier process may have left under our key
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harden;
  CFuzzInput in(data, size);
  // One run in four with every sample through Process: the paths must agree.
  const CForcedScalar path(in.Below(4) == 0);
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  lua_pushcfunction(L, luaopen_bitmap);
  lua_call(L, 0, 0);
  register_in_engine(L);
  const int variant = int(in.Below(kCallbackCount + 1));
  FUZZ_CHECK(luaL_dostring(L, CallbackSource(variant).c_str()) == 0, "CallBack setup failed");

  // The arguments: the bitmap and the filter spec in their usual places, or fewer,
  // or more, or something else below the filter spec.
  Source src;
  const int base = lua_gettop(L);
  lua_getglobal(L, "Filter"); /* Filter */
  // 0-7: (bitmap, spec); 8: (bitmap); 9: (); 10: (bitmap, spec, extra);
  // 11: (value, spec).
  const uint32_t layout = in.Below(12);
  int nargs = 0;
  if (layout <= 8 || layout == 10) {
    PushBitmap(L, in, &src); /* Filter bitmap */
    lua_pushvalue(L, -1);
    lua_setglobal(L, "__src");
    ++nargs;
  } else if (layout == 11) {
    PushValue(L, in, 0); /* Filter value */
    ++nargs;
  }
  if (layout != 8 && layout != 9) {
    PushValue(L, in, 0); /* Filter bitmap spec */
    ++nargs;
  }
  if (layout == 10) {
    PushValue(L, in, 0); /* Filter bitmap spec extra */
    ++nargs;
  }

  // What the plug-in will see: the filter spec on top, the bitmap just below it.
  const int top = lua_gettop(L);
  const bool belowIsSource = layout <= 7;
  const bool belowIsBitmap = belowIsSource && src.isBitmap;
  bool mustSucceed = false, mayRaise = false;
  reference::Kernel kernel;
  bool knownKernel = false;
  if (nargs >= 1 && lua_isnumber(L, top)) {
    const lua_Integer n = lua_tointeger(L, top);
    mayRaise = !belowIsBitmap;
    if (n >= 0 && n <= 49) {
      kernel = BuiltinKernel(int(n));
      knownKernel = true;
    }
  } else if (nargs >= 1 && lua_istable(L, top)) {
    mayRaise = !belowIsBitmap;
    knownKernel = KernelOfTable(L, top, &kernel);
  }
  const bool sourceFilterable = belowIsBitmap && src.buffer != nullptr &&
                                src.buffer->Data() != nullptr &&
                                (src.buffer->Format() == 3 || src.buffer->Format() == 5);
  mustSucceed = sourceFilterable && knownKernel;

  const int status = lua_pcall(L, nargs, LUA_MULTRET, 0);
  const int results = lua_gettop(L) - base;
  const bool logged = variant < kCallbackCount;
  const std::vector<std::string> log = logged ? Texts(L, "__log") : std::vector<std::string>();
  if (status != 0) {
    FUZZ_CHECK(mayRaise, "Filter raised: %s", lua_tostring(L, -1));
    FUZZ_CHECK(results == 1, "a raising call left %d values", results);
    FUZZ_CHECK(log.empty(), "a raising call sent '%s'", log.empty() ? "" : log[0].c_str());
  } else {
    FUZZ_CHECK(results == 0 || results == 1, "Filter left %d values", results);
    const std::vector<int> progress = logged ? CheckLog(log, true, "outer") : std::vector<int>();
    const bool ok = results == 1;
    if (logged)
      FUZZ_CHECK(ok == (log.back() == "Filter:OK"), "%d results with status '%s'", results,
                 log.back().c_str());
    FUZZ_CHECK(!logged || log.back() != "Filter:FALSE", "cancelled without a request");
    FUZZ_CHECK(!mustSucceed || ok, "a filterable bitmap and kernel failed: '%s'",
               logged ? log.back().c_str() : "");
    if (ok) {
      FUZZ_CHECK(sourceFilterable && knownKernel, "success where the call must fail");
      FUZZ_CHECK(lua_type(L, -1) == LUA_TUSERDATA && lua_objlen(L, -1) == sizeof(LBitmap),
                 "the result is no bitmap");
      lua_getmetatable(L, -1);                     /* ... result mt */
      luaL_getmetatable(L, LBITMAP_REGISTRY_NAME); /* ... result mt LBitmap */
      FUZZ_CHECK(lua_rawequal(L, -1, -2), "the result has another metatable");
      lua_pop(L, 2); /* ... result */
      const BitmapBuffer* r = static_cast<LBitmap*>(lua_touserdata(L, -1))->buffer;
      const BitmapBuffer* s = src.buffer;
      FUZZ_CHECK(r != nullptr && r != s, "the result holds no new buffer");
      FUZZ_CHECK(r->Width() == s->Width() && r->Height() == s->Height() &&
                     r->Stride() == s->Stride() && r->Format() == s->Format() &&
                     r->Resolution() == s->Resolution(),
                 "the result has another geometry");
      std::vector<uint8_t> expected(src.bytes.size(), 0);
      reference::FilterImage(src.bytes.data(), expected.data(), s->Width(), s->Height(),
                             s->Format() == 5 ? 1 : 3, s->Stride(), kernel);
      FUZZ_CHECK(expected.empty() || std::memcmp(expected.data(), r->Data(), expected.size()) == 0,
                 "the result of a %ux%u format %d stride %u image with a size %u kernel differs "
                 "from the reference",
                 s->Width(), s->Height(), int(s->Format()), s->Stride(), kernel.size);
      if (logged) {
        const std::vector<int> expectedProgress =
            BandPercentages(s->Height(), (kernel.size - 1) / 2);
        const bool dropped =
            !expectedProgress.empty() &&
            progress == std::vector<int>(expectedProgress.begin() + 1, expectedProgress.end());
        FUZZ_CHECK(progress == expectedProgress || dropped, "%zu progress reports for %u rows",
                   progress.size(), s->Height());
      }
    }
  }
  if (variant == kCallbackCount - 1)
    CheckLog(Texts(L, "__nested"), !Texts(L, "__nested").empty(), "nested");
  // The source is only read.
  if (src.buffer != nullptr && !src.bytes.empty())
    FUZZ_CHECK(std::memcmp(src.bytes.data(), src.buffer->Data(), src.bytes.size()) == 0,
               "the source changed");
  lua_settop(L, base);
  lua_close(L);
  return 0;
}
