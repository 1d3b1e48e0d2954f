// SPDX-License-Identifier: MIT
// Bitmaps tell the Lua collector about the pixel memory they hold: scripts
// that drop their results, in a loop or in a CallBack that filters on every
// report, run in memory bounded by a few images. Each case runs the engine
// with the plug-in as a child and reads the process's peak resident size
// (VmHWM, reset through /proc/self/clear_refs once the source exists).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Guards.h"
#include "HostTest.h"

namespace {

using hosttest::RunProgram;
using hosttest::TempDir;

// 1024 x 768 RGB: 2.25 MiB an image; a hundred dropped results that the
// collector never frees would take 225 MiB.
constexpr int kWidth = 1024, kHeight = 768;
constexpr long kImageKb = long(kWidth) * kHeight * 3 / 1024;

const char* const kPrologue = R"(
local function status(field)
  local f = assert(io.open('/proc/self/status'))
  local text = f:read('*a')
  f:close()
  return tonumber(text:match(field .. ':%s*(%d+)'))
end
function CallBack(s) return function() end end
src = Bitmap.new(WIDTH, HEIGHT, 3)
-- One call first, its result dropped, so that the pages of code and data the
-- calls touch (many, in a sanitizer build) are resident before the base is taken.
Filter(src, 0)
collectgarbage('collect')
local reset = assert(io.open('/proc/self/clear_refs', 'w'))
reset:write('5')
reset:close()
local base = status('VmRSS')
function report() io.write(status('VmHWM') - base, '\n') end
)";

struct Case {
  const char* name;
  const char* body;
  long boundKb;  // the peak above the source's process, at most
};

TEST(Collector, DroppedBitmapsAreFreedAtThePaceTheyAreMade) {
  const Case cases[] = {
      // The dropped result is freed when the next call takes its argument,
      // before the new one is made: the new one and slack (a sanitizer's
      // allocator holds more), well below the three a lagging collector keeps.
      {"a loop dropping each result", "for i = 1, 100 do local r = Filter(src, 0) end report()",
       5 * kImageKb / 2},
      {"a loop of statements", "for i = 1, 100 do Filter(src, 0) end report()", 2 * kImageKb},
      {"bitmaps made and dropped",
       "for i = 1, 100 do local b = Bitmap.new(WIDTH, HEIGHT, 3) end "
       "report()",
       5 * kImageKb / 2},
      // Bitmaps below the size that steps the collector on its own add up: a
      // hundred thousand 36 x 36 RGB ones (3888 bytes each, 380 MiB in all) stay
      // within an image's worth.
      {"small bitmaps made and dropped",
       "for i = 1, 100000 do local b = Bitmap.new(36, 36, 3) end report()", kImageKb},
      // Beside 32 MiB of the script's own data the collector runs about once
      // for a heap's worth of pixels: some tens of MiB, not all 380.
      {"small bitmaps beside much Lua data",
       "local held = {} for i = 1, 2000000 do held[i] = i end "
       "for i = 1, 100000 do local b = Bitmap.new(36, 36, 3) end report()",
       128 * 1024},
      // The outer call's destination lives through its reports: one image more
      // (without the collector's steps, five and growing with the calls).
      {"a CallBack that filters on every report",
       "local busy = false\n"
       "function CallBack(s)\n"
       "  if not busy and s:find('%%') then busy = true local r = Filter(src, 0) busy = false end\n"
       "  return function() end\n"
       "end\n"
       "for i = 1, 2 do local r = Filter(src, 0) end report()",
       4 * kImageKb},
  };
  // Under AddressSanitizer freed blocks wait in its quarantine, which would
  // count as held memory here.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string options = std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=0";
  const CEnvironmentSetting quarantine("ASAN_OPTIONS", options);
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script = std::string(kPrologue) + c.body + "\n";
    for (const char* name : {"WIDTH", "HEIGHT"}) {
      const std::string value = std::to_string(name[0] == 'W' ? kWidth : kHeight);
      for (size_t at; (at = script.find(name)) != std::string::npos;)
        script.replace(at, std::strlen(name), value);
    }
    hosttest::WriteFile(dir.file("run.lua"), script);
    const auto o = RunProgram({HOST_ENGINE, "--plugin", HOST_PLUGIN, dir.file("run.lua")});
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string last = o.out.substr(o.out.rfind('\n', o.out.size() - 2) + 1);
    const long peakKb = std::atol(last.c_str());
    EXPECT_GT(peakKb, 0) << o.out;
    EXPECT_LT(peakKb, c.boundKb) << "peak " << peakKb << " kB, an image is " << kImageKb << " kB";
    std::printf("%s: peak %ld kB above the source (an image is %ld kB)\n", c.name, peakKb,
                kImageKb);
  }
}

}  // namespace
