// SPDX-License-Identifier: MIT
// Lua module `bitmap`: the host's bitmaps as "LBitmap" userdata, each holding
// the plug-in's LBitmap record {buffer, self}. A userdata gets its metatable
// while its buffer is still null, so a failure at any later step leaves the
// collector nothing but a safe empty record. C++ work (decoding, encoding,
// allocation) runs in helpers that never touch Lua; errors are raised only
// after those have released what they own. Every function carries its own
// name as upvalue 1, so its argument errors name it even when Lua cannot.
// Errors: a failure on input or on the system (a file, a decode, memory, a
// cancelled load or save) returns nil and a message naming the file and the
// cause; only a programming error (a wrong argument) raises.
#include <lua.hpp>

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "BitmapBuffer.h"
#include "CancelRequest.h"
#include "ImageFile.h"
// Every function carries its name, so no argument error falls back to this one.
#define LBITMAP_CALLER_NAME "?"
#include "LBitmap.h"
#include "lbitmap.h"

#ifndef FILTER_PLUGIN_VERSION
#error "FILTER_PLUGIN_VERSION is set by the build"
#endif

namespace {

// Geometry limits: every product below fits easily in 64 bits, Padding()'s
// 32-bit arithmetic cannot wrap, and a Lua string can hold the whole image.
constexpr lua_Number kMaxSide = 1 << 24;
constexpr uint64_t kMaxBytes = uint64_t(1) << 30;
constexpr int kDefaultResolution = 72;

// Bits per pixel of a format code, from the buffer class's own table.
unsigned BitsPerPixel(int format) {
  BitmapBuffer probe(0, 0, 0, static_cast<ImageFormat>(format), 0, 0, nullptr, false);
  return probe.Bpp();
}

// Rows of a new bitmap without an explicit stride start on 4-byte boundaries.
constexpr uint64_t kDefaultRowAlignment = 4;

uint64_t DefaultStride(uint64_t width, unsigned bpp) {
  return BitmapRowBytes(width, bpp, kDefaultRowAlignment);
}

// A failure on input or on the system: pushes nil and the formatted message
// (lua_pushfstring's %s %d %f) and returns 2 for the caller to return.
int fail(lua_State* L, const char* format, ...) {
  lua_pushnil(L);
  va_list args;
  va_start(args, format);
  lua_pushvfstring(L, format, args);
  va_end(args);
  return 2;
}

// ---- arguments ----

// Raise "bad argument #arg to 'name' (message)" through the one argument error of
// the functions that take bitmaps, with the name Lua knows the function by or else
// its own (upvalue 1); arguments of a method call count from after self, as
// luaL_argerror counts them.
[[noreturn]] void argerror(lua_State* L, int arg, const char* message) {
  lbitmapArgError(L, arg, message, LBITMAP_SELF_SKIPPED);
}

[[noreturn]] void typeerror(lua_State* L, int arg, const char* expected) {
  lbitmapTypeError(L, arg, expected, LBITMAP_SELF_SKIPPED);
}

lua_Number checknumber(lua_State* L, int arg) {
  const lua_Number n = lua_tonumber(L, arg);
  if (n == 0 && !lua_isnumber(L, arg)) typeerror(L, arg, "number");
  return n;
}

// The string at arg, refused when it holds a NUL byte (a path would be cut there).
const char* checkpath(lua_State* L, int arg) {
  size_t length = 0;
  const char* path = lua_tolstring(L, arg, &length);
  if (path == nullptr) typeerror(L, arg, "string");
  if (std::strlen(path) != length) argerror(L, arg, "path contains a NUL byte");
  return path;
}

// The integer at arg, which must lie in lo..hi; raises an argument error.
lua_Number checkrange(lua_State* L, int arg, lua_Number lo, lua_Number hi, const char* what) {
  lua_Number n = checknumber(L, arg);
  if (n != std::floor(n) || n < lo || n > hi) {
    char message[128];
    std::snprintf(message, sizeof message, "%s must be an integer from %.0f to %.0f", what, lo, hi);
    argerror(L, arg, message);
  }
  return n;
}

// The record of the LBitmap at arg; raises for any other value, including a
// userdata that has the metatable but was not made as a bitmap.
LBitmap* checkrecord(lua_State* L, int arg) {
  const LBitmapArgKind kind = lbitmapArgKind(L, arg);
  if (kind < LBITMAP_ARG_NOT_RECORD) typeerror(L, arg, LBITMAP_REGISTRY_NAME);
  if (kind == LBITMAP_ARG_NOT_RECORD) argerror(L, arg, "not a bitmap record");
  return static_cast<LBitmap*>(lua_touserdata(L, arg));
}

// The buffer of the LBitmap at arg; raises when it holds none.
BitmapBuffer* checkbuffer(lua_State* L, int arg) {
  LBitmap* record = checkrecord(L, arg);
  if (record->buffer == nullptr) argerror(L, arg, "bitmap holds no image");
  return record->buffer;
}

// Pushes a new LBitmap with no buffer and its metatable; may raise (memory).
LBitmap* newrecord(lua_State* L) { return lbitmapNewRecord(L, nullptr); }

struct Geometry {
  unsigned width, height, stride;
  int format, resolution;
  bool tooLarge;  // more than kMaxBytes of pixels: refused by the caller
};

// Reads width, height, format at args 1-3 and stride, resolution at
// strideArg and strideArg + 1; raises on any bad value. A geometry of more
// bytes than a bitmap may have comes back tooLarge.
Geometry checkgeometry(lua_State* L, int strideArg) {
  Geometry g;
  g.width = static_cast<unsigned>(checkrange(L, 1, 0, kMaxSide, "width"));
  g.height = static_cast<unsigned>(checkrange(L, 2, 0, kMaxSide, "height"));
  g.format = static_cast<int>(checkrange(L, 3, 0, 10, "format"));
  const unsigned bpp = BitsPerPixel(g.format);
  if (lua_isnoneornil(L, strideArg)) {
    g.stride = static_cast<unsigned>(DefaultStride(g.width, bpp));
  } else {
    const lua_Number least = static_cast<lua_Number>(BitmapRowBytes(g.width, bpp));
    g.stride =
        static_cast<unsigned>(checkrange(L, strideArg, least, static_cast<lua_Number>(kMaxBytes),
                                         "stride (at least the row's bytes)"));
  }
  g.tooLarge = uint64_t(g.height) * g.stride > kMaxBytes;
  g.resolution =
      lua_isnoneornil(L, strideArg + 1)
          ? kDefaultResolution
          : static_cast<int>(checkrange(L, strideArg + 1, INT32_MIN, INT32_MAX, "resolution"));
  return g;
}

// A zeroed buffer of geometry g, or null with *reason saying why (memory, or a
// file-backed buffer's folder, limit or free space). Never raises.
BitmapBuffer* makebuffer(const Geometry& g, const char** reason) {
  BitmapBuffer* buffer = new (std::nothrow)
      BitmapBuffer(g.width, g.height, g.stride, static_cast<ImageFormat>(g.format), g.resolution, 0,
                   nullptr, false);
  *reason = "not enough memory";
  if (buffer != nullptr && buffer->Data() == nullptr) {
    // The constructor's reason, kept for this thread past the delete.
    if (BitmapBuffer::LastError()[0] != '\0') *reason = BitmapBuffer::LastError();
    delete buffer;
    buffer = nullptr;
  }
  return buffer;
}

// Channels of one pixel for get/set: 0 when the format has no whole-byte layout.
int pixelchannels(const BitmapBuffer* b) {
  switch (b->Bpp()) {
    case 8:
      return 1;
    case 16:
      return 2;
    case 24:
      return 3;
    case 32:
      return 4;
    default:
      return 0;
  }
}

// ---- Lua functions ----

// Bitmap.frombytes(width, height, format, bytes [, stride [, resolution]])
int l_frombytes(lua_State* L) {
  size_t length = 0;
  const char* bytes = lua_tolstring(L, 4, &length);
  if (bytes == nullptr) typeerror(L, 4, "string");
  const Geometry g = checkgeometry(L, 5);
  if (g.tooLarge) return fail(L, "image too large (more than %d bytes)", int(kMaxBytes));
  if (uint64_t(g.height) * g.stride != length)
    argerror(L, 4,
             lua_pushfstring(L, "expected %f bytes (height * stride), got %f",
                             lua_Number(g.height) * g.stride, lua_Number(length)));
  lbitmapAccount(L, length);
  LBitmap* record = newrecord(L);
  const char* reason = nullptr;
  BitmapBuffer* buffer = makebuffer(g, &reason);
  if (buffer == nullptr) return fail(L, "cannot make the bitmap: %s", reason);
  if (length != 0) std::memcpy(buffer->Data(), bytes, length);
  record->buffer = buffer;
  return 1;
}

// ---- loading and saving: paths or open Lua files, with options ----

// The stdio stream of the Lua file at arg, or null when it is no Lua file;
// raises for a closed one.
FILE* tostream(lua_State* L, int arg) {
  if (lua_type(L, arg) != LUA_TUSERDATA || !lua_getmetatable(L, arg)) return nullptr; /* mt */
  luaL_getmetatable(L, LUA_FILEHANDLE);                                               /* mt FILE* */
  const bool isFile = lua_rawequal(L, -1, -2) != 0;
  lua_pop(L, 2);
  if (!isFile) return nullptr;
  // Lua 5.1 and LuaJIT both keep the FILE* first in the file's userdata.
  FILE* stream = *static_cast<FILE**>(lua_touserdata(L, arg));
  if (stream == nullptr) argerror(L, arg, "attempt to use a closed file");
  return stream;
}

// What a load or save's progress hook needs: the Lua state, the stack index
// of the script's function (0: none) and the first error it raised; and what the
// function could free or close, to look at after each call: the Lua file read or
// written and the bitmap a save reads.
struct ProgressHook {
  lua_State* L;
  int function;
  bool failed;
  char message[hostimage::kErrorSize];
  const char* work;      // "load" or "save", for the messages
  int file;              // stack index of the Lua file, 0: none
  FILE* stream;          // its stream when the work began
  BitmapBuffer* buffer;  // the bitmap a save reads, null: none
  bool released;         // its __gc ran meanwhile: the save frees it when it ends
  ProgressHook* next;    // the next older save running on this thread
};

// The saves running on this thread, the latest first. A bitmap released by a
// save's progress function stays allocated until the save has unwound, so the
// encoder never reads freed rows; the save then stops with a message.
thread_local ProgressHook* t_saves = nullptr;

void beginsave(ProgressHook* hook, BitmapBuffer* buffer) {
  hook->buffer = buffer;
  hook->released = false;
  hook->next = t_saves;
  t_saves = hook;
}

// Ends the latest save; frees its bitmap when it was released meanwhile and no
// older save still reads it. Never raises.
void endsave(ProgressHook* hook) {
  t_saves = hook->next;
  if (!hook->released) return;
  for (const ProgressHook* older = t_saves; older != nullptr; older = older->next)
    if (older->buffer == hook->buffer) return;
  delete hook->buffer;
}

// Whether a running save reads buffer; marks each such save's bitmap released.
bool holdforsaves(BitmapBuffer* buffer) {
  bool held = false;
  for (ProgressHook* hook = t_saves; hook != nullptr; hook = hook->next) {
    if (hook->buffer == buffer) {
      hook->released = true;
      held = true;
    }
  }
  return held;
}

// The stop flag a host shares (lbitmapShareStopFlag), null when none.
std::atomic<const std::atomic<int>*> sharedStopFlag{nullptr};

// A stop asked inside the process (the shared flag), or a cancellation request
// pending in the set the plug-in made for this process, consumed. The set is the
// plug-in's own (made at its first report): a load or save only looks for it and
// clears its request, and never makes, takes over or removes a set.
bool requested() {
  const std::atomic<int>* flag = sharedStopFlag.load();
  if (flag != nullptr && flag->load() != 0) return true;
  const pid_t self = getpid();
  const key_t first = ftok(".", self);
  if (first == -1) return false;
  // The key where the set was last found, for this process and folder.
  static thread_local pid_t foundFor = 0;
  static thread_local key_t foundFirst = -1, found = -1;
  if (foundFor != self || foundFirst != first) {
    foundFor = self;
    foundFirst = first;
    found = -1;
  }
  return zel::detail::takeCancelRequest(zel::detail::findOwnCancelSet(first, self, &found));
}

// Runs between rows: the process's cancellation requests, then the script's
// function (under lua_pcall, so that nothing unwinds through the codec);
// returning true or raising stops the work.
bool runprogress(void* context, int percent) {
  ProgressHook* hook = static_cast<ProgressHook*>(context);
  if (requested()) return false;
  if (hook->function == 0) return true;
  lua_State* L = hook->L;
  lua_pushvalue(L, hook->function); /* ... f */
  lua_pushinteger(L, percent);      /* ... f percent */
  if (lua_pcall(L, 1, 1, 0) != 0) { /* ... result */
    const char* text = lua_tostring(L, -1);
    std::snprintf(hook->message, sizeof hook->message, "%s",
                  text != nullptr ? text : "error in the progress function");
    hook->failed = true;
    lua_pop(L, 1);
    return false;
  }
  const bool stop = lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  // The function may have freed the bitmap or closed the file: then nothing of
  // either is touched again.
  const char* lost = nullptr;
  if (hook->buffer != nullptr && hook->released)
    lost = "the bitmap was released during the";
  else if (hook->file != 0 && *static_cast<FILE**>(lua_touserdata(L, hook->file)) != hook->stream)
    lost = "the file was closed during the";
  if (lost != nullptr) {
    std::snprintf(hook->message, sizeof hook->message, "%s %s", lost, hook->work);
    hook->failed = true;
    return false;
  }
  return !stop;
}

// Reads the options table at arg (none or nil: defaults): its progress
// function goes to hook (left on the stack top), storage and format to the
// out-arguments when asked for. Raises on bad options.
void checkoptions(lua_State* L, int arg, ProgressHook* hook, BitmapStorage* storage,
                  const char** format) {
  hook->L = L;
  hook->function = 0;
  hook->failed = false;
  hook->message[0] = '\0';
  hook->work = storage != nullptr ? "load" : "save";
  hook->file = 0;
  hook->stream = nullptr;
  hook->buffer = nullptr;
  hook->released = false;
  hook->next = nullptr;
  if (lua_isnoneornil(L, arg)) return;
  if (!lua_istable(L, arg)) typeerror(L, arg, "table");
  if (storage != nullptr) {
    lua_getfield(L, arg, "storage"); /* ... storage */
    const char* name = lua_tostring(L, -1);
    if (lua_isnil(L, -1))
      *storage = STORAGE_AUTO;
    else if (name != nullptr && std::strcmp(name, "memory") == 0)
      *storage = STORAGE_MEMORY;
    else if (name != nullptr && std::strcmp(name, "file") == 0)
      *storage = STORAGE_FILE;
    else
      argerror(L, arg, "storage must be \"memory\" or \"file\"");
    lua_pop(L, 1);
  }
  if (format != nullptr) {
    lua_getfield(L, arg, "format"); /* ... format */
    if (!lua_isnil(L, -1)) {
      *format = lua_tostring(L, -1);
      if (*format == nullptr || hostimage::TypeOfName(*format) == hostimage::FILE_UNKNOWN)
        argerror(L, arg, "format must be \"png\", \"jpeg\", \"bmp\", \"pgm\" or \"ppm\"");
      // The string stays alive in the options table.
    }
    lua_pop(L, 1);
  }
  lua_getfield(L, arg, "progress"); /* ... progress */
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
  } else if (!lua_isfunction(L, -1)) {
    argerror(L, arg, "progress must be a function");
  } else {
    hook->function = lua_gettop(L);
  }
}

// Bitmap.load(source [, options]): a new bitmap from a PNG, JPEG, BMP, PGM or
// PPM file, source a path or an open Lua file (read as a stream from where it
// is), or nil and the reason; options.progress(percent) returning true cancels
// (nil, "cancelled"; an error it raises propagates), and options.storage is
// "memory" or "file" (default: by size).
int l_load(lua_State* L) {
  FILE* stream = tostream(L, 1);
  const char* path = stream == nullptr ? checkpath(L, 1) : nullptr;
  lua_settop(L, 2);  // source options, then the hook
  ProgressHook* hook = static_cast<ProgressHook*>(lua_newuserdata(L, sizeof(ProgressHook)));
  hostimage::LoadOptions options;
  checkoptions(L, 2, hook, &options.storage, nullptr);
  hook->file = stream != nullptr ? 1 : 0;
  hook->stream = stream;
  options.progress = runprogress;
  options.context = hook;
  LBitmap* record = newrecord(L);  // the hook's userdata stays below it until the end
  char reason[hostimage::kErrorSize];
  record->buffer = path != nullptr ? hostimage::LoadImage(path, reason, options)
                                   : hostimage::LoadImageStream(stream, reason, options);
  if (record->buffer == nullptr) {
    if (hook->failed) return luaL_error(L, "%s", hook->message);  // the script's own error
    if (std::strcmp(reason, "cancelled") == 0) return fail(L, "cancelled");
    if (path == nullptr)
      return fail(L, "cannot load %s: %s", stream == stdin ? "standard input" : "the stream",
                  reason);
    return fail(L, "cannot load '%s': %s", path, reason);
  }
  // Owned by the userdata now, so a raising finalizer in the step loses nothing.
  // Counted like Bitmap.new of the size, file-backed or not: a file-backed image
  // holds a descriptor and room in the spill folder until it is collected.
  lbitmapAccount(L, uint64_t(record->buffer->Height()) * record->buffer->Stride());
  return 1;
}

// Bitmap.spill([mode [, dir]]): where large bitmaps keep their pixels; mode
// "auto" (in a file above the threshold), "always" or "never", dir the folder
// of the files. Returns the mode and the folder in force afterwards, or nil and
// the reason when the folder cannot be used (nothing is changed then).
int l_spill(lua_State* L) {
  static const char* const kModes[] = {"auto", "always", "never", nullptr};
  if (!lua_isnoneornil(L, 1)) {
    const char* name = lua_tostring(L, 1);
    int mode = 0;
    while (kModes[mode] != nullptr && (name == nullptr || std::strcmp(kModes[mode], name) != 0))
      ++mode;
    if (kModes[mode] == nullptr) argerror(L, 1, "mode must be \"auto\", \"always\" or \"never\"");
    if (!lua_isnoneornil(L, 2)) {
      const char* dir = checkpath(L, 2);
      char* reason = static_cast<char*>(lua_newuserdata(L, HOST_SPILL_TEXT_SIZE));
      if (!BitmapBuffer::SetSpillDir(dir, reason))
        return fail(L, "cannot use the spill folder %s", reason);
    }
    BitmapBuffer::SetSpill(static_cast<SpillMode>(mode));
  }
  char* dir = static_cast<char*>(lua_newuserdata(L, HOST_SPILL_TEXT_SIZE));
  BitmapBuffer::SpillDir(dir);
  lua_pushstring(L, kModes[BitmapBuffer::Spill()]);
  lua_pushstring(L, dir);
  return 2;
}

// Bitmap.new(width, height, format [, stride [, resolution]]): zero-filled.
int l_new(lua_State* L) {
  const Geometry g = checkgeometry(L, 4);
  if (g.tooLarge) return fail(L, "image too large (more than %d bytes)", int(kMaxBytes));
  lbitmapAccount(L, uint64_t(g.height) * g.stride);
  LBitmap* record = newrecord(L);
  const char* reason = nullptr;
  record->buffer = makebuffer(g, &reason);
  if (record->buffer == nullptr) return fail(L, "cannot make the bitmap: %s", reason);
  return 1;
}

// bitmap:bytes(): all Height() * Stride() bytes, row padding included.
int l_bytes(lua_State* L) {
  BitmapBuffer* b = checkbuffer(L, 1);
  const size_t length = size_t(b->Height()) * b->Stride();
  const unsigned char* pixels = length != 0 ? b->Pixels(false) : nullptr;
  if (length != 0 && pixels == nullptr) return luaL_error(L, "%s", BitmapBuffer::LastError());
  lua_pushlstring(L, length != 0 ? reinterpret_cast<const char*>(pixels) : "", length);
  return 1;
}

// The layout of the formats b:convert reads and writes: colour bytes (1 gray,
// 3 RGB), then an alpha byte or none.
struct Layout {
  unsigned colour;
  bool alpha;
};

bool layoutOf(int format, Layout* layout) {
  switch (format) {
    case FORMAT_GRAY8:
      *layout = {1, false};
      return true;
    case FORMAT_GRAYA16:
      *layout = {1, true};
      return true;
    case FORMAT_RGB24:
      *layout = {3, false};
      return true;
    case FORMAT_RGBA32:
      *layout = {3, true};
      return true;
    default:
      return false;
  }
}

// Gray from RGB: the ITU-R BT.601 luma weights in thousandths, rounded.
inline unsigned char luma(const unsigned char* rgb) {
  return static_cast<unsigned char>((299u * rgb[0] + 587u * rgb[1] + 114u * rgb[2] + 500u) / 1000u);
}

// Writes src's pixels into dst, of the same size, in dst's layout. Never raises.
void convertpixels(const BitmapBuffer& src, const Layout& from, BitmapBuffer& dst,
                   const Layout& to) {
  const unsigned inStep = from.colour + (from.alpha ? 1 : 0);
  const unsigned outStep = to.colour + (to.alpha ? 1 : 0);
  for (unsigned y = 0; y < src.Height(); ++y) {
    const unsigned char* in = src.Data() + size_t(y) * src.Stride();
    unsigned char* out = dst.Data() + size_t(y) * dst.Stride();
    for (unsigned x = 0; x < src.Width(); ++x, in += inStep, out += outStep) {
      if (from.colour == to.colour)
        std::memcpy(out, in, to.colour);
      else if (to.colour == 1)
        out[0] = luma(in);
      else
        out[0] = out[1] = out[2] = in[0];
      if (to.alpha) out[to.colour] = from.alpha ? in[from.colour] : 255;
    }
  }
}

// bitmap:convert(format): a new bitmap of the same size and resolution in
// format GRAY8, GRAYA16, RGB24 or RGBA32, from a bitmap in one of them: gray
// is copied to R, G and B, RGB becomes its luma, an alpha byte is dropped (the
// colour kept as it is, not composited) or added opaque (255). Rows of the
// default stride; nil and the reason when memory is short or the bitmap's own
// format has no conversion.
int l_convert(lua_State* L) {
  BitmapBuffer* b = checkbuffer(L, 1);
  const int format = static_cast<int>(checkrange(L, 2, 0, 10, "format"));
  Layout from, to;
  if (!layoutOf(format, &to))
    argerror(L, 2, "format must be Bitmap.GRAY8, Bitmap.GRAYA16, Bitmap.RGB24 or Bitmap.RGBA32");
  if (!layoutOf(b->Format(), &from))
    return fail(L,
                "a bitmap of format %d cannot be converted: b:convert reads GRAY8 (5), "
                "GRAYA16 (10), RGB24 (3) and RGBA32 (1)",
                int(b->Format()));
  Geometry g{b->Width(), b->Height(), 0, format, b->Resolution(), false};
  g.stride = static_cast<unsigned>(DefaultStride(g.width, BitsPerPixel(format)));
  if (uint64_t(g.height) * g.stride > kMaxBytes)
    return fail(L, "image too large (more than %d bytes)", int(kMaxBytes));
  lbitmapAccount(L, uint64_t(g.height) * g.stride);
  LBitmap* record = newrecord(L);
  const char* reason = nullptr;
  BitmapBuffer* buffer = makebuffer(g, &reason);
  if (buffer == nullptr) return fail(L, "cannot make the bitmap: %s", reason);
  convertpixels(*b, from, *buffer, to);
  record->buffer = buffer;
  return 1;
}

int l_format(lua_State* L) {
  lua_pushinteger(L, checkbuffer(L, 1)->Format());
  return 1;
}

// Address of pixel (x, y), 0-based, after checking both, for reading or for
// writing; raises when outside or when a mapped file's pixels cannot be had.
unsigned char* checkpixel(lua_State* L, BitmapBuffer* b, int* channels, bool write) {
  *channels = pixelchannels(b);
  if (*channels == 0)
    luaL_error(L, "pixels of format %d cannot be read or written one by one", int(b->Format()));
  if (b->Width() == 0 || b->Height() == 0) luaL_error(L, "the bitmap has no pixels");
  const unsigned x = static_cast<unsigned>(checkrange(L, 2, 0, b->Width() - 1, "x"));
  const unsigned y = static_cast<unsigned>(checkrange(L, 3, 0, b->Height() - 1, "y"));
  unsigned char* pixels = b->Pixels(write);
  if (pixels == nullptr) luaL_error(L, "%s", BitmapBuffer::LastError());
  return pixels + size_t(y) * b->Stride() + size_t(x) * *channels;
}

// bitmap:get(x, y): the channel values of pixel (x, y), 1, 3 or 4 numbers.
int l_get(lua_State* L) {
  BitmapBuffer* b = checkbuffer(L, 1);
  int channels = 0;
  const unsigned char* p = checkpixel(L, b, &channels, false);
  for (int c = 0; c < channels; ++c) lua_pushinteger(L, p[c]);
  return channels;
}

int l_height(lua_State* L) {
  lua_pushinteger(L, checkbuffer(L, 1)->Height());
  return 1;
}

int l_resolution(lua_State* L) {
  lua_pushinteger(L, checkbuffer(L, 1)->Resolution());
  return 1;
}

// bitmap:save(target [, options]): writes a path (by extension .png .jpg
// .jpeg .bmp .pgm .ppm, or options.format) through a temporary file renamed
// over it, or an open Lua file (options.format needed); options.progress as
// for Bitmap.load. Returns true, or nil and the reason.
int l_save(lua_State* L) {
  BitmapBuffer* b = checkbuffer(L, 1);
  FILE* stream = tostream(L, 2);
  const char* path = stream == nullptr ? checkpath(L, 2) : nullptr;
  lua_settop(L, 3);  // self target options, then the hook
  ProgressHook* hook = static_cast<ProgressHook*>(lua_newuserdata(L, sizeof(ProgressHook)));
  const char* format = nullptr;
  checkoptions(L, 3, hook, nullptr, &format);
  const hostimage::FileType type = format != nullptr ? hostimage::TypeOfName(format)
                                   : path != nullptr ? hostimage::TypeOfPath(path)
                                                     : hostimage::FILE_UNKNOWN;
  if (stream != nullptr && type == hostimage::FILE_UNKNOWN)
    argerror(L, 3, "a file needs options.format");
  hostimage::SaveOptions options;
  options.progress = runprogress;
  options.context = hook;
  hook->file = stream != nullptr ? 2 : 0;
  hook->stream = stream;
  char reason[hostimage::kErrorSize];
  // How the messages name the target: the path in quotes, or the stream.
  const char* name = path != nullptr    ? lua_pushfstring(L, "'%s'", path)
                     : stream == stdout ? "standard output"
                                        : "the stream";
  if (!hostimage::CheckSavable(*b, type, reason))
    return fail(L, "cannot save %s: %s", name, reason);
  beginsave(hook, b);  // nothing raises until endsave
  const bool ok = path != nullptr ? hostimage::SaveImage(*b, path, type, reason, options)
                                  : hostimage::SaveImageStream(*b, stream, type, reason, options);
  endsave(hook);
  if (!ok) {
    if (hook->failed) return luaL_error(L, "%s", hook->message);  // the script's own error
    if (std::strcmp(reason, "cancelled") == 0) return fail(L, "cancelled");
    return fail(L, "cannot write %s: %s", name, reason);
  }
  lua_pushboolean(L, 1);
  return 1;
}

// bitmap:output(path [, options]): the next bitmap of this one's geometry that
// goes to a file (a filter's result) is made as the file a save of path would
// write (options.format as for save), so that saving it there is only a sync
// and a rename; for a PNG or JPEG, the next result of that geometry is
// encoded into that file as the filter writes it, and saving it there waits
// for that encode. Returns true, or nil and why it is not made so (the save
// then encodes as usual); raises on bad arguments only.
int l_output(lua_State* L) {
  BitmapBuffer* b = checkbuffer(L, 1);
  const char* path = checkpath(L, 2);
  lua_settop(L, 3);  // self path options, then the hook
  ProgressHook* hook = static_cast<ProgressHook*>(lua_newuserdata(L, sizeof(ProgressHook)));
  const char* format = nullptr;
  checkoptions(L, 3, hook, nullptr, &format);
  const hostimage::FileType type =
      format != nullptr ? hostimage::TypeOfName(format) : hostimage::TypeOfPath(path);
  char reason[hostimage::kErrorSize];
  if (!hostimage::PrepareOutput(path, type, *b, reason)) return fail(L, "%s", reason);
  lua_pushboolean(L, 1);
  return 1;
}

// bitmap:set(x, y, ...): sets the channels of pixel (x, y), each 0..255.
int l_set(lua_State* L) {
  BitmapBuffer* b = checkbuffer(L, 1);
  int channels = 0;
  unsigned char* p = checkpixel(L, b, &channels, true);
  if (lua_gettop(L) != 3 + channels)
    return luaL_error(L, "set: expected %d channel values, got %d", channels, lua_gettop(L) - 3);
  unsigned char values[4];
  for (int c = 0; c < channels; ++c)
    values[c] = static_cast<unsigned char>(checkrange(L, 4 + c, 0, 255, "channel value"));
  std::memcpy(p, values, size_t(channels));
  return 0;
}

int l_stride(lua_State* L) {
  lua_pushinteger(L, checkbuffer(L, 1)->Stride());
  return 1;
}

int l_width(lua_State* L) {
  lua_pushinteger(L, checkbuffer(L, 1)->Width());
  return 1;
}

// __gc: frees the buffer of a record made as a bitmap (once no save reads it)
// and forgets the record;
// any other userdata (one given the metatable by debug.setmetatable) is left alone.
int l_gc(lua_State* L) {
  if (lbitmapIsRecord(L, 1)) {
    LBitmap* record = static_cast<LBitmap*>(lua_touserdata(L, 1));
    if (!holdforsaves(record->buffer)) delete record->buffer;
    record->buffer = nullptr;
    lbitmap_record_remove(record);
  }
  return 0;
}

int l_tostring(lua_State* L) {
  LBitmap* record = checkrecord(L, 1);
  const BitmapBuffer* b = record->buffer;
  if (b == nullptr)
    lua_pushfstring(L, "LBitmap (empty): %p", static_cast<void*>(record));
  else
    lua_pushfstring(L, "LBitmap %dx%d format %d: %p", int(b->Width()), int(b->Height()),
                    int(b->Format()), static_cast<void*>(record));
  return 1;
}

// Bitmap.pixellimit([pixels]): the largest image Bitmap.load decodes; with an
// argument, sets it for the whole process first (0: back to the default).
int l_pixellimit(lua_State* L) {
  if (!lua_isnoneornil(L, 1))
    hostimage::SetPixelLimit(uint64_t(checkrange(L, 1, 0, 9007199254740992.0, "pixels")));
  lua_pushnumber(L, lua_Number(hostimage::PixelLimit()));
  return 1;
}

const luaL_Reg kFunctions[] = {
    {"frombytes", l_frombytes},   {"load", l_load},   {"new", l_new},
    {"pixellimit", l_pixellimit}, {"spill", l_spill}, {NULL, NULL},
};

const luaL_Reg kMethods[] = {
    {"bytes", l_bytes},   {"convert", l_convert}, {"format", l_format},         {"get", l_get},
    {"height", l_height}, {"output", l_output},   {"resolution", l_resolution}, {"save", l_save},
    {"set", l_set},       {"stride", l_stride},   {"width", l_width},           {NULL, NULL},
};

const luaL_Reg kMeta[] = {
    {"__gc", l_gc},
    {"__tostring", l_tostring},
    {NULL, NULL},
};

// Sets each function of list into the table on top, as a closure holding its
// own name.
void setfuncs(lua_State* L, const luaL_Reg* list) {
  for (; list->name != NULL; ++list) {
    lua_pushstring(L, list->name);      /* t name */
    lua_pushcclosure(L, list->func, 1); /* t f */
    lua_setfield(L, -2, list->name);    /* t */
  }
}

}  // namespace

void lbitmapShareStopFlag(const std::atomic<int>* flag) { sharedStopFlag.store(flag); }

extern "C" BITMAP_MODULE_API int luaopen_bitmap(lua_State* L) {
  luaL_newmetatable(L, LBITMAP_REGISTRY_NAME); /* mt */
  setfuncs(L, kMeta);
  lua_newtable(L); /* mt methods */
  setfuncs(L, kMethods);
  lua_setfield(L, -2, "__index"); /* mt */
  lua_pop(L, 1);
  lua_newtable(L); /* M */
  setfuncs(L, kFunctions);
  lua_pushinteger(L, FORMAT_RGBA32); /* M n */
  lua_setfield(L, -2, "RGBA32");
  lua_pushinteger(L, FORMAT_RGB24);
  lua_setfield(L, -2, "RGB24");
  lua_pushinteger(L, FORMAT_GRAY8);
  lua_setfield(L, -2, "GRAY8");
  lua_pushinteger(L, FORMAT_GRAYA16);
  lua_setfield(L, -2, "GRAYA16");
  lua_pushliteral(L, FILTER_PLUGIN_VERSION);
  lua_setfield(L, -2, "_VERSION");
  lua_pushvalue(L, -1);       /* M M */
  lua_setglobal(L, "Bitmap"); /* M */
  return 1;
}

// `require "filter_plugin.bitmap"`: the same module table under the plug-in's
// name, defining no global: whatever `Bitmap` was before is put back.
extern "C" BITMAP_MODULE_API int luaopen_filter_plugin_bitmap(lua_State* L) {
  lua_getglobal(L, "Bitmap"); /* old */
  luaopen_bitmap(L);          /* old M */
  lua_insert(L, -2);          /* M old */
  lua_setglobal(L, "Bitmap"); /* M */
  return 1;
}
