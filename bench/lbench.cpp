// SPDX-License-Identifier: MIT
// Lua module `bench`, for bench/bench.lua only: a monotonic clock, the peak
// resident size, a deterministic test image, the copy floor and raw dumps for
// the peers, the thread setting and the engine's whole-image call. FILTER_FORCE_SCALAR=1 in the environment makes every filter
// created afterwards compute with Process alone. Bitmaps are read through
// their "LBitmap" record (buffer pointer first); nothing here allocates.
#include <lua.hpp>

#include <dlfcn.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "BitmapBuffer.h"
#include "FilterPaths.h"
#include "ImageFilter.h"

namespace {

// The buffer of the bitmap at arg (raises an argument error if not one).
BitmapBuffer* checkbuffer(lua_State* L, int arg) {
  void* block = luaL_checkudata(L, arg, "LBitmap");
  BitmapBuffer* b = *static_cast<BitmapBuffer**>(block);
  if (b == nullptr || b->Data() == nullptr) luaL_argerror(L, arg, "bitmap without pixels");
  return b;
}

// bench.clock(): seconds on the monotonic clock.
int l_clock(lua_State* L) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  lua_pushnumber(L, static_cast<lua_Number>(t.tv_sec) + t.tv_nsec * 1e-9);
  return 1;
}

// bench.copy(src, dst): the pixel rows of src into dst (same geometry).
int l_copy(lua_State* L) {
  BitmapBuffer* s = checkbuffer(L, 1);
  BitmapBuffer* d = checkbuffer(L, 2);
  if (s->Height() != d->Height() || s->Stride() != d->Stride())
    luaL_argerror(L, 2, "not the geometry of the source");
  std::memcpy(d->Data(), s->Data(), static_cast<size_t>(s->Height()) * s->Stride());
  return 0;
}

// bench.fill(bitmap, seed): a smooth gradient with noise and sharp edges,
// the same bytes for the same geometry and seed.
int l_fill(lua_State* L) {
  BitmapBuffer* b = checkbuffer(L, 1);
  uint32_t state = static_cast<uint32_t>(luaL_checkinteger(L, 2)) * 2654435761u + 1;
  const size_t rowBytes = static_cast<size_t>(b->Width()) * (b->Bpp() / 8);
  for (unsigned y = 0; y < b->Height(); ++y) {
    unsigned char* row = b->Data() + static_cast<size_t>(y) * b->Stride();
    for (size_t i = 0; i < rowBytes; ++i) {
      state = state * 1664525u + 1013904223u;
      const unsigned edge = ((i / 97 + y / 61) & 1) ? 64 : 0;
      row[i] = static_cast<unsigned char>((i / 7 + y / 5 + edge + (state >> 28)) & 255);
    }
  }
  return 0;
}

// bench.maxrss(): the peak resident size of this process so far, in KiB.
int l_maxrss(lua_State* L) {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  lua_pushnumber(L, static_cast<lua_Number>(u.ru_maxrss));
  return 1;
}

// bench.rawsave(bitmap, path): the pixel bytes, row after row, no padding.
int l_rawsave(lua_State* L) {
  BitmapBuffer* b = checkbuffer(L, 1);
  const char* path = luaL_checkstring(L, 2);
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return luaL_error(L, "cannot write '%s'", path);
  const size_t rowBytes = static_cast<size_t>(b->Width()) * (b->Bpp() / 8);
  bool ok = true;
  for (unsigned y = 0; y < b->Height() && ok; ++y)
    ok = std::fwrite(b->Data() + static_cast<size_t>(y) * b->Stride(), 1, rowBytes, f) == rowBytes;
  ok = std::fclose(f) == 0 && ok;
  if (!ok) return luaL_error(L, "cannot write '%s'", path);
  return 0;
}

// bench.threads([n]): sets the threads of the next calls when n is given (0:
// the default); returns the threads the next call may use.
int l_threads(lua_State* L) {
  if (!lua_isnoneornil(L, 1)) zelFilterSetThreads(static_cast<unsigned>(luaL_checkinteger(L, 1)));
  lua_pushinteger(L, static_cast<lua_Integer>(zelFilterThreads()));
  return 1;
}

// bench.engine(src, dst, builtin, threads): the engine's whole-image call
// (CImageFilter::FilterImage) from src into dst, an existing bitmap of the same
// geometry, so that no destination is made or faulted in; true when done.
int l_engine(lua_State* L) {
  BitmapBuffer* s = checkbuffer(L, 1);
  BitmapBuffer* d = checkbuffer(L, 2);
  const int builtin = static_cast<int>(luaL_checkinteger(L, 3));
  const unsigned threads = static_cast<unsigned>(luaL_optinteger(L, 4, 0));
  if (s->Height() != d->Height() || s->Stride() != d->Stride())
    luaL_argerror(L, 2, "not the geometry of the source");
  bool done;
  {
    CImageFilter f;  // nothing raises while it lives
    done = f.Create(SystemFilter(builtin), 1) == 1 &&
           f.FilterImage(s->Width(), s->Height(), s->Bpp(), s->Data(), s->Stride(), d->Data(),
                         d->Stride(), 0, s->Height(), threads, nullptr, nullptr) == 1;
  }
  lua_pushboolean(L, done);
  return 1;
}

const luaL_Reg kFunctions[] = {
    {"clock", l_clock},   {"copy", l_copy},       {"engine", l_engine},   {"fill", l_fill},
    {"maxrss", l_maxrss}, {"rawsave", l_rawsave}, {"threads", l_threads}, {NULL, NULL},
};

// The engine's path name, looked up in the process: the plug-in's export
// map may leave it out, and then the module still loads and says so.
const char* pathName() {
  typedef const char* (*PathNameFunction)();
  const PathNameFunction f = reinterpret_cast<PathNameFunction>(
      dlsym(RTLD_DEFAULT, "_Z17zelFilterPathNamev"));  // zelFilterPathName()
  return f != nullptr ? f() : "unknown (not exported by the plug-in)";
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int luaopen_bench(lua_State* L) {
  const char* scalar = std::getenv("FILTER_FORCE_SCALAR");
  const bool forced = scalar != nullptr && std::strcmp(scalar, "1") == 0;
  zelFilterForceScalar(forced);
  lua_newtable(L); /* M */
  luaL_register(L, NULL, kFunctions);
  lua_pushboolean(L, forced);    /* M forced */
  lua_setfield(L, -2, "scalar"); /* M */
  lua_pushstring(L, pathName());
  lua_setfield(L, -2, "path"); /* M */
  return 1;
}
