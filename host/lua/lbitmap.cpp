// Lua module `bitmap`: the host's bitmaps as "LBitmap" userdata, each holding
// the plug-in's LBitmap record {buffer, self}. A userdata gets its metatable
// while its buffer is still null, so a failure at any later step leaves the
// collector nothing but a safe empty record. C++ work (decoding, encoding,
// allocation) runs in helpers that never touch Lua; errors are raised only
// after those have released what they own.
#include <lua.hpp>

#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <strings.h>
#include <unistd.h>

#include <netpbm/pgm.h>
#include <netpbm/ppm.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include "BitmapBuffer.h"
#include "LBitmap.h"
#include "lbitmap.h"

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

uint64_t RowBytes(uint64_t width, unsigned bpp) { return (width * bpp + 7) / 8; }

uint64_t DefaultStride(uint64_t width, unsigned bpp) {
  return (RowBytes(width, bpp) + 3) & ~uint64_t(3);
}

// ---- arguments ----

// The integer at arg, which must lie in lo..hi; raises an argument error.
lua_Number checkrange(lua_State* L, int arg, lua_Number lo, lua_Number hi, const char* what) {
  lua_Number n = luaL_checknumber(L, arg);
  if (n != std::floor(n) || n < lo || n > hi) {
    char message[128];
    std::snprintf(message, sizeof message, "%s must be an integer from %.0f to %.0f", what, lo, hi);
    luaL_argerror(L, arg, message);
  }
  return n;
}

// The record of the LBitmap at arg; raises for any other value.
LBitmap* checkrecord(lua_State* L, int arg) {
  void* block = luaL_checkudata(L, arg, LBITMAP_REGISTRY_NAME);
  if (lua_objlen(L, arg) != sizeof(LBitmap)) luaL_argerror(L, arg, "not a bitmap record");
  return static_cast<LBitmap*>(block);
}

// The buffer of the LBitmap at arg; raises when it holds none.
BitmapBuffer* checkbuffer(lua_State* L, int arg) {
  LBitmap* record = checkrecord(L, arg);
  if (record->buffer == nullptr) luaL_argerror(L, arg, "bitmap holds no image");
  return record->buffer;
}

// Pushes a new LBitmap with no buffer and its metatable; may raise (memory).
LBitmap* newrecord(lua_State* L) {
  void* block = lua_newuserdata(L, sizeof(LBitmap)); /* ud */
  LBitmap* record = new (block) LBitmap(nullptr);
  record->self = reinterpret_cast<intptr_t>(block);
  luaL_getmetatable(L, LBITMAP_REGISTRY_NAME); /* ud mt */
  lua_setmetatable(L, -2);                     /* ud */
  return record;
}

struct Geometry {
  unsigned width, height, stride;
  int format, resolution;
};

// Reads width, height, format at args 1-3 and stride, resolution at
// strideArg and strideArg + 1; raises on any bad value.
Geometry checkgeometry(lua_State* L, int strideArg) {
  Geometry g;
  g.width = static_cast<unsigned>(checkrange(L, 1, 0, kMaxSide, "width"));
  g.height = static_cast<unsigned>(checkrange(L, 2, 0, kMaxSide, "height"));
  g.format = static_cast<int>(checkrange(L, 3, 0, 10, "format"));
  const unsigned bpp = BitsPerPixel(g.format);
  if (lua_isnoneornil(L, strideArg)) {
    g.stride = static_cast<unsigned>(DefaultStride(g.width, bpp));
  } else {
    const lua_Number least = static_cast<lua_Number>(RowBytes(g.width, bpp));
    g.stride =
        static_cast<unsigned>(checkrange(L, strideArg, least, static_cast<lua_Number>(kMaxBytes),
                                         "stride (at least the row's bytes)"));
  }
  if (uint64_t(g.height) * g.stride > kMaxBytes)
    luaL_error(L, "image too large (more than %d bytes)", int(kMaxBytes));
  g.resolution =
      lua_isnoneornil(L, strideArg + 1)
          ? kDefaultResolution
          : static_cast<int>(checkrange(L, strideArg + 1, INT32_MIN, INT32_MAX, "resolution"));
  return g;
}

// A zeroed buffer of geometry g, or null when memory is short. Never raises.
BitmapBuffer* makebuffer(const Geometry& g) {
  BitmapBuffer* buffer = new (std::nothrow)
      BitmapBuffer(g.width, g.height, g.stride, static_cast<ImageFormat>(g.format), g.resolution, 0,
                   nullptr, false);
  if (buffer != nullptr && buffer->Data() == nullptr) {
    delete buffer;
    buffer = nullptr;
  }
  return buffer;
}

// ---- decoding and encoding (no Lua calls below this line up to the Lua functions) ----

// Decodes path into a new buffer. Returns null and sets *stage ("open" or
// "decode") and *reason on failure.
BitmapBuffer* decodefile(const char* path, const char** stage, const char** reason) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    *stage = "open";
    *reason = std::strerror(errno);
    return nullptr;
  }
  int w = 0, h = 0, channels = 0;
  unsigned char* data = stbi_load_from_file(file, &w, &h, &channels, 0);
  std::fclose(file);
  *stage = "decode";
  if (data == nullptr) {
    *reason = stbi_failure_reason();
    if (*reason == nullptr) *reason = "unknown failure";
    return nullptr;
  }
  // Gray with alpha widens to RGBA, the only 32-bit layout the host keeps.
  const int outChannels = channels == 2 ? 4 : channels;
  Geometry g{unsigned(w), unsigned(h), 0,
             outChannels == 1   ? 5
             : outChannels == 3 ? 3
                                : 1,
             kDefaultResolution};
  g.stride = static_cast<unsigned>(DefaultStride(g.width, unsigned(outChannels) * 8));
  BitmapBuffer* buffer = nullptr;
  if (w > kMaxSide || h > kMaxSide || uint64_t(g.height) * g.stride > kMaxBytes) {
    *reason = "image too large";
  } else if ((buffer = makebuffer(g)) == nullptr) {
    *reason = "not enough memory";
  } else {
    unsigned char* out = buffer->Data();
    const unsigned char* in = data;
    for (unsigned y = 0; y < g.height; ++y, out += g.stride) {
      if (channels == 2) {
        for (unsigned x = 0; x < g.width; ++x, in += 2) {
          out[4 * x] = out[4 * x + 1] = out[4 * x + 2] = in[0];
          out[4 * x + 3] = in[1];
        }
      } else {
        std::memcpy(out, in, size_t(g.width) * channels);
        in += size_t(g.width) * channels;
      }
    }
  }
  stbi_image_free(data);
  return buffer;
}

enum FileKind { KIND_NONE, KIND_PNG, KIND_JPEG, KIND_BMP, KIND_PGM, KIND_PPM };

FileKind kindofpath(const char* path) {
  const char* dot = std::strrchr(path, '.');
  if (dot == nullptr || std::strchr(dot, '/') != nullptr) return KIND_NONE;
  static const struct {
    const char* ext;
    FileKind kind;
  } kinds[] = {
      {".png", KIND_PNG}, {".jpg", KIND_JPEG}, {".jpeg", KIND_JPEG},
      {".bmp", KIND_BMP}, {".pgm", KIND_PGM},  {".ppm", KIND_PPM},
  };
  for (const auto& k : kinds)
    if (strcasecmp(dot, k.ext) == 0) return k.kind;
  return KIND_NONE;
}

struct Sink {
  FILE* file;
  bool failed;
};

void sinkwrite(void* context, void* data, int size) {
  Sink* sink = static_cast<Sink*>(context);
  if (size > 0 && std::fwrite(data, 1, size_t(size), sink->file) != size_t(size))
    sink->failed = true;
}

// libnetpbm keeps its error hook and jump buffer process-wide; g_pnmMutex
// lets one PNM write at a time use them.
std::mutex g_pnmMutex;
thread_local char g_pnmError[256];  // read by the caller after the mutex is released
jmp_buf g_pnmJump;

void pnmerror(const char* message) { std::snprintf(g_pnmError, sizeof g_pnmError, "%s", message); }

// Writes the rows through libnetpbm, whose errors long-jump back here; so this
// function keeps nothing that needs a destructor. Returns null or the reason.
const char* writepnm(FILE* file, const BitmapBuffer* b, FileKind kind) {
  const int cols = int(b->Width()), rows = int(b->Height());
  const bool isGray = kind == KIND_PGM;
  void* row = std::malloc(size_t(cols) * (isGray ? sizeof(gray) : sizeof(pixel)) + 1);
  if (row == nullptr) return "not enough memory";
  jmp_buf* previous = nullptr;
  pm_setusererrormsgfn(pnmerror);
  pm_setjmpbufsave(&g_pnmJump, &previous);
  if (setjmp(g_pnmJump) != 0) {
    pm_setjmpbuf(previous);
    std::free(row);
    return g_pnmError;
  }
  if (isGray)
    pgm_writepgminit(file, cols, rows, 255, 0);
  else
    ppm_writeppminit(file, cols, rows, 255, 0);
  const unsigned char* in = b->Data();
  for (int y = 0; y < rows; ++y, in += b->Stride()) {
    if (isGray) {
      gray* g = static_cast<gray*>(row);
      for (int x = 0; x < cols; ++x) g[x] = in[x];
      pgm_writepgmrow(file, g, cols, 255, 0);
    } else {
      pixel* p = static_cast<pixel*>(row);
      for (int x = 0; x < cols; ++x) PPM_ASSIGN(p[x], in[3 * x], in[3 * x + 1], in[3 * x + 2]);
      ppm_writeppmrow(file, p, cols, 255, 0);
    }
  }
  pm_setjmpbuf(previous);
  std::free(row);
  return nullptr;
}

// Encodes b into path; returns null or the reason of the failure. A file left
// half written is removed.
const char* encodefile(const char* path, const BitmapBuffer* b, FileKind kind) {
  const int w = int(b->Width()), h = int(b->Height());
  const int channels = b->Format() == 5 ? 1 : b->Format() == 3 ? 3 : 4;
  const size_t packedStride = size_t(w) * channels;
  // The JPEG and BMP writers take rows without padding.
  unsigned char* packed = nullptr;
  const unsigned char* rows = b->Data();
  if ((kind == KIND_JPEG || kind == KIND_BMP) && b->Stride() != packedStride) {
    packed = static_cast<unsigned char*>(std::malloc(packedStride * h));
    if (packed == nullptr) return "not enough memory";
    for (int y = 0; y < h; ++y)
      std::memcpy(packed + y * packedStride, b->Data() + size_t(y) * b->Stride(), packedStride);
    rows = packed;
  }
  FILE* file = std::fopen(path, "wb");
  if (file == nullptr) {
    std::free(packed);
    return std::strerror(errno);
  }
  Sink sink{file, false};
  const char* reason = nullptr;
  int ok = 1;
  switch (kind) {
    case KIND_PNG:
      ok = stbi_write_png_to_func(sinkwrite, &sink, w, h, channels, rows, int(b->Stride()));
      break;
    case KIND_JPEG:
      ok = stbi_write_jpg_to_func(sinkwrite, &sink, w, h, channels, rows, 90);
      break;
    case KIND_BMP:
      ok = stbi_write_bmp_to_func(sinkwrite, &sink, w, h, channels, rows);
      break;
    case KIND_PGM:
    case KIND_PPM: {
      // libnetpbm encodes into memory, where writing cannot fail; the file is
      // written here, so a full disk is an ordinary error and not one of the
      // library's long jumps (which lose the row buffers it holds).
      char* encoded = nullptr;
      size_t length = 0;
      FILE* memory = open_memstream(&encoded, &length);
      if (memory == nullptr) {
        reason = "not enough memory";
        break;
      }
      {
        std::lock_guard<std::mutex> hold(g_pnmMutex);
        reason = writepnm(memory, b, kind);
      }
      if (std::fclose(memory) != 0 && reason == nullptr) reason = "not enough memory";
      if (reason == nullptr && std::fwrite(encoded, 1, length, file) != length) sink.failed = true;
      std::free(encoded);
      break;
    }
    case KIND_NONE:
      break;
  }
  std::free(packed);
  if (reason == nullptr && !ok) reason = "the encoder failed";
  if (reason == nullptr && (sink.failed || std::fflush(file) != 0 || std::ferror(file)))
    reason = std::strerror(errno);
  if (std::fclose(file) != 0 && reason == nullptr) reason = std::strerror(errno);
  if (reason != nullptr) unlink(path);
  return reason;
}

// Channels of one pixel for get/set: 0 when the format has no whole-byte layout.
int pixelchannels(const BitmapBuffer* b) {
  switch (b->Bpp()) {
    case 8:
      return 1;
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
  const char* bytes = luaL_checklstring(L, 4, &length);
  const Geometry g = checkgeometry(L, 5);
  if (uint64_t(g.height) * g.stride != length)
    luaL_argerror(L, 4,
                  lua_pushfstring(L, "expected %f bytes (height * stride), got %f",
                                  lua_Number(g.height) * g.stride, lua_Number(length)));
  LBitmap* record = newrecord(L);
  BitmapBuffer* buffer = makebuffer(g);
  if (buffer == nullptr) return luaL_error(L, "not enough memory for the bitmap");
  if (length != 0) std::memcpy(buffer->Data(), bytes, length);
  record->buffer = buffer;
  return 1;
}

// Bitmap.load(path): a new bitmap from a PNG, JPEG, BMP, PGM or PPM file.
int l_load(lua_State* L) {
  const char* path = luaL_checkstring(L, 1);
  LBitmap* record = newrecord(L);
  const char* stage = "";
  const char* reason = "";
  record->buffer = decodefile(path, &stage, &reason);
  if (record->buffer == nullptr) return luaL_error(L, "cannot %s '%s': %s", stage, path, reason);
  return 1;
}

// Bitmap.new(width, height, format [, stride [, resolution]]): zero-filled.
int l_new(lua_State* L) {
  const Geometry g = checkgeometry(L, 4);
  LBitmap* record = newrecord(L);
  record->buffer = makebuffer(g);
  if (record->buffer == nullptr) return luaL_error(L, "not enough memory for the bitmap");
  return 1;
}

// bitmap:bytes(): all Height() * Stride() bytes, row padding included.
int l_bytes(lua_State* L) {
  BitmapBuffer* b = checkbuffer(L, 1);
  const size_t length = size_t(b->Height()) * b->Stride();
  lua_pushlstring(L, length != 0 ? reinterpret_cast<const char*>(b->Data()) : "", length);
  return 1;
}

int l_format(lua_State* L) {
  lua_pushinteger(L, checkbuffer(L, 1)->Format());
  return 1;
}

// Address of pixel (x, y), 0-based, after checking both; raises when outside.
unsigned char* checkpixel(lua_State* L, BitmapBuffer* b, int* channels) {
  *channels = pixelchannels(b);
  if (*channels == 0)
    luaL_error(L, "pixels of format %d cannot be read or written one by one", int(b->Format()));
  if (b->Width() == 0 || b->Height() == 0) luaL_error(L, "the bitmap has no pixels");
  const unsigned x = static_cast<unsigned>(checkrange(L, 2, 0, b->Width() - 1, "x"));
  const unsigned y = static_cast<unsigned>(checkrange(L, 3, 0, b->Height() - 1, "y"));
  return b->Data() + size_t(y) * b->Stride() + size_t(x) * *channels;
}

// bitmap:get(x, y): the channel values of pixel (x, y), 1, 3 or 4 numbers.
int l_get(lua_State* L) {
  BitmapBuffer* b = checkbuffer(L, 1);
  int channels = 0;
  const unsigned char* p = checkpixel(L, b, &channels);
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

// bitmap:save(path): writes by extension (.png .jpg .jpeg .bmp .pgm .ppm).
int l_save(lua_State* L) {
  BitmapBuffer* b = checkbuffer(L, 1);
  const char* path = luaL_checkstring(L, 2);
  const FileKind kind = kindofpath(path);
  if (kind == KIND_NONE)
    return luaL_error(L, "cannot save '%s': unknown extension (use .png, .jpg, .bmp, .pgm or .ppm)",
                      path);
  const int format = b->Format();
  const bool fits = kind == KIND_PGM   ? format == 5
                    : kind == KIND_PPM ? format == 3
                    : kind == KIND_PNG ? format == 3 || format == 5 || format == 1
                                       : format == 3 || format == 5;
  if (!fits)
    return luaL_error(L, "cannot save '%s': format %d cannot be written to this file type", path,
                      format);
  if (b->Width() == 0 || b->Height() == 0)
    return luaL_error(L, "cannot save '%s': the bitmap has no pixels", path);
  const char* reason = encodefile(path, b, kind);
  if (reason != nullptr) return luaL_error(L, "cannot write '%s': %s", path, reason);
  return 0;
}

// bitmap:set(x, y, ...): sets the channels of pixel (x, y), each 0..255.
int l_set(lua_State* L) {
  BitmapBuffer* b = checkbuffer(L, 1);
  int channels = 0;
  unsigned char* p = checkpixel(L, b, &channels);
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

// __gc: frees the buffer; a record of another size is no bitmap of ours.
int l_gc(lua_State* L) {
  void* block = lua_touserdata(L, 1);
  if (block != nullptr && lua_objlen(L, 1) == sizeof(LBitmap)) {
    LBitmap* record = static_cast<LBitmap*>(block);
    delete record->buffer;
    record->buffer = nullptr;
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

const luaL_Reg kFunctions[] = {
    {"frombytes", l_frombytes},
    {"load", l_load},
    {"new", l_new},
    {NULL, NULL},
};

const luaL_Reg kMethods[] = {
    {"bytes", l_bytes},           {"format", l_format}, {"get", l_get}, {"height", l_height},
    {"resolution", l_resolution}, {"save", l_save},     {"set", l_set}, {"stride", l_stride},
    {"width", l_width},           {NULL, NULL},
};

const luaL_Reg kMeta[] = {
    {"__gc", l_gc},
    {"__tostring", l_tostring},
    {NULL, NULL},
};

}  // namespace

extern "C" BITMAP_MODULE_API int luaopen_bitmap(lua_State* L) {
  luaL_newmetatable(L, LBITMAP_REGISTRY_NAME); /* mt */
  luaL_register(L, NULL, kMeta);
  lua_newtable(L); /* mt methods */
  luaL_register(L, NULL, kMethods);
  lua_setfield(L, -2, "__index"); /* mt */
  lua_pop(L, 1);
  lua_newtable(L); /* M */
  luaL_register(L, NULL, kFunctions);
  lua_pushinteger(L, FORMAT_RGBA32); /* M n */
  lua_setfield(L, -2, "RGBA32");
  lua_pushinteger(L, FORMAT_RGB24);
  lua_setfield(L, -2, "RGB24");
  lua_pushinteger(L, FORMAT_GRAY8);
  lua_setfield(L, -2, "GRAY8");
  lua_pushvalue(L, -1);       /* M M */
  lua_setglobal(L, "Bitmap"); /* M */
  return 1;
}
