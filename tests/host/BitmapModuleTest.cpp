// SPDX-License-Identifier: MIT
// The `bitmap` Lua module loaded with require into a real Lua state: creation
// and pixel access, argument errors with their exact texts, file round trips
// for every supported type, unreadable and unwritable files, the registry
// metatable and __gc.
#include <gtest/gtest.h>

#include <spng.h>

#include <cstdlib>

#include <cstring>
#include <string>

#include "BitmapBuffer.h"
#include "HostTest.h"

namespace {

using hosttest::LuaState;
using hosttest::TempDir;

// Checks the `bitmap` module from the outside: C++ hands chunks of Lua to Eval and compares the
// one string that comes back, "ok" plus the returned values or "error " plus the message. The
// fixture loads the module and defines the Lua helpers before a test body runs, so chunks can use
// them at once. Globals set by one chunk stay for the later ones of the same test, which makes the
// order of calls and of table rows matter. Tests that need files put them in a TempDir and tell
// Lua its path. The environment setting is tested differently, by starting the engine as a
// separate process for each value.
class BitmapModule : public ::testing::Test {
 protected:
  // The ASSERTs matter here: googletest skips the test body after a fatal failure in SetUp, so a
  // module that does not load gives one clear failure instead of a wrong result for each chunk.
  void SetUp() override {
    // Bitmap is assigned without `local`, and fill and maxdiff are global functions too, because
    // each Eval is a chunk of its own and locals would be gone by the next one. The first chunk
    // returns a value and gives "ok table"; the second returns nothing and gives a bare "ok".
    ASSERT_EQ(lua.Eval("Bitmap = require 'bitmap'; return type(Bitmap)"), "ok table");
    // fill(b): a pattern in every channel of every pixel; smooth enough for JPEG.
    ASSERT_EQ(lua.Eval(R"(
      function fill(b)
        for y = 0, b:height() - 1 do
          for x = 0, b:width() - 1 do
            local v = { b:get(x, y) }
            for c = 1, #v do v[c] = (x * 6 + y * 4 + c * 30) % 256 end
            b:set(x, y, unpack(v))
          end
        end
        return b
      end
      -- Largest channel difference between two bitmaps of one geometry.
      function maxdiff(a, b)
        local d = 0
        for y = 0, a:height() - 1 do
          for x = 0, a:width() - 1 do
            local p, q = { a:get(x, y) }, { b:get(x, y) }
            for c = 1, #p do d = math.max(d, math.abs(p[c] - q[c])) end
          end
        end
        return d
      end)"),
              "ok");
  }
  // googletest builds a new fixture object for each test, so each test has its own Lua state, and
  // globals such as dir or a changed metatable cannot reach another test.
  LuaState lua;
};

// A 2 x 1 gray-with-alpha PNG: (10, 200) and (90, 255).
bool WriteGrayAlphaPng(const std::string& path) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  // Has to be set before encoding: it makes libspng collect the file in memory, which is what
  // spng_get_png_buffer hands out further down.
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  // In order: width, height, bit depth, color type, then compression, filter and interlace
  // methods, all 0.
  struct spng_ihdr ihdr = {2, 1, 8, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 0, 0, 0};
  spng_set_ihdr(ctx, &ihdr);
  // Two bytes a pixel, gray then alpha, without padding: 2 x 1 x 2 = 4 bytes, the exact length the
  // encoder expects for this header.
  const unsigned char pixels[] = {10, 200, 90, 255};
  // SPNG_FMT_PNG says that the pixels already have the layout the header describes, and
  // SPNG_ENCODE_FINALIZE writes the closing chunk, without which the file would be incomplete.
  bool ok = spng_encode_image(ctx, pixels, sizeof pixels, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) == 0;
  size_t size = 0;
  int error = 0;
  // The buffer passes to the caller with this call, hence the std::free below; spng_ctx_free no
  // longer owns it. After a failed encode the pointer stays null, nothing is written and the
  // function returns false.
  void* png = ok ? spng_get_png_buffer(ctx, &size, &error) : nullptr;
  // The size is given explicitly because a PNG contains NUL bytes, at which a string built from
  // the pointer alone would end.
  if (png != nullptr) hosttest::WriteFile(path, std::string(static_cast<char*>(png), size));
  std::free(png);
  spng_ctx_free(ctx);
  return png != nullptr;
}

// What `expected` holds depends on the test: the whole result of Eval in the pixel and
// forged-userdata tests, a part of the message in ArgumentErrors, and the reason after "ok nil "
// in FailuresReturnNilAndTheReason.
struct Case {
  const char* chunk;
  const char* expected;
};

// A stride that is not given is the row's bytes rounded up to a multiple of 4: 5 RGB24 pixels take
// 15 bytes and get 16, 9 one-bit pixels take 2 and get 4, 3 pixels of format 10 take 6 and get 8.
// The resolution defaults to 72.
TEST_F(BitmapModule, CreationAndPixels) {
  // Offsets follow y * stride + x * bytes per pixel. In the 3 x 2 gray bitmap the stride is 4, so
  // pixel (2, 1) is byte 6: six zeros come before it and one byte of padding after it. In
  // 'abcdefgh' with stride 4, pixel (1, 1) is byte 5, 'f', which is 102.
  const Case cases[] = {
      {"local b = Bitmap.new(5, 3, 3); return b:width(), b:height(), b:stride(), b:format(), "
       "b:resolution()",
       "ok 5 3 16 3 72"},
      {"local b = Bitmap.new(10, 2, 5, 12, 300); return b:stride(), b:resolution(), #b:bytes()",
       "ok 12 300 24"},
      {"return Bitmap.new(3, 1, 1):stride(), Bitmap.new(9, 1, 6):stride(), Bitmap.new(3, 1, "
       "10):stride()",
       "ok 12 4 8"},
      {"local b = Bitmap.new(0, 0, 7); return b:width(), b:stride(), b:bytes() == ''",
       "ok 0 0 true"},
      {"local b = Bitmap.new(2, 2, 3); b:set(1, 1, 1, 2, 3); return table.concat({b:get(1, 1)}, "
       "','), b:get(0, 1)",
       "ok 1,2,3 0 0 0"},
      {"local b = Bitmap.new(2, 1, 1); b:set(1, 0, 9, 8, 7, 6); return b:get(1, 0)", "ok 9 8 7 6"},
      {"local b = Bitmap.new(3, 2, 5); b:set(2, 1, 255); return b:bytes() == ('\\0'):rep(6) .. "
       "'\\255\\0'",
       "ok true"},
      {"local b = Bitmap.frombytes(2, 2, 5, 'abcdefgh', 4); return b:get(1, 1), b:bytes()",
       "ok 102 abcdefgh"},
      {"return Bitmap.frombytes(0, 0, 3, ''):height()", "ok 0"},
      {"return Bitmap.RGB24, Bitmap.GRAY8, Bitmap.RGBA32", "ok 3 5 1"},
      {"return tostring(Bitmap.new(4, 2, 5)):match('^LBitmap 4x2 format 5: 0x%x+$') ~= nil",
       "ok true"},
  };
  for (const Case& c : cases) EXPECT_EQ(lua.Eval(c.chunk), c.expected) << c.chunk;
}

// Wrong arguments raise a Lua error, unlike the failures of the next test, which are returned. The
// argument number depends on the call: in b:get(2, 0) Lua leaves self out of the count and x is
// #1, while through pcall(b.get, b, 'x') the bitmap itself is #1 and x is #2.
TEST_F(BitmapModule, ArgumentErrors) {
  // Limits are tried right at their edge: x = 2 in a bitmap 2 wide, channel value 256, and a
  // stride of 29 where 10 RGB24 pixels need 30. 2^31 is one more than a signed 32-bit integer
  // holds. The 'abc' row wants 8 bytes because two gray pixels a row still get a stride of 4,
  // times 2 rows.
  const Case cases[] = {
      {"Bitmap.new(-1, 2, 3)", "width must be an integer from 0 to 16777216"},
      {"Bitmap.new(1.5, 2, 3)", "width must be an integer from 0 to 16777216"},
      {"Bitmap.new(2, 'x', 3)", "bad argument #2 to 'new' (number expected, got string)"},
      {"Bitmap.new(2, 2, 11)", "bad argument #3 to 'new' (format must be an integer from 0 to 10)"},
      {"Bitmap.new(10, 10, 3, 29)",
       "stride (at least the row's bytes) must be an integer from 30 to"},
      {"Bitmap.new(2, 2, 5, 2, 2^31)", "bad argument #5 to 'new' (resolution must be an integer"},
      {"Bitmap.frombytes(2, 2, 5, 'abc')",
       "bad argument #4 to 'frombytes' (expected 8 bytes (height * stride), got 3)"},
      {"Bitmap.new(2, 2, 3):get(2, 0)",
       "bad argument #1 to 'get' (x must be an integer from 0 to 1)"},
      {"Bitmap.new(2, 2, 3):get(0, -1)",
       "bad argument #2 to 'get' (y must be an integer from 0 to 1)"},
      {"Bitmap.new(2, 2, 3):set(0, 0, 1, 2)", "set: expected 3 channel values, got 2"},
      {"Bitmap.new(2, 2, 5):set(0, 0, 256)",
       "bad argument #3 to 'set' (channel value must be an integer from 0 to 255)"},
      {"Bitmap.new(2, 2, 6):get(0, 0)", "pixels of format 6 cannot be read or written one by one"},
      {"Bitmap.new(0, 2, 5):get(0, 0)", "the bitmap has no pixels"},
      {"Bitmap.new(2, 2, 3).width(io.stdout)",
       "bad argument #1 to 'width' (LBitmap expected, got userdata)"},
      {"Bitmap.new(2, 2, 3).width(3)", "bad argument #1 to 'width' (LBitmap expected, got number)"},
      {"Bitmap.load()", "bad argument #1 to 'load' (string expected, got no value)"},
      // Paths are never cut at a NUL byte.
      {"Bitmap.load('/tmp\\0.png')", "bad argument #1 to 'load' (path contains a NUL byte)"},
      {"Bitmap.new(2, 2, 3):save('a.png\\0.txt')",
       "bad argument #1 to 'save' (path contains a NUL byte)"},
      // Through pcall, where Lua cannot tell a function's name, errors still give it.
      {"assert(pcall(Bitmap.new, -1))",
       "bad argument #1 to 'new' (width must be an integer from 0 to 16777216)"},
      {"assert(pcall(Bitmap.load))", "bad argument #1 to 'load' (string expected, got no value)"},
      {"local b = Bitmap.new(1, 1, 5) assert(pcall(b.save, b, 'x\\0.png'))",
       "bad argument #2 to 'save' (path contains a NUL byte)"},
      {"assert(pcall(Bitmap.new(1, 1, 5).width, 3))",
       "bad argument #1 to 'width' (LBitmap expected, got number)"},
      {"assert(pcall(Bitmap.new(1, 1, 5).get, Bitmap.new(1, 1, 5), 'x'))",
       "bad argument #2 to 'get' (number expected, got string)"},
      {"Bitmap.pixellimit(-1)",
       "bad argument #1 to 'pixellimit' (pixels must be an integer from 0 to"},
  };
  for (const Case& c : cases) {
    const std::string result = lua.Eval(c.chunk);
    // rfind with position 0 can match at the start alone, so this is a prefix test: the chunk must
    // have raised an error, not returned a text that mentions one.
    EXPECT_EQ(result.rfind("error ", 0), 0u) << c.chunk;
    // A search and not an equality, since Lua may put the chunk's name and line before the
    // message, and some rows hold just its beginning, such as the stride error that stops before
    // the upper bound.
    EXPECT_NE(result.find(c.expected), std::string::npos) << c.chunk << "\n  gave: " << result;
  }
}

// What fails on input or on the system returns nil and the reason, naming the
// file; nothing is raised.
TEST_F(BitmapModule, FailuresReturnNilAndTheReason) {
  // The first row asks for 100000 x 100000 one-byte pixels, 10^10 bytes against a limit of 2^30.
  // In the alpha rows the suggested conversion follows what the target type can hold: format 10 is
  // sent to GRAY8 for BMP but to RGB24 for PPM, and format 1 to GRAY8 for PGM.
  const Case cases[] = {
      {"Bitmap.new(100000, 100000, 5)", "image too large (more than 1073741824 bytes)"},
      {"Bitmap.new(2, 2, 3):save('a.gif')",
       "cannot save 'a.gif': unknown extension (use .png, .jpg, .bmp, .pgm or .ppm)"},
      {"Bitmap.new(2, 2, 3):save('a.pgm')",
       "cannot save 'a.pgm': format 3 cannot be written to this file type"},
      // A bitmap with alpha goes to PNG alone; the others say what to do.
      {"Bitmap.new(2, 2, 1):save('a.jpg')",
       "cannot save 'a.jpg': JPEG has no alpha channel: drop the alpha first with "
       "b:convert(Bitmap.RGB24), or save as .png"},
      {"Bitmap.new(2, 2, 10):save('a.bmp')",
       "cannot save 'a.bmp': BMP has no alpha channel: drop the alpha first with "
       "b:convert(Bitmap.GRAY8), or save as .png"},
      {"Bitmap.new(2, 2, 10):save('a.ppm')",
       "cannot save 'a.ppm': PPM has no alpha channel: drop the alpha first with "
       "b:convert(Bitmap.RGB24), or save as .png"},
      {"Bitmap.new(2, 2, 1):save('a.pgm')",
       "cannot save 'a.pgm': PGM has no alpha channel: drop the alpha first with "
       "b:convert(Bitmap.GRAY8), or save as .png"},
      {"Bitmap.new(2, 2, 4):save('a.png')",
       "cannot save 'a.png': format 4 cannot be written to this file type"},
      {"Bitmap.new(0, 2, 3):save('a.png')", "cannot save 'a.png': the bitmap has no pixels"},
      {"Bitmap.new(2, 2, 3):save('/nonexistent/a.png')",
       "cannot write '/nonexistent/a.png': No such file or directory"},
      {"Bitmap.new(70000, 1, 5):save('a.jpg')",
       "cannot save 'a.jpg': a JPEG file holds at most 65500 pixels a side, the bitmap is 70000x1"},
      {"Bitmap.load('/nonexistent.png')",
       "cannot load '/nonexistent.png': No such file or directory"},
  };
  // The chunks are bare expressions, so "return " is put in front to get both results out.
  // Comparing with "ok nil ..." also proves that nothing was raised, as an error would make the
  // string start with "error ".
  for (const Case& c : cases)
    EXPECT_EQ(lua.Eval("return " + std::string(c.chunk)), "ok nil " + std::string(c.expected))
        << c.chunk;
  TempDir dir;
  // The counterpart of the failures above: a save that works returns true, so a script can test
  // the first result alone.
  EXPECT_EQ(lua.Eval("return Bitmap.new(1, 1, 5):save('" + dir.file("fine.png") + "')"), "ok true");
}

// Each row fills a bitmap, saves it, loads it back and compares geometry, format and pixels. The
// loaded stride is expected to be the tight one whatever the source had: the 7-pixel RGB24 row
// comes in with 32 and goes out with 24, that is 21 rounded up to a multiple of 4.
TEST_F(BitmapModule, FileRoundTrips) {
  TempDir dir;
  ASSERT_EQ(lua.Eval("dir = '" + dir.path() + "'"), "ok");
  // {bitmap, extension, format after loading, largest channel difference}
  const struct {
    // A Lua expression, pasted as it is into fill(...) in the chunk below.
    const char* make;
    // Used as the extension of the file, and so it selects the type to write. The "PNG" row shows
    // that upper case is accepted.
    const char* ext;
    int format;
    // Zero for the lossless types; JPEG may be off by 12 a channel. Its bitmaps are 16 x 16 so
    // that the pattern does not wrap at 256: the largest value is 15 * 6 + 15 * 4 + 3 * 30 = 240.
    // A larger bitmap would have jumps from 255 to 0, which JPEG blurs far beyond the tolerance.
    int tolerance;
  } cases[] = {
      {"Bitmap.new(5, 4, 3)", "png", 3, 0},
      {"Bitmap.new(5, 4, 5)", "png", 5, 0},
      {"Bitmap.new(5, 4, 1)", "png", 1, 0},
      {"Bitmap.new(5, 4, 10)", "png", 10, 0},
      {"Bitmap.new(5, 4, 3)", "bmp", 3, 0},
      {"Bitmap.new(5, 4, 3)", "ppm", 3, 0},
      {"Bitmap.new(5, 4, 5)", "pgm", 5, 0},
      {"Bitmap.new(7, 3, 3, 32)", "PNG", 3, 0},  // a wider stride is not kept: the file has none
      {"Bitmap.new(16, 16, 3)", "jpg", 3, 12},
      {"Bitmap.new(16, 16, 5)", "jpeg", 5, 12},
      {"Bitmap.new(5, 4, 5)", "bmp", 5, 0},  // 8-bit with a gray palette
  };
  for (const auto& c : cases) {
    // The asserts inside the chunk turn a wrong size or stride into an "error ..." result that
    // names the cause. The table in `tight` maps a format to its bytes a pixel; a format missing
    // from it would make the multiplication fail on nil, so a new format in the rows needs an
    // entry there as well.
    const std::string chunk =
        std::string("local a = fill(") + c.make + ")\n" + "local path = dir .. '/x." + c.ext +
        "'\n" +
        "a:save(path)\n"
        "local b = Bitmap.load(path)\n"
        "assert(b:width() == a:width() and b:height() == a:height(), 'geometry')\n"
        "local tight = math.ceil(b:width() * ({[1] = 4, [3] = 3, [5] = 1, [10] = 2})[b:format()] / "
        "4) * 4\n"
        "assert(b:stride() == tight, 'stride ' .. b:stride())\n"
        "return b:format(), maxdiff(a, b) <= " +
        std::to_string(c.tolerance);
    EXPECT_EQ(lua.Eval(chunk), "ok " + std::to_string(c.format) + " true")
        << c.make << " as " << c.ext;
  }
  // Gray with alpha from another writer loads as gray with alpha.
  ASSERT_TRUE(WriteGrayAlphaPng(dir.file("ga.png")));
  // Two pixels of two bytes give a stride of 4 with no padding. The values are those
  // WriteGrayAlphaPng stored, so neither gray nor alpha may be scaled or multiplied into the
  // other.
  EXPECT_EQ(lua.Eval("local b = Bitmap.load(dir .. '/ga.png')\n"
                     "return b:format(), b:stride(), table.concat({b:get(0, 0)}, ','), "
                     "table.concat({b:get(1, 0)}, ',')"),
            "ok 10 4 10,200 90,255");
}

// Damaged, empty and oversized inputs must come back as nil and a reason. The last chunk then
// moves the limit: whole.png has 64 * 64 = 4096 pixels, one too many for 4095, and pixellimit(0)
// brings back the default, under which the same file loads again.
TEST_F(BitmapModule, UnreadableAndUnwritableFiles) {
  TempDir dir;
  hosttest::WriteFile(dir.file("garbage.png"), "this is no image at all");
  ASSERT_EQ(
      lua.Eval("dir = '" + dir.path() + "'; fill(Bitmap.new(64, 64, 3)):save(dir .. '/whole.png')"),
      "ok");
  const std::string whole = hosttest::ReadFile(dir.file("whole.png"));
  // Half of a valid file keeps the PNG signature, so the type is still recognized and the failure
  // comes from the missing rest, not from unknown bytes as with garbage.png.
  hosttest::WriteFile(dir.file("cut.png"), whole.substr(0, whole.size() / 2));
  hosttest::WriteFile(dir.file("empty.ppm"), "");
  // Gray, so that its 324 MB would be kept in memory, where the limit applies.
  hosttest::WriteFile(dir.file("bomb.pgm"), "P5\n18000 18000\n255\n");
  // The empty name makes the path the folder itself. The PGM file is a header without a single
  // pixel: 18000 * 18000 = 324000000 is over the limit, and the refusal has to come from the
  // header, before missing data could be noticed.
  const struct {
    const char* name;
    const char* reason;
  } cases[] = {
      {"garbage.png", "not a PNG, JPEG, BMP, PGM or PPM file"},
      {"cut.png", "truncated PNG"},
      {"empty.ppm", "empty file"},
      {"", "is a directory"},
      {"bomb.pgm", "PGM image of 18000x18000 pixels exceeds the limit of 178956970 pixels"},
  };
  for (const auto& c : cases) {
    const std::string result =
        lua.Eval(std::string("return Bitmap.load(dir .. '/") + c.name + "')");
    // Position 0 makes this a prefix test, so a message may go on with further detail after the
    // reason.
    EXPECT_EQ(result.find("ok nil cannot load '" + dir.file(c.name) + "': " + c.reason), 0u)
        << result;
  }
  // The limit is a setting of the module too.
  EXPECT_EQ(lua.Eval("local default = Bitmap.pixellimit()\n"
                     "local set = Bitmap.pixellimit(4095)\n"
                     "local _, e = Bitmap.load(dir .. '/whole.png')\n"
                     "local back = Bitmap.pixellimit(0)\n"
                     "return default, set, e:match('exceeds the limit of %d+ pixels'), back, "
                     "Bitmap.load(dir .. '/whole.png'):width()"),
            "ok 178956970 4095 exceeds the limit of 4095 pixels 178956970 64");
}

// Bitmap.load and bitmap:save on open Lua files (read and written as streams,
// the format from the bytes or from options.format), their options, and the
// spill setting: each call with its exact result or error.
TEST_F(BitmapModule, StreamsOptionsAndSpill) {
  TempDir dir;
  // These globals serve all the rows below, and b.png is the input of many. Both bitmaps use the
  // default stride (28 for 9 RGB24 pixels, 4 for 4 gray ones), so after a lossless round trip
  // bytes() can be compared as a whole, padding included.
  ASSERT_EQ(lua.Eval("dir = '" + dir.path() +
                     "'; b = fill(Bitmap.new(9, 5, 3)); b:save(dir .. '/b.png'); "
                     "g = fill(Bitmap.new(4, 3, 5))"),
            "ok");
  // Row order matters: the row that finds no c.png checks that the cancelled save two rows before
  // it left no file behind. A progress function cancels by returning true, which gives nil and
  // "cancelled", while an error it raises reaches the caller unchanged.
  const struct {
    // In the row with the nested saves, the inner save's progress function frees the bitmap that
    // both are writing. The outer function then returns the inner error text, a true value in Lua,
    // yet the outer save must raise the release error and not report "cancelled": with a
    // cancellation pcall would succeed and e would be nil.
    const char* code;
    const char* expected;
  } cases[] = {
      {"local f = io.open(dir .. '/b.png', 'rb') local c = Bitmap.load(f) f:close() "
       "return c:bytes() == b:bytes(), c:width()",
       "ok true 9"},
      {"for _, format in ipairs{'png', 'bmp', 'ppm', 'jpeg'} do "
       "local f = io.open(dir .. '/s', 'wb') b:save(f, {format = format}) f:close() "
       "f = io.open(dir .. '/s', 'rb') local c = Bitmap.load(f) f:close() "
       "if format ~= 'jpeg' and c:bytes() ~= b:bytes() then return format end end return 'same'",
       "ok same"},
      {"local f = io.popen('cat ' .. dir .. '/b.png') local c = Bitmap.load(f) f:close() "
       "return c:bytes() == b:bytes()",
       "ok true"},
      {"local f = io.open(dir .. '/g', 'wb') g:save(f, {format = 'pgm'}) f:close() "
       "return Bitmap.load(dir .. '/g'):bytes() == g:bytes()",
       "ok true"},
      {"b:save(dir .. '/named.bin', {format = 'bmp'}) return Bitmap.load(dir .. "
       "'/named.bin'):width()",
       "ok 9"},
      {"local f = io.open(dir .. '/s', 'wb') local ok, e = pcall(b.save, b, f) f:close() return e",
       "ok bad argument #3 to 'save' (a file needs options.format)"},
      {"return select(2, pcall(b.save, b, dir .. '/x.png', {format = 'gif'}))",
       "ok bad argument #3 to 'save' (format must be \"png\", \"jpeg\", \"bmp\", \"pgm\" or "
       "\"ppm\")"},
      {"return select(2, pcall(Bitmap.load, dir .. '/b.png', {storage = 'disk'}))",
       "ok bad argument #2 to 'load' (storage must be \"memory\" or \"file\")"},
      {"return select(2, pcall(Bitmap.load, dir .. '/b.png', {progress = 3}))",
       "ok bad argument #2 to 'load' (progress must be a function)"},
      {"return select(2, pcall(Bitmap.load, dir .. '/b.png', 'fast'))",
       "ok bad argument #2 to 'load' (table expected, got string)"},
      {"local f = io.open(dir .. '/b.png', 'rb') f:close() "
       "return select(2, pcall(Bitmap.load, f))",
       "ok bad argument #1 to 'load' (attempt to use a closed file)"},
      {"local seen = {} Bitmap.load(dir .. '/b.png', {progress = function(p) seen[#seen + 1] = p "
       "end}) "
       "return seen[1], seen[#seen]",
       "ok 0 100"},
      {"local seen = {} b:save(dir .. '/p.ppm', {progress = function(p) seen[#seen + 1] = p end}) "
       "return seen[1], seen[#seen]",
       "ok 0 100"},
      {"return select(2, pcall(Bitmap.load, dir .. '/b.png', {progress = function() error('stop!', "
       "0) end}))",
       "ok stop!"},
      {"return b:save(dir .. '/c.png', {progress = function() return true end})",
       "ok nil cancelled"},
      {"return Bitmap.load(dir .. '/b.png', {progress = function() return true end})",
       "ok nil cancelled"},
      {"return io.open(dir .. '/c.png') == nil", "ok true"},
      // A progress function that frees the bitmap or closes the file stops the work,
      // and nothing of either is touched again (ASan sees any such touch).
      {"local said = {} for _, format in ipairs{'png', 'jpeg', 'bmp', 'ppm'} do "
       "local c = Bitmap.new(64, 64, Bitmap.RGB24) "
       "local ok, e = pcall(c.save, c, dir .. '/gone.' .. format, "
       "{progress = function() getmetatable(c).__gc(c) end}) "
       "said[#said + 1] = e .. (io.open(dir .. '/gone.' .. format) and ' (written)' or '') "
       "said[#said + 1] = select(2, pcall(c.width, c)) end "
       "return said[1] == said[3] and said[1] == said[5] and said[1] == said[7], said[1], said[2]",
       "ok true the bitmap was released during the save bad argument #1 to 'width' (bitmap holds "
       "no image)"},
      {"local said = {} for _, format in ipairs{'png', 'jpeg', 'bmp', 'ppm'} do "
       "local c = Bitmap.new(64, 64, Bitmap.RGB24) local f = io.open(dir .. '/s', 'wb') "
       "local ok, e = pcall(c.save, c, f, {format = format, progress = function() f:close() end}) "
       "said[#said + 1] = e end "
       "return said[1] == said[2] and said[1] == said[3] and said[1] == said[4], said[1]",
       "ok true the file was closed during the save"},
      {"local said = {} for _, format in ipairs{'png', 'jpeg', 'bmp', 'ppm'} do "
       "local c = Bitmap.new(64, 64, Bitmap.RGB24) c:save(dir .. '/l.' .. format) "
       "local f = io.open(dir .. '/l.' .. format, 'rb') "
       "local ok, e = pcall(Bitmap.load, f, {progress = function() f:close() end}) "
       "said[#said + 1] = e end "
       "return said[1] == said[2] and said[1] == said[3] and said[1] == said[4], said[1]",
       "ok true the file was closed during the load"},
      {"local c = Bitmap.new(64, 64, Bitmap.RGB24) local saved = 0 "
       "local inner = function() getmetatable(c).__gc(c) end "
       "local ok, e = pcall(c.save, c, dir .. '/o.png', {progress = function() "
       "if saved == 0 then saved = 1 return select(2, pcall(c.save, c, dir .. '/i.png', "
       "{progress = inner})) end end}) "
       "return e",
       "ok the bitmap was released during the save"},
      {"local c = Bitmap.load(dir .. '/b.png', {storage = 'file'}) return c:bytes() == b:bytes()",
       "ok true"},
      {"local m, d = Bitmap.spill('never', dir) local m2 = Bitmap.spill('auto') "
       "return m, d == dir, m2",
       "ok never true auto"},
      {"return select(2, pcall(Bitmap.spill, 'sometimes'))",
       "ok bad argument #1 to 'spill' (mode must be \"auto\", \"always\" or \"never\")"},
      {"return Bitmap.spill('auto', dir .. '/none')",
       "ok nil cannot use the spill folder %DIR%/none: No such file or directory"},
  };
  for (const auto& c : cases) {
    std::string expected = c.expected;
    // The temporary folder's name is known only at run time, so a row writes %DIR% for it. The 5
    // is the length of that marker, and just the first occurrence in a row is replaced.
    const size_t at = expected.find("%DIR%");
    if (at != std::string::npos) expected.replace(at, 5, dir.path());
    EXPECT_EQ(lua.Eval(c.code), expected) << c.code;
  }
}

// The metatable is looked up by name in the registry, where C code finds it too, and must be the
// very table that bitmaps made from Lua carry.
TEST_F(BitmapModule, MetatableInTheRegistryAndCollection) {
  lua_State* L = lua.L;
  luaL_getmetatable(L, "LBitmap"); /* mt */
  // Has to be an ASSERT: if the name were not registered, nil would be on the stack, and
  // lua_getfield on it would raise an error outside any protected call, which ends the process.
  ASSERT_TRUE(lua_istable(L, -1));
  lua_getfield(L, -1, "__gc"); /* mt gc */
  EXPECT_TRUE(lua_iscfunction(L, -1));
  // Removes the metatable and the __gc function, leaving the stack as it was before Eval uses the
  // same state again.
  lua_pop(L, 2);
  EXPECT_EQ(lua.Eval("local b = Bitmap.new(1, 1, 5)\n"
                     "return getmetatable(b) == debug.getregistry().LBitmap, "
                     "getmetatable(b).__index.width == b.width"),
            "ok true true");

  // __gc frees the buffer and leaves a record that holds none; running it again
  // (or on a userdata of another kind) is harmless. The sanitizer build's leak
  // check sees any buffer that is never freed.
  EXPECT_EQ(lua.Eval("local b = Bitmap.new(8, 8, 3)\n"
                     "local gc = getmetatable(b).__gc\n"
                     "gc(b); gc(b); gc(io.stdout)\n"
                     "return select(2, pcall(b.width, b))"),
            "ok bad argument #1 to 'width' (bitmap holds no image)");
  // Each bitmap has 256 * 256 * 3 = 196608 bytes, about 39 MB for all 200, and none is kept in a
  // variable, so the collector has to release them through __gc.
  EXPECT_EQ(
      lua.Eval("for i = 1, 200 do Bitmap.new(256, 256, 3) end collectgarbage() return 'done'"),
      "ok done");
}

// HOST_PIXEL_LIMIT sets the limit for a whole engine run; values that are no
// positive decimal number (a sign, a blank, garbage) leave the default and are
// reported with their text as given.
TEST(BitmapModuleSetting, PixelLimitFromTheEnvironment) {
  TempDir dir;
  // The script writes a 10 x 10 bitmap, 100 pixels, to the path in its first argument, then prints
  // the limit in force and whether the file loads. So 99 refuses it and 100 accepts it: the limit
  // itself is still allowed. print puts a tab between the two values.
  hosttest::WriteFile(dir.file("limit.lua"),
                      "local b = Bitmap.new(10, 10, 5) b:save(arg[1])\n"
                      "print(Bitmap.pixellimit(), Bitmap.load(arg[1]) ~= nil)\n");
  // Zero counts as a bad value here, although Bitmap.pixellimit(0) accepts it as a request for the
  // default. The 23-digit number does not fit in 64 bits and is refused, not cut to the largest
  // value. The last row sets a different name and must stay silent, since a longer name with the
  // same beginning is not the setting.
  const struct {
    const char* value;
    const char* out;
    const char* err;
  } cases[] = {
      {"HOST_PIXEL_LIMIT=99", "99\tfalse\n", ""},
      {"HOST_PIXEL_LIMIT=100", "100\ttrue\n", ""},
      {"HOST_PIXEL_LIMIT=0", "178956970\ttrue\n", "Bad HOST_PIXEL_LIMIT, using 178956970: \"0\"\n"},
      {"HOST_PIXEL_LIMIT=lots", "178956970\ttrue\n",
       "Bad HOST_PIXEL_LIMIT, using 178956970: \"lots\"\n"},
      {"HOST_PIXEL_LIMIT=-1", "178956970\ttrue\n",
       "Bad HOST_PIXEL_LIMIT, using 178956970: \"-1\"\n"},
      {"HOST_PIXEL_LIMIT=+99", "178956970\ttrue\n",
       "Bad HOST_PIXEL_LIMIT, using 178956970: \"+99\"\n"},
      {"HOST_PIXEL_LIMIT= 99", "178956970\ttrue\n",
       "Bad HOST_PIXEL_LIMIT, using 178956970: \" 99\"\n"},
      {"HOST_PIXEL_LIMIT=99 ", "178956970\ttrue\n",
       "Bad HOST_PIXEL_LIMIT, using 178956970: \"99 \"\n"},
      {"HOST_PIXEL_LIMIT=99999999999999999999999", "178956970\ttrue\n",
       "Bad HOST_PIXEL_LIMIT, using 178956970: \"99999999999999999999999\"\n"},
      {"HOST_PIXEL_LIMIT_UNSET=1", "178956970\ttrue\n", ""},
  };
  for (const auto& c : cases) {
    // env sets the variable for the child process alone, so no row affects the next or the test
    // program. Each assignment is one element of the argument list, which keeps the blanks in "
    // 99" and "99 " as part of the value.
    const auto o =
        hosttest::RunProgram({"/usr/bin/env", c.value, HOST_ENGINE, "--quiet", "--plugin",
                              HOST_STUB_PLUGIN, dir.file("limit.lua"), dir.file("x.png")});
    // Expected for the bad values too: a wrong setting gives a message and the default, and does
    // not stop the run.
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, c.out) << c.value;
    EXPECT_EQ(o.err, c.err) << c.value;
  }
}

// A userdata given the metatable by other means is no bitmap: methods refuse
// it and the collector's __gc leaves its block alone (a freed pointer taken
// from it would crash or show in the sanitizer build).
TEST_F(BitmapModule, UserdataWithTheMetatableButNotMadeAsABitmapIsRefused) {
  lua_State* L = lua.L;
  // A block of exactly a record's size holding a pointer that was never allocated.
  void* block = lua_newuserdata(L, sizeof(void*) + sizeof(intptr_t)); /* ud */
  // Fills the pointer field with a value that is not null, so a check for null alone would not
  // stop a method or __gc from using it.
  std::memset(block, 0x5A, sizeof(void*) + sizeof(intptr_t));
  luaL_getmetatable(L, "LBitmap"); /* ud mt */
  // Done through the C API because Lua's own setmetatable accepts only tables; the newproxy row
  // below uses debug.setmetatable for the same reason.
  lua_setmetatable(L, -2);         /* ud */
  // Takes the userdata off the stack and keeps it reachable between the Eval calls, until the last
  // row sets the global to nil.
  lua_setglobal(L, "forged");
  // newproxy(false) gives a userdata of size zero, so it must be refused without reading any field
  // from it. The last row has to stay last because it drops `forged`; it collects twice since Lua
  // runs __gc in one cycle and frees the userdata's memory in a later one.
  const Case cases[] = {
      {"return forged:width()",
       "error [string \"return forged:width()\"]:1: calling 'width' on bad self (not a bitmap "
       "record)"},
      {"return pcall(Bitmap.new(1, 1, 5).bytes, forged)",
       "ok false bad argument #1 to 'bytes' (not a bitmap record)"},
      {"local p = newproxy(false) debug.setmetatable(p, debug.getregistry().LBitmap) "
       "return pcall(p.height, p)",
       "ok false bad argument #1 to 'height' (not a bitmap record)"},
      {"getmetatable(forged).__gc(forged) forged = nil collectgarbage() collectgarbage() "
       "return 'collected'",
       "ok collected"},
  };
  for (const Case& c : cases) EXPECT_EQ(lua.Eval(c.chunk), c.expected) << c.chunk;
}

}  // namespace
