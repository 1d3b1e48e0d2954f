// SPDX-License-Identifier: MIT
// File-backed bitmaps: the buffer in a mapped file of the spill folder (zeroed,
// kept across Lock/Unlock, nothing left in the folder), its failures (no space
// on a small tmpfs or under a file-size limit, a folder it may not write, the
// limit of its own), images loaded and saved by rows into and out of it (each
// result byte-identical to an in-memory run over formats x storage x kernels),
// a truncated file in the middle of a row-by-row load, a cancelled run, and
// a filter of an image several times larger than the resident memory it takes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BitmapBuffer.h"
#include "ChildProcess.h"
#include "HostGuards.h"
#include "HostTest.h"
#include "ImageFile.h"

namespace {

using hosttest::Names;
using hosttest::TempDir;

// Sets the spill mode and folder for a scope and puts the old ones back.
class CSpill {
 public:
  CSpill(SpillMode mode, const std::string& dir) : mode_(BitmapBuffer::Spill()) {
    BitmapBuffer::SpillDir(dir_);
    char error[HOST_SPILL_TEXT_SIZE];
    ok_ = BitmapBuffer::SetSpillDir(dir.c_str(), error);
    BitmapBuffer::SetSpill(mode);
  }
  ~CSpill() {
    char error[HOST_SPILL_TEXT_SIZE];
    BitmapBuffer::SetSpill(mode_);
    BitmapBuffer::SetSpillDir(dir_, error);
  }
  bool ok() const { return ok_; }

 private:
  SpillMode mode_;
  char dir_[HOST_SPILL_TEXT_SIZE];
  bool ok_;
};

TEST(Spill, FileBackedBufferKeepsItsRowsAndLeavesNothing) {
  TempDir dir;
  CSpill spill(SPILL_ALWAYS, dir.path());
  ASSERT_TRUE(spill.ok());
  for (bool checking : {false, true}) {
    CLockChecking mode(checking);
    BitmapBuffer b(1000, 300, 3000, FORMAT_RGB24, 72, 0, nullptr, false);
    ASSERT_NE(b.Data(), nullptr) << BitmapBuffer::LastError();
    EXPECT_TRUE(b.FileBacked());
    EXPECT_TRUE(Names(dir.path()).empty()) << "the spill file has a name";
    // Bands written, unlocked (their pages let go), then read back.
    for (unsigned first = 0; first < 300; first += 7) {
      const unsigned rows = first + 7 <= 300 ? 7 : 300 - first;
      unsigned char* p = b.Lock(first, rows);
      ASSERT_NE(p, nullptr);
      for (size_t i = 0; i < size_t(rows) * 3000; ++i) {
        EXPECT_EQ(p[i], 0) << "not zeroed";
        p[i] = static_cast<unsigned char>((first * 3000 + i) * 7 + 1);
        if (p[i] != static_cast<unsigned char>((first * 3000 + i) * 7 + 1)) break;
      }
      b.Unlock(p);
    }
    const unsigned char* all = b.Lock(0, 300);
    ASSERT_NE(all, nullptr);
    size_t wrong = 0;
    for (size_t i = 0; i < size_t(300) * 3000; ++i)
      wrong += all[i] != static_cast<unsigned char>(i * 7 + 1);
    b.Unlock(const_cast<unsigned char*>(all));
    EXPECT_EQ(wrong, 0u);
  }
  EXPECT_TRUE(Names(dir.path()).empty());
}

TEST(Spill, StorageByModeAndThreshold) {
  TempDir dir;
  const uint64_t threshold = BitmapBuffer::SpillThreshold();
  BitmapBuffer::SetSpillThreshold(4096);
  const struct {
    SpillMode mode;
    BitmapStorage asked;
    unsigned height;  // rows of 64 bytes
    bool file;
  } cases[] = {
      {SPILL_AUTO, STORAGE_AUTO, 64, false},    {SPILL_AUTO, STORAGE_AUTO, 65, true},
      {SPILL_NEVER, STORAGE_AUTO, 1000, false}, {SPILL_ALWAYS, STORAGE_AUTO, 1, true},
      {SPILL_ALWAYS, STORAGE_AUTO, 0, false},   {SPILL_NEVER, STORAGE_FILE, 1, true},
      {SPILL_ALWAYS, STORAGE_MEMORY, 9, false},
  };
  for (const auto& c : cases) {
    CSpill spill(c.mode, dir.path());
    BitmapBuffer b(16, c.height, 64, FORMAT_ARGB32, 72, c.asked);
    EXPECT_EQ(b.FileBacked(), c.file) << c.mode << " " << c.asked << " " << c.height;
  }
  BitmapBuffer::SetSpillThreshold(threshold);
}

// Runs body in a child process: its exit status (128 + signal when killed)
// and, in `out`, what it wrote to its standard output.
int InChild(const std::function<int()>& body, std::string* out) {
  testchild::Child child;
  if (!child.Fork(body, testchild::PIPE_OUTPUT)) return -1;
  *out = child.ReadAll();
  return child.Wait();
}

// A file-backed buffer that cannot get its file: no pixels, the reason in
// LastError(), and nothing left in the folder. Each case runs in a child.
TEST(Spill, FailuresAreReportedBeforeAnyByteIsWritten) {
  TempDir dir;
  const std::string small = dir.file("small"), locked = dir.file("locked"),
                    plain = dir.file("plain");
  for (const std::string& folder : {small, locked, plain})
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const bool mounted = mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") == 0;
  const struct {
    const char* name;
    std::string folder;
    int setup;  // 0 none, 1 file-size limit, 2 another user, 3 lowered spill limit,
                // 4 file-size limit with SIGXFSZ left to end the process, as Lua leaves it
    const char* reason;
  } cases[] = {
      {"small tmpfs", small, 0, "not enough space in the spill folder"},
      {"file-size limit", plain, 1, "cannot reserve 4194304 bytes in the spill folder"},
      {"file-size limit, SIGXFSZ not ignored", plain, 4,
       ": File too large (the file size limit is 1048576 bytes)"},
      {"unwritable folder", locked, 2, "cannot create a file in the spill folder"},
      {"no folder", dir.file("none"), 0, "none: No such file or directory"},
      {"spill limit", plain, 3, "exceeds the limit of 1048576 bytes (HOST_SPILL_LIMIT)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.folder == small && !mounted) continue;  // no mount here: the file-size case covers it
    std::string text;
    const int status = InChild(
        [&] {
          if (c.setup != 4) signal(SIGXFSZ, SIG_IGN);
          if (c.setup == 1 || c.setup == 4) {
            const rlimit limit{1 << 20, 1 << 20};
            setrlimit(RLIMIT_FSIZE, &limit);
          }
          if (c.setup == 3) BitmapBuffer::SetSpillLimit(1 << 20);
          // A folder that is not there is refused when set; one this process may
          // not write (set before the rights are dropped) when a buffer is made.
          char error[HOST_SPILL_TEXT_SIZE];
          if (!BitmapBuffer::SetSpillDir(c.folder.c_str(), error)) {
            if (write(1, error, std::strlen(error)) < 0) return 4;
            return 0;
          }
          if (c.setup == 2 && getuid() == 0 && setuid(65534) != 0) return 3;
          if (c.setup == 2 && getuid() != 0) chmod(c.folder.c_str(), 0500);
          BitmapBuffer b(1024, 1024, 4096, FORMAT_ARGB32, 72, STORAGE_FILE);
          const std::string reason = BitmapBuffer::LastError();
          if (write(1, reason.data(), reason.size()) < 0) return 4;
          return b.Data() == nullptr ? 0 : 1;
        },
        &text);
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    EXPECT_TRUE(Names(c.folder).empty());
  }
  if (mounted) umount(small.c_str());
}

// The spill settings from the environment, as Bitmap.spill and the storage of
// new bitmaps show them; bad values are reported with their text as given.
TEST(Spill, SettingsFromTheEnvironment) {
  TempDir dir;
  hosttest::WriteFile(dir.file("spill.lua"),
                      "local mode, folder = Bitmap.spill()\n"
                      "local ok, e = Bitmap.load(arg[1] .. '/in.png')\n"
                      "print(mode, folder == arg[1] and 'dir' or folder, ok ~= nil or e)\n");
  {
    BitmapBuffer b(64, 64, 192, FORMAT_RGB24, 72, STORAGE_MEMORY);
    char error[hostimage::kErrorSize];
    ASSERT_TRUE(hostimage::SaveImage(b, dir.file("in.png").c_str(), hostimage::FILE_PNG, error));
  }
  const std::string folder = "HOST_SPILL_DIR=" + dir.path();
  const struct {
    std::vector<std::string> env;
    const char* out;
    const char* err;
  } cases[] = {
      {{folder}, "auto\tdir\ttrue\n", ""},
      {{folder, "HOST_SPILL=always"}, "always\tdir\ttrue\n", ""},
      {{folder, "HOST_SPILL=never"}, "never\tdir\ttrue\n", ""},
      {{folder, "HOST_SPILL=Always "},
       "auto\tdir\ttrue\n",
       "Bad HOST_SPILL, using auto: \"Always \"\n"},
      {{"HOST_SPILL_DIR=", "TMPDIR=" + dir.path()}, "auto\tdir\ttrue\n", ""},
      {{folder, "HOST_SPILL_THRESHOLD=-5"},
       "auto\tdir\ttrue\n",
       "Bad HOST_SPILL_THRESHOLD, using 536870912: \"-5\"\n"},
      {{folder, "HOST_SPILL_THRESHOLD=1000"}, "auto\tdir\ttrue\n", ""},
      // Above the threshold and over its own limit: refused as a file-backed image.
      {{folder, "HOST_SPILL_THRESHOLD=1000", "HOST_SPILL_LIMIT=4096"},
       "a file-backed image of 12288 bytes exceeds the limit of 4096 bytes (HOST_SPILL_LIMIT)\n",
       ""},
      {{folder, "HOST_SPILL_LIMIT=4k"},
       "auto\tdir\ttrue\n",
       "Bad HOST_SPILL_LIMIT, using 17179869184: \"4k\"\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "HOST_SPILL", "-u", "TMPDIR"};
    for (const auto& e : c.env) argv.push_back(e);
    for (const char* a : {HOST_ENGINE, "--quiet", "--plugin", HOST_STUB_PLUGIN}) argv.push_back(a);
    argv.push_back(dir.file("spill.lua"));
    argv.push_back(dir.path());
    const auto o = hosttest::RunProgram(argv);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find(c.out), std::string::npos) << c.env.back() << ": " << o.out;
    EXPECT_EQ(o.err, c.err) << c.env.back();
  }
  EXPECT_EQ(Names(dir.path()).size(), 2u);  // in.png and the script, no spill file
}

// Lua scripts run by the host program with the real plug-in.
hosttest::Outcome RunScript(const TempDir& dir, const std::string& script,
                            const std::vector<std::string>& env = {}) {
  hosttest::WriteFile(dir.file("script.lua"), script);
  std::vector<std::string> argv = {"/usr/bin/env"};
  for (const auto& e : env) argv.push_back(e);
  for (const char* a : {HOST_ENGINE, "--plugin", HOST_PLUGIN}) argv.push_back(a);
  argv.push_back(dir.file("script.lua"));
  argv.push_back(dir.path());
  argv.push_back(HOST_FILTER_CANCEL);
  return hosttest::RunProgram(argv);
}

// Every format, loaded into memory and into a file, filtered with kernels of
// several sizes and saved: each result file byte for byte the in-memory one.
TEST(Spill, ResultsAreByteIdenticalToInMemoryRuns) {
  TempDir dir;
  const std::string spillDir = dir.file("spill");
  ASSERT_EQ(mkdir(spillDir.c_str(), 0700), 0);
  const auto o = RunScript(dir, R"(
local dir = arg[1]
local function read(path) local f = assert(io.open(path, "rb")) local s = f:read("*a") f:close() return s end
local rgb, gray = Bitmap.new(97, 61, Bitmap.RGB24), Bitmap.new(97, 61, Bitmap.GRAY8)
for y = 0, 60 do for x = 0, 96 do
  rgb:set(x, y, (x * 7 + y * 3) % 256, (x * y) % 256, (x * x + y) % 256)
  gray:set(x, y, (x * 13 + y * y) % 256)
end end
local formats = {png = rgb, jpeg = rgb, bmp = rgb, pgm = gray, ppm = rgb}
-- built-in 0 (no kernel), 5 and 49, and a 9x9 table kernel
local big = {9, 17} for i = 1, 81 do big[#big + 1] = (i % 5) - 1 end
big[#big + 1] = "end"
local kernels = {0, 5, 49, big}
local cases, bad = 0, 0
for _, format in ipairs{"png", "jpeg", "bmp", "pgm", "ppm"} do
  local source = dir .. "/in." .. format
  formats[format]:save(source)
  for k, kernel in ipairs(kernels) do
    local results = {}
    for _, storage in ipairs{"memory", "file"} do
      local b = Bitmap.load(source, {storage = storage})
      local r = Filter(b, kernel)
      local out = dir .. "/out-" .. storage .. "." .. format
      assert(r, "no result"):save(out)
      results[storage] = read(out)
    end
    cases = cases + 1
    if results.memory ~= results.file then bad = bad + 1 print("differs", format, k) end
  end
end
-- A PPM written by hand: its rows load as they are and a result saves as its
-- bytes, in both storages (a check that does not go through this host's codecs).
local raw = {}
for i = 1, 96 * 61 * 3 do raw[i] = string.char((i * 31 + math.floor(i / 7)) % 256) end
raw = table.concat(raw)
local f = assert(io.open(dir .. "/hand.ppm", "wb")) f:write("P6\n96 61\n255\n" .. raw) f:close()
for _, storage in ipairs{"memory", "file"} do
  local b = Bitmap.load(dir .. "/hand.ppm", {storage = storage})
  local r = Filter(b, 5)
  r:save(dir .. "/hand-out.ppm")
  print("hand", storage, b:bytes() == raw, read(dir .. "/hand-out.ppm") == "P6\n96 61\n255\n" .. r:bytes())
end
print(cases, bad)
)",
                           {std::string("HOST_SPILL_DIR=") + spillDir});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("20\t0\n"), std::string::npos) << o.out << o.err;
  EXPECT_NE(o.out.find("hand\tmemory\ttrue\ttrue\nhand\tfile\ttrue\ttrue\n"), std::string::npos)
      << o.out;
  EXPECT_TRUE(Names(spillDir).empty());
}

// Failed loads into a file-backed image (a file cut in the middle of its rows,
// a cancelled load) and a cancelled filter of one: the same errors as in
// memory, and nothing left in the spill folder. A FIFO with no writer is
// refused at once instead of hanging.
TEST(Spill, FailedAndCancelledRunsLeaveNoFile) {
  TempDir dir;
  const std::string spillDir = dir.file("spill");
  ASSERT_EQ(mkdir(spillDir.c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo.png").c_str(), 0600), 0);
  const auto o =
      RunScript(dir, R"lua(
local dir, cancel = arg[1], arg[2]
local function read(path) local f = assert(io.open(path, "rb")) local s = f:read("*a") f:close() return s end
local b = Bitmap.new(400, 900, Bitmap.RGB24)
for y = 0, 899, 3 do for x = 0, 399, 5 do b:set(x, y, x % 256, y % 256, 7) end end
for _, format in ipairs{"png", "jpeg", "bmp", "ppm"} do
  local whole = dir .. "/whole." .. format
  b:save(whole)
  local bytes = read(whole)
  local f = assert(io.open(dir .. "/cut." .. format, "wb")) f:write(bytes:sub(1, math.floor(#bytes / 2))) f:close()
  local e = {}
  for _, storage in ipairs{"memory", "file"} do
    local ok, err = Bitmap.load(dir .. "/cut." .. format, {storage = storage})
    e[storage] = ok and "loaded" or err
  end
  print(format, e.memory == e.file, e.file:match("cannot load") ~= nil)
  local ok, err = Bitmap.load(whole, {storage = "file", progress = function(p) return p >= 40 end})
  print(format, ok, err)
end
print(Bitmap.load(dir .. "/fifo.png"))
-- a filter run cancelled through the process's request after its first band
local source = Bitmap.load(dir .. "/whole.ppm", {storage = "file"})
local pid = read("/proc/self/stat"):match("^(%d+)")
local asked, last = false, nil
function CallBack(status)
  last = status
  if not asked and status:match("^Filter:%%[1-9]") then
    asked = true
    os.execute(cancel .. " " .. pid .. " >/dev/null")
  end
  return function() end
end
print("filter", Filter(source, 5), last)
-- a load stopped by the process's request (its set exists since the run above)
os.execute(cancel .. " " .. pid .. " >/dev/null")
print("request", Bitmap.load(dir .. "/whole.png", {storage = "file"}))
)lua",
                {std::string("HOST_SPILL_DIR=") + spillDir, "HOST_SPILL_THRESHOLD=1000"});
  EXPECT_EQ(o.status, 0) << o.err;
  for (const char* format : {"png", "jpeg", "bmp", "ppm"}) {
    EXPECT_NE(o.out.find(std::string(format) + "\ttrue\ttrue\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(std::string(format) + "\tnil\tcancelled\n"), std::string::npos) << o.out;
  }
  EXPECT_NE(o.out.find("nil\tcannot load '" + dir.file("fifo.png") + "': not a regular file"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("filter\tnil\tFilter:FALSE\n"), std::string::npos) << o.out << o.err;
  EXPECT_NE(o.out.find("request\tnil\tcancelled\n"), std::string::npos) << o.out << o.err;
  EXPECT_TRUE(Names(spillDir).empty());
}

// File-backed loads and bitmaps are counted for the collector like Bitmap.new of
// their size: a loop that loads and drops them holds a few at a time, so it stays
// within 40 descriptors and a small spill folder (its own limit checked too). A
// file-backed bitmap that cannot be made says why instead of "not enough memory".
TEST(Spill, DroppedFileBackedBitmapsAreCollectedAtThePaceTheyAreMade) {
  TempDir dir;
  const std::string spillDir = dir.file("spill");
  ASSERT_EQ(mkdir(spillDir.c_str(), 0700), 0);
  {
    // 256 x 256 RGB: 192 KiB a bitmap, 96 MiB for all 500.
    BitmapBuffer b(256, 256, 768, FORMAT_RGB24, 72, STORAGE_MEMORY);
    char error[hostimage::kErrorSize];
    ASSERT_TRUE(hostimage::SaveImage(b, dir.file("in.ppm").c_str(), hostimage::FILE_PPM, error));
  }
  hosttest::WriteFile(dir.file("loop.lua"), R"(
local dir = arg[1]
for i = 1, 500 do
  local b = Bitmap.load(dir .. "/in.ppm", {storage = "file"})
end
print("loaded", 500)
local src = Bitmap.new(16, 16, Bitmap.RGB24)
Bitmap.spill("always", dir .. "/gone")
os.remove(dir .. "/gone")
print(Bitmap.new(16, 16, Bitmap.RGB24))
print(Bitmap.frombytes(1, 1, Bitmap.GRAY8, "xxxx"))
print(require("filter_plugin").filter(src, 0))
)");
  ASSERT_EQ(mkdir(dir.file("gone").c_str(), 0700), 0);
  const std::string command = "ulimit -n 40 && HOST_SPILL=always HOST_SPILL_DIR=" + spillDir +
                              " exec " + HOST_ENGINE + " -q " + dir.file("loop.lua") + " " +
                              dir.path();
  const auto o = hosttest::RunProgram({"/bin/sh", "-c", command});
  EXPECT_EQ(0, o.status) << o.err;
  const std::string missing = "cannot create a file in the spill folder " + dir.file("gone") +
                              ": No such file or directory";
  EXPECT_EQ("loaded\t500\nnil\tcannot make the bitmap: " + missing +
                "\nnil\tcannot make the bitmap: " + missing +
                "\nnil\tthe filter failed: " + missing + "\n",
            o.out)
      << o.err;
  EXPECT_TRUE(Names(spillDir).empty());
}

// Peak resident memory (ru_maxrss, kB) of the host program running script.
long PeakKb(const TempDir& dir, const std::string& script, const std::string& spillDir,
            const char* mode) {
  hosttest::WriteFile(dir.file("peak.lua"), script);
  testchild::Child child;
  child.Exec({HOST_ENGINE, "--plugin", HOST_PLUGIN, dir.file("peak.lua"), dir.path()},
             testchild::NO_PIPES, [&] {
               setenv("HOST_SPILL_DIR", spillDir.c_str(), 1);
               setenv("HOST_SPILL", mode, 1);
               return dup2(open("/dev/null", O_WRONLY), 1) >= 0;
             });
  rusage usage{};
  return child.Wait(&usage) == 0 ? usage.ru_maxrss : -1;
}

// A filter of a file-backed image several times larger than the memory it
// may take: load, filter and save go a band at a time. The same run in memory
// goes over the budget, which shows the measure can fail.
TEST(Spill, FilterOfAnImageLargerThanItsMemoryBudget) {
  TempDir dir;
  const std::string spillDir = dir.file("spill");
  ASSERT_EQ(mkdir(spillDir.c_str(), 0700), 0);
  // 1600 x 4800 RGB: 23 MB a copy, source and result 46 MB; bands of 96 rows.
  {
    std::string ppm = "P6\n1600 4800\n255\n";
    ppm.resize(ppm.size() + size_t(1600) * 4800 * 3);
    for (size_t i = 20; i < ppm.size(); ++i) ppm[i] = char((i * 2654435761u) >> 24);
    hosttest::WriteFile(dir.file("big.ppm"), ppm);
  }
  const std::string run = R"(
local dir, storage = arg[1], "%s"
local b = Bitmap.load(dir .. "/big.ppm", {storage = storage})
Filter(b, 5):save(dir .. "/out-" .. storage .. ".ppm")
)";
  char script[512];
  const long baseline = PeakKb(dir, "return 0", spillDir, "auto");
  // Every buffer of the run, the filter's result too, in a file; then none.
  std::snprintf(script, sizeof script, run.c_str(), "file");
  const long file = PeakKb(dir, script, spillDir, "always");
  std::snprintf(script, sizeof script, run.c_str(), "memory");
  const long memory = PeakKb(dir, script, spillDir, "never");
  ASSERT_GT(baseline, 0);
  ASSERT_GT(file, 0);
  ASSERT_GT(memory, 0);
  // The budget: a sixth of the two images.
  const long budgetKb = 2 * 1600 * 4800 * 3 / 1024 / 6;
  EXPECT_LT(file - baseline, budgetKb) << "file-backed run";
  EXPECT_GT(memory - baseline, budgetKb) << "in-memory run";
  EXPECT_EQ(hosttest::ReadFile(dir.file("out-file.ppm")),
            hosttest::ReadFile(dir.file("out-memory.ppm")));
  EXPECT_TRUE(Names(spillDir).empty());
}

// A PPM in file storage read where it lies and a result made as its output
// file, in the host program: byte for byte the in-memory results; the input
// cut during a Filter run fails the run with the reason on standard error and
// leaves the process running; bitmap:output's refusals have their reasons.
TEST(Spill, MappedSourcesAndResultsMadeAsTheirOutput) {
  TempDir dir;
  const std::string spillDir = dir.file("spill");
  ASSERT_EQ(mkdir(spillDir.c_str(), 0700), 0);
  const auto o = RunScript(dir, R"lua(
local dir = arg[1]
local function read(path) local f = assert(io.open(path, "rb")) local s = f:read("*a") f:close() return s end
local b = Bitmap.new(301, 900, Bitmap.RGB24)  -- bands of 18 rows
for y = 0, 899, 3 do for x = 0, 300, 5 do b:set(x, y, x % 256, y % 256, (x * y) % 256) end end
b:save(dir .. "/in.ppm")
b = nil
Bitmap.spill("never")
Filter(Bitmap.load(dir .. "/in.ppm"), 5):save(dir .. "/memory.ppm")
Bitmap.spill("always")
local source = Bitmap.load(dir .. "/in.ppm")
print("stride", source:stride())
print("output", source:output(dir .. "/made.ppm"))
local result = Filter(source, 5)
result:save(dir .. "/made.ppm")
print("made", read(dir .. "/made.ppm") == read(dir .. "/memory.ppm"))
result:set(0, 0, 1, 2, 3)
print("after", read(dir .. "/made.ppm") == read(dir .. "/memory.ppm"))
print("png", source:output(dir .. "/x.png"))
print("pgm", source:output(dir .. "/x.pgm"))
-- the input cut after the first band
local last, cut = nil, false
function CallBack(status)
  last = status
  if not cut and status:match("^Filter:%%[1-9]") then
    cut = true
    local f = io.open(dir .. "/in.ppm", "wb") f:close()
  end
  return function() end
end
print("cut", Filter(source, 5), last)
)lua",
                           {std::string("HOST_SPILL_DIR=") + spillDir});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("stride\t903\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("output\ttrue\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("made\ttrue\nafter\ttrue\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("png\ttrue\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("pgm\tnil\tonly a PPM or PGM"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("cut\tnil\tFilter:FAIL\n"), std::string::npos) << o.out << o.err;
  EXPECT_NE(o.err.find("Error: the image file was truncated while its bitmap was in use\n"),
            std::string::npos)
      << o.err;
  EXPECT_TRUE(Names(spillDir).empty());
  EXPECT_EQ(Names(dir.path()),
            (std::vector<std::string>{"in.ppm", "made.ppm", "memory.ppm", "script.lua", "spill"}));
}

// Results whose PNG or JPEG encode streams into their output as the filter
// writes them, in the host program: through the band loop (Filter) and the
// slab schedule on several threads (fp.filter), in memory and in a file,
// gray and RGB, each saved file written by the encoder before the save is
// called, not encoded again by the save, and byte for byte a save of the same
// result to another path, the save's progress ending at 100; a result set after its
// encode saved as it is; a save cancelled from its progress function, a run
// cancelled by a request and a run ended by os.exit leave nothing.
TEST(Spill, StreamedOutputsAreOrdinarySaves) {
  TempDir dir;
  const std::string spillDir = dir.file("spill");
  ASSERT_EQ(mkdir(spillDir.c_str(), 0700), 0);
  const auto o = RunScript(dir, R"lua(
local dir = arg[1]
local fp = require "filter_plugin"
local function read(path) local f = assert(io.open(path, "rb")) local s = f:read("*a") f:close() return s end
local images = {rgb = Bitmap.new(301, 700, Bitmap.RGB24), gray = Bitmap.new(301, 700, Bitmap.GRAY8)}
for y = 0, 699, 2 do for x = 0, 300, 3 do
  images.rgb:set(x, y, x % 256, y % 256, (x * y) % 256)
  images.gray:set(x, y, (x * 7 + y) % 256)
end end
local runs = {
  bands = function(b) return Filter(b, 5) end,
  slabs = function(b) return fp.filter(b, 5, {threads = 4}) end,
}
for _, spill in ipairs{"never", "always"} do
  Bitmap.spill(spill)
  for _, kind in ipairs{"rgb", "gray"} do
    for _, run in ipairs{"bands", "slabs"} do
      for _, ext in ipairs{"png", "jpg"} do
        local out, other = dir .. "/out." .. ext, dir .. "/other." .. ext
        local armed = images[kind]:output(out)
        local result = runs[run](images[kind])
        -- The encoder writes its file at its end: wait for it, before the save.
        local wrote = false
        for _ = 1, 1000 do
          local found = io.popen("find " .. dir .. " -maxdepth 1 -name '.out." .. ext .. ".*' -size +0")
          wrote = found:read("*a") ~= ""
          found:close()
          if wrote then break end
          os.execute("sleep 0.01")
        end
        local told = {}
        assert(result:save(out, {progress = function(p) told[#told + 1] = p end}))
        assert(result:save(other))
        -- An encode again at the save would tell 0 to 100 after the encoder's.
        print(spill, kind, run, ext, armed, wrote, read(out) == read(other), #told <= 101, told[#told])
        os.remove(out)
        os.remove(other)
      end
    end
  end
end
Bitmap.spill("auto")
local b = images.rgb
-- set after the encode: saved as it is
b:output(dir .. "/set.png")
local result = Filter(b, 5)
os.execute("sleep 0.2")
result:set(0, 0, 1, 2, 3)
result:save(dir .. "/set.png")
result:save(dir .. "/set-other.png")
print("set", read(dir .. "/set.png") == read(dir .. "/set-other.png"))
os.remove(dir .. "/set.png")
os.remove(dir .. "/set-other.png")
-- a save cancelled, then made
b:output(dir .. "/cancel.png")
result = Filter(b, 5)
print("cancel", result:save(dir .. "/cancel.png", {progress = function() return true end}))
print("again", result:save(dir .. "/cancel.png"))
os.remove(dir .. "/cancel.png")
-- a run cancelled through the process's request after its first band
b:output(dir .. "/run.png")
local pid, asked, last = read("/proc/self/stat"):match("^(%d+)"), false, nil
function CallBack(status)
  last = status
  if not asked and status:match("^Filter:%%[1-9]") then
    asked = true
    os.execute(arg[2] .. " " .. pid .. " >/dev/null")
  end
  return function() end
end
print("run", Filter(b, 5), last)
CallBack = nil
-- a run ended by os.exit in the middle
b:output(dir .. "/exit.jpg")
function CallBack(status)
  if status:match("^Filter:%%[1-9]") then os.exit(7) end
  return function() end
end
Filter(b, 5)
)lua",
                           {std::string("HOST_SPILL_DIR=") + spillDir});
  EXPECT_EQ(o.status, 7) << o.err;
  for (const char* spill : {"never", "always"})
    for (const char* kind : {"rgb", "gray"})
      for (const char* run : {"bands", "slabs"})
        for (const char* ext : {"png", "jpg"}) {
          const std::string line = std::string(spill) + "\t" + kind + "\t" + run + "\t" + ext +
                                   "\ttrue\ttrue\ttrue\ttrue\t100\n";
          EXPECT_NE(o.out.find(line), std::string::npos) << line << o.out;
        }
  EXPECT_NE(o.out.find("set\ttrue\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("cancel\tnil\tcancelled\nagain\ttrue\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("run\tnil\tFilter:FALSE\n"), std::string::npos) << o.out;
  EXPECT_TRUE(Names(spillDir).empty());
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"script.lua", "spill"}));
}

}  // namespace
