// SPDX-License-Identifier: MIT
// Results made as their output file (PrepareOutput): under every rule of a
// save (a new file, a link, another owner's file, a sticky folder, a full
// disk, a second hard link) the files end exactly as an ordinary save of the
// same bitmap leaves them, the bitmap then reads the saved file and no longer
// writes to it, and an output that no bitmap took or that a failed run let go
// leaves nothing behind. Each save runs in a forked child as its account.
// A PNG or JPEG output is encoded by a thread of its own as the rows are
// unlocked: its file is the ordinary save's, rows written again after the
// encoder read them are saved as they are, a stream let go in any way
// leaves nothing, and a forked child saves its copy without one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "AtomicFile.h"
#include "BitmapBuffer.h"
#include "HostTest.h"
#include "ImageFile.h"
#include "SaveRecorder.h"

namespace {

using hosttest::Names;
using hosttest::ReadFile;
using hosttest::Recorder;
using hosttest::Recording;
using hosttest::TempDir;
using hosttest::WriteFile;

constexpr uid_t kNobody = 65534;
constexpr unsigned kWidth = 200, kHeight = 100, kStride = 3 * kWidth;  // 60 KB of rows

// The rows every save writes: different in every row and column.
unsigned char PixelByte(size_t i) { return static_cast<unsigned char>(i * 7 + i / kStride * 13); }

// In a child as uid: a file-backed bitmap of the rows saved to path, made as
// that file first when prepared. Returns what happened as text: the save's
// outcome and reason, whether the output was made as the file, and whether
// the bitmap afterwards reads the saved file and keeps its writes to itself.
std::string SaveAs(uid_t uid, const std::string& spill, const std::string& path, bool prepared) {
  testchild::Child child;
  const bool started = child.Fork(
      [&] {
        if (uid != geteuid() && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
                                 setresuid(uid, uid, uid) != 0))
          _exit(3);
        char error[HOST_SPILL_TEXT_SIZE] = "";
        if (!BitmapBuffer::SetSpillDir(spill.c_str(), error)) _exit(5);
        BitmapBuffer::SetSpill(SPILL_ALWAYS);
        std::string out;
        BitmapBuffer like(kWidth, kHeight, kStride, FORMAT_RGB24, 72, STORAGE_MEMORY);
        if (prepared) {
          const bool made =
              hostimage::PrepareOutput(path.c_str(), hostimage::FILE_PPM, like, error);
          out += std::string("prepared=") + (made ? "yes" : error) + "\n";
        }
        BitmapBuffer* b =
            new BitmapBuffer(kWidth, kHeight, kStride, FORMAT_RGB24, 72, STORAGE_AUTO);
        const bool took = b->OfferContext() != nullptr;
        unsigned char* rows = b->Lock(0, kHeight);
        if (rows == nullptr) _exit(6);
        for (size_t i = 0; i < size_t(kStride) * kHeight; ++i) rows[i] = PixelByte(i);
        b->Unlock(rows);
        const bool saved = hostimage::SaveImage(*b, path.c_str(), hostimage::FILE_PPM, error);
        out += std::string("saved=") + (saved ? "yes" : error) + "\n";
        if (saved && took) {
          // The bitmap reads the saved file; a write stays the bitmap's.
          const bool reads = b->Mapped();
          rows = b->Lock(0, 1);
          if (rows != nullptr) rows[0] = static_cast<unsigned char>(~PixelByte(0));
          b->Unlock(rows);
          out += std::string("after=") + (reads ? "reads" : "copied") + "\n";
        }
        delete b;
        return write(1, out.data(), out.size()) == ssize_t(out.size()) ? 0 : 4;
      },
      testchild::PIPE_OUTPUT);
  if (!started) return "fork failed";
  std::string out = child.ReadAll();
  if (child.Wait() != 0) out += "child failed\n";
  return out;
}

// The state a save leaves: each name of the folders with its kind, owner,
// mode, link count, whether it is the inode it was before, and its bytes.
std::string State(const TempDir& dir, const std::vector<std::string>& folders,
                  const std::vector<ino_t>& before) {
  std::string s;
  for (const std::string& folder : folders) {
    for (const std::string& name : Names(dir.file(folder))) {
      const std::string path = dir.file(folder + "/" + name);
      struct stat st {};
      lstat(path.c_str(), &st);
      bool same = false;
      for (const ino_t ino : before) same = same || ino == st.st_ino;
      s += folder + "/" + name + (S_ISLNK(st.st_mode) ? " link" : " file") + " uid " +
           std::to_string(st.st_uid) + " mode " + std::to_string(st.st_mode & 07777) + " links " +
           std::to_string(st.st_nlink) + (same ? " old" : " new") + " " +
           std::to_string(std::hash<std::string>()(S_ISLNK(st.st_mode) ? "" : ReadFile(path))) +
           "\n";
    }
  }
  return s;
}

TEST(Output, EverySaveRuleEndsAsAnOrdinarySave) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users and to mount a small tmpfs";
  enum Setup { kNew, kLink, kOtherOwner, kSticky, kFullDisk, kHardLink };
  const struct {
    const char* name;
    Setup setup;
    uid_t saver;
    const char* prepared;  // PrepareOutput's outcome
    bool saved;
  } cases[] = {
      {"a new file", kNew, 0, "yes", true},
      {"a link to another folder's file", kLink, 0, "yes", true},
      {"another owner's file", kOtherOwner, kNobody, "yes", true},
      {"a sticky folder", kSticky, kNobody, "yes", true},
      {"a full disk", kFullDisk, 0, "not enough space for the output", false},
      {"a second hard link", kHardLink, 0, "yes", true},
  };
  std::string expected(size_t(kStride) * kHeight, '\0');
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = char(PixelByte(i));
  expected = "P6\n200 100\n255\n" + expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string states[2];
    for (const bool prepared : {false, true}) {
      TempDir dir;
      chmod(dir.path().c_str(), 0755);
      const std::string out = dir.file("out"), spill = dir.file("spill");
      ASSERT_EQ(mkdir(spill.c_str(), 0777), 0);
      chmod(spill.c_str(), 0777);
      ASSERT_EQ(mkdir(out.c_str(), c.setup == kSticky ? 01777 : 0777), 0);
      chmod(out.c_str(), c.setup == kSticky ? 01777 : 0777);
      std::vector<std::string> folders = {"out"};
      std::string path = out + "/result.ppm";
      bool mounted = false;
      if (c.setup == kFullDisk) {
        mounted = mount("tmpfs", out.c_str(), "tmpfs", 0, "size=32k,mode=0777") == 0;
        if (!mounted) GTEST_SKIP() << "no tmpfs mount here";
      }
      if (c.setup == kLink) {
        ASSERT_EQ(mkdir(dir.file("real").c_str(), 0777), 0);
        WriteFile(dir.file("real/target.ppm"), "old");
        ASSERT_EQ(symlink("../real/target.ppm", path.c_str()), 0);
        folders.push_back("real");
      }
      if (c.setup == kOtherOwner || c.setup == kSticky || c.setup == kHardLink) {
        WriteFile(path, "old");
        chmod(path.c_str(), c.setup == kHardLink ? 0640 : 0666);
      }
      if (c.setup == kHardLink) {
        ASSERT_EQ(link(path.c_str(), (out + "/other.ppm").c_str()), 0);
      }
      std::vector<ino_t> before;
      for (const std::string& folder : folders)
        for (const std::string& name : Names(dir.file(folder))) {
          struct stat st {};
          lstat(dir.file(folder + "/" + name).c_str(), &st);
          before.push_back(st.st_ino);
        }
      const std::string text = SaveAs(c.saver, spill, path, prepared);
      if (prepared) {
        EXPECT_NE(text.find(std::string("prepared=") + c.prepared + "\n"), std::string::npos)
            << text;
        if (std::strcmp(c.prepared, "yes") == 0) {
          EXPECT_NE(text.find("after=reads\n"), std::string::npos) << text;
        }
      }
      EXPECT_EQ(text.find("saved=yes\n") != std::string::npos, c.saved) << text;
      EXPECT_EQ(text.find("child failed"), std::string::npos) << text;
      if (c.saved) {
        EXPECT_EQ(ReadFile(path), expected);  // the bitmap's later write not in it
      }
      states[prepared] = State(dir, folders, before);
      if (mounted) umount(out.c_str());
      EXPECT_TRUE(Names(spill).empty());
    }
    EXPECT_EQ(states[1], states[0]);
  }
}

// An output that no bitmap took is removed when withdrawn; one that a bitmap
// took but never saved there (freed, or saved elsewhere) is removed with it.
TEST(Output, OutputsNotSavedLeaveNothing) {
  TempDir dir;
  const std::string path = dir.file("result.ppm");
  BitmapBuffer::SetSpill(SPILL_ALWAYS);
  char spillError[HOST_SPILL_TEXT_SIZE];
  ASSERT_TRUE(BitmapBuffer::SetSpillDir(dir.path().c_str(), spillError));
  BitmapBuffer like(kWidth, kHeight, kStride, FORMAT_RGB24, 72, STORAGE_MEMORY);
  char error[hostimage::kErrorSize];
  ASSERT_TRUE(hostimage::PrepareOutput(path.c_str(), hostimage::FILE_PPM, like, error)) << error;
  EXPECT_EQ(Names(dir.path()).size(), 1u);  // the save's temporary file
  BitmapBuffer::OfferFile(nullptr);
  EXPECT_TRUE(Names(dir.path()).empty());
  // Another geometry does not take it; this one does, and frees it.
  ASSERT_TRUE(hostimage::PrepareOutput(path.c_str(), hostimage::FILE_PPM, like, error)) << error;
  {
    BitmapBuffer other(kWidth, kHeight + 1, kStride, FORMAT_RGB24, 72, STORAGE_AUTO);
    EXPECT_EQ(other.OfferContext(), nullptr);
    BitmapBuffer b(kWidth, kHeight, kStride, FORMAT_RGB24, 72, STORAGE_AUTO);
    EXPECT_NE(b.OfferContext(), nullptr);
    ASSERT_TRUE(
        hostimage::SaveImage(b, dir.file("elsewhere.ppm").c_str(), hostimage::FILE_PPM, error))
        << error;
    EXPECT_NE(b.OfferContext(), nullptr);  // still writing the prepared file
  }
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"elsewhere.ppm"});
  // Formats and rows that cannot be laid out as the file.
  BitmapBuffer padded(kWidth - 1, kHeight, kStride, FORMAT_RGB24, 72, STORAGE_MEMORY);
  EXPECT_FALSE(hostimage::PrepareOutput(path.c_str(), hostimage::FILE_PPM, padded, error));
  EXPECT_STREQ(error, "the bitmap's rows are padded: the output is encoded at the save");
  EXPECT_FALSE(hostimage::PrepareOutput(path.c_str(), hostimage::FILE_BMP, like, error));
  EXPECT_FALSE(hostimage::PrepareOutput(path.c_str(), hostimage::FILE_PGM, like, error));
  // A link to an open pipe is written straight through: no rows there.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string pipePath = "/proc/self/fd/" + std::to_string(fds[1]);
  EXPECT_FALSE(hostimage::PrepareOutput(pipePath.c_str(), hostimage::FILE_PPM, like, error));
  EXPECT_STREQ(error, "the output is no regular file: it is encoded at the save");
  close(fds[1]);
  char byte;
  EXPECT_EQ(read(fds[0], &byte, 1), 0) << "nothing went into the pipe";
  close(fds[0]);
  BitmapBuffer::SetSpill(SPILL_NEVER);
  EXPECT_FALSE(hostimage::PrepareOutput(path.c_str(), hostimage::FILE_PPM, like, error));
  EXPECT_STREQ(error, "a result of this size stays in memory");
  BitmapBuffer::SetSpill(SPILL_AUTO);
  ASSERT_TRUE(BitmapBuffer::SetSpillDir("/tmp", spillError));
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"elsewhere.ppm"});
}

// ---- streamed encodes ----

struct Stream {
  const char* name;
  hostimage::FileType type;
  ImageFormat format;
  BitmapStorage storage;
};

const Stream kStreams[] = {
    {"PNG, RGB, memory", hostimage::FILE_PNG, FORMAT_RGB24, STORAGE_MEMORY},
    {"PNG, gray, file", hostimage::FILE_PNG, FORMAT_GRAY8, STORAGE_FILE},
    {"JPEG, RGB, file", hostimage::FILE_JPEG, FORMAT_RGB24, STORAGE_FILE},
    {"JPEG, gray, memory", hostimage::FILE_JPEG, FORMAT_GRAY8, STORAGE_MEMORY},
};

constexpr unsigned kStreamWidth = 97, kStreamHeight = 160;  // bands of many rows

unsigned StreamStride(ImageFormat format) {
  return unsigned(BitmapRowBytes(kStreamWidth, format == FORMAT_RGB24 ? 24 : 8, 4));
}

// Writes rows [first, first + count) of b through one lock: a pattern that
// differs in every row and column, and `salt`.
void WriteRows(BitmapBuffer* b, unsigned first, unsigned count, unsigned salt = 0) {
  unsigned char* rows = b->Lock(first, count);
  ASSERT_NE(rows, nullptr);
  const unsigned bytes = b->Width() * (b->Format() == FORMAT_RGB24 ? 3 : 1);
  for (unsigned y = 0; y < count; ++y)
    for (unsigned x = 0; x < bytes; ++x)
      rows[size_t(y) * b->Stride() + x] =
          static_cast<unsigned char>((first + y) * 5 + x * 3 + salt);
  b->Unlock(rows);
}

// A result as a filter makes it: taken by the armed stream, if any.
BitmapBuffer* NewResult(const Stream& s) {
  return new BitmapBuffer(kStreamWidth, kStreamHeight, StreamStride(s.format), s.format, 72,
                          s.storage, BITMAP_UNCLEARED);
}

// Saves made by a thread other than the test's: the streamed encoder's.
struct OffThreadWrites {
  std::atomic<int> count{0};
  explicit OffThreadWrites(Recording*) {
    const std::thread::id self = std::this_thread::get_id();
    Recorder::before = [this, self](const std::string& call, const char*) {
      if (call == "write" && std::this_thread::get_id() != self) ++count;
    };
  }
  // Waits until the encoder wrote its file (it flushes once, at its end).
  bool Wait() {
    for (int i = 0; i < 3000 && count.load() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return count.load() != 0;
  }
};

// Each stream, with its rows unlocked in order by one thread, and out of
// order by four at once (as the filter's slabs unlock them): the saved file
// is byte for byte an ordinary save of the same bitmap, and its bytes were
// written by the encoder before the save was called.
TEST(Output, StreamedEncodesAreTheOrdinarySave) {
  for (const Stream& s : kStreams) {
    for (const unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(std::string(s.name) + ", threads " + std::to_string(threads));
      TempDir dir;
      const std::string path = dir.file("out"), other = dir.file("other");
      Recording recording("", 0);
      OffThreadWrites encoder(&recording);
      BitmapBuffer like(kStreamWidth, kStreamHeight, StreamStride(s.format), s.format, 72,
                        STORAGE_MEMORY);
      char error[hostimage::kErrorSize];
      ASSERT_TRUE(hostimage::PrepareOutput(path.c_str(), s.type, like, error)) << error;
      BitmapBuffer* b = NewResult(s);
      ASSERT_NE(b->StreamContext(), nullptr);
      // Chunks of 7 rows, claimed in a shuffled order.
      std::vector<unsigned> chunks;
      for (unsigned y = 0; y < kStreamHeight; y += 7) chunks.push_back(y);
      std::shuffle(chunks.begin(), chunks.end(), std::mt19937(threads));
      std::atomic<size_t> next{0};
      std::vector<std::thread> pool;
      for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&] {
          for (size_t i = next++; i < chunks.size(); i = next++)
            WriteRows(b, chunks[i], std::min(7u, kStreamHeight - chunks[i]));
        });
      for (std::thread& t : pool) t.join();
      EXPECT_TRUE(encoder.Wait()) << "the encoder never wrote";
      std::vector<int> told;
      hostimage::SaveOptions options;
      options.progress = [](void* context, int percent) {
        static_cast<std::vector<int>*>(context)->push_back(percent);
        return true;
      };
      options.context = &told;
      ASSERT_TRUE(hostimage::SaveImage(*b, path.c_str(), s.type, error, options)) << error;
      EXPECT_EQ(b->StreamContext(), nullptr);
      ASSERT_FALSE(told.empty());
      EXPECT_EQ(told.back(), 100);
      const int streamed = encoder.count.load();
      ASSERT_TRUE(hostimage::SaveImage(*b, other.c_str(), s.type, error)) << error;
      EXPECT_EQ(encoder.count.load(), streamed) << "the ordinary save wrote on its own thread";
      EXPECT_EQ(ReadFile(path), ReadFile(other));
      EXPECT_GT(ReadFile(path).size(), 100u);
      delete b;
      EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"other", "out"}));
    }
  }
}

// Rows written again after the encoder read them (a pixel set through
// Pixels, as the script's `set`; a second write lock, as a second filter
// into the result), before the save and after the encoder ended: the save is
// the ordinary save of the rows as they are then. So is a row written again
// before the encoder got to it, and a write at any time while it reads.
TEST(Output, RowsWrittenAgainAreNotSavedStale) {
  enum Write { kPixels, kLock, kLockEarly, kRacing };
  const struct {
    const char* name;
    Write write;
  } cases[] = {
      {"a pixel set after the encode", kPixels},
      {"rows locked again after the encode", kLock},
      {"rows locked again before the encoder read them", kLockEarly},
      {"rows locked again while the encoder reads", kRacing},
  };
  for (const Stream& s : kStreams) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(s.name) + ", " + c.name);
      TempDir dir;
      const std::string path = dir.file("out"), other = dir.file("other");
      Recording recording("", 0);
      OffThreadWrites encoder(&recording);
      BitmapBuffer like(kStreamWidth, kStreamHeight, StreamStride(s.format), s.format, 72,
                        STORAGE_MEMORY);
      char error[hostimage::kErrorSize];
      ASSERT_TRUE(hostimage::PrepareOutput(path.c_str(), s.type, like, error)) << error;
      BitmapBuffer* b = NewResult(s);
      if (c.write == kLockEarly) {
        // The last rows twice before the first are written: the encoder waits for row 0.
        WriteRows(b, kStreamHeight - 10, 10);
        WriteRows(b, kStreamHeight - 10, 10, 99);
      }
      WriteRows(b, 0, kStreamHeight - 10);
      if (c.write != kLockEarly) WriteRows(b, kStreamHeight - 10, 10);
      if (c.write == kRacing) WriteRows(b, 0, 3, 77);
      if (c.write == kPixels || c.write == kLock) {
        ASSERT_TRUE(encoder.Wait()) << "the encoder never wrote";
        if (c.write == kPixels) b->Pixels(true)[5] ^= 0xFF;
        if (c.write == kLock) WriteRows(b, 2, 3, 41);
      }
      ASSERT_TRUE(hostimage::SaveImage(*b, path.c_str(), s.type, error)) << error;
      ASSERT_TRUE(hostimage::SaveImage(*b, other.c_str(), s.type, error)) << error;
      EXPECT_EQ(ReadFile(path), ReadFile(other));
      delete b;
      EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"other", "out"}));
    }
  }
}

// A stream let go in every way leaves nothing in the folder and no thread
// behind (a leak of either, or a thread that outlives its bitmap, shows under
// the sanitizers): its offer withdrawn or replaced, a result freed with rows
// never written (a failed or cancelled run), a result saved elsewhere and then
// freed, and a save cancelled from its progress function (the bitmap then
// saves as always).
TEST(Output, StreamsLetGoLeaveNothing) {
  enum End {
    kWithdrawn,
    kReplaced,
    kFreedUnwritten,
    kFreedHalfWritten,
    kSavedElsewhere,
    kCancelled
  };
  const struct {
    const char* name;
    End end;
    std::vector<std::string> left;
  } cases[] = {
      {"offer withdrawn", kWithdrawn, {}},
      {"offer replaced by a PPM output", kReplaced, {}},
      {"result freed, no row written", kFreedUnwritten, {}},
      {"result freed, half its rows written", kFreedHalfWritten, {}},
      {"result saved elsewhere, then freed", kSavedElsewhere, {"other"}},
      {"save cancelled", kCancelled, {"out"}},
  };
  for (const Stream& s : kStreams) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(s.name) + ", " + c.name);
      TempDir dir;
      const std::string path = dir.file("out");
      BitmapBuffer like(kStreamWidth, kStreamHeight, StreamStride(s.format), s.format, 72,
                        STORAGE_MEMORY);
      char error[hostimage::kErrorSize];
      ASSERT_TRUE(hostimage::PrepareOutput(path.c_str(), s.type, like, error)) << error;
      EXPECT_EQ(Names(dir.path()).size(), 1u);  // the save's temporary file
      if (c.end == kWithdrawn) BitmapBuffer::OfferStream(nullptr);
      if (c.end == kReplaced)
        hostimage::PrepareOutput(path.c_str(), hostimage::FILE_PPM, like, error);
      BitmapBuffer* b = NewResult(s);
      EXPECT_EQ(b->StreamContext() != nullptr, c.end != kWithdrawn && c.end != kReplaced);
      if (c.end == kFreedHalfWritten) WriteRows(b, 0, kStreamHeight / 2);
      if (c.end >= kSavedElsewhere) WriteRows(b, 0, kStreamHeight);
      if (c.end == kSavedElsewhere) {
        EXPECT_TRUE(hostimage::SaveImage(*b, dir.file("other").c_str(), s.type, error)) << error;
      }
      if (c.end == kCancelled) {
        hostimage::SaveOptions options;
        options.progress = [](void*, int) { return false; };
        EXPECT_FALSE(hostimage::SaveImage(*b, path.c_str(), s.type, error, options));
        EXPECT_STREQ(error, "cancelled");
        EXPECT_EQ(b->StreamContext(), nullptr);
        EXPECT_TRUE(Names(dir.path()).empty());
        EXPECT_TRUE(hostimage::SaveImage(*b, path.c_str(), s.type, error)) << error;
      }
      delete b;
      BitmapBuffer::OfferFile(nullptr);
      EXPECT_EQ(Names(dir.path()), c.left);
    }
  }
}

// A full disk under the encoder: the save fails with the ordinary save's
// reason, the old file is untouched and the temporary file gone.
TEST(Output, FullDiskFailsTheStreamedSaveAsAnOrdinarySave) {
  for (const Stream& s : kStreams) {
    SCOPED_TRACE(s.name);
    std::string reasons[2];
    for (const bool streamed : {false, true}) {
      TempDir dir;
      const std::string path = dir.file("out");
      WriteFile(path, "old");
      Recording recording("", 0);
      Recorder::room = 50;
      BitmapBuffer like(kStreamWidth, kStreamHeight, StreamStride(s.format), s.format, 72,
                        STORAGE_MEMORY);
      char error[hostimage::kErrorSize] = "";
      if (streamed) {
        ASSERT_TRUE(hostimage::PrepareOutput(path.c_str(), s.type, like, error)) << error;
      }
      BitmapBuffer* b = NewResult(s);
      EXPECT_EQ(b->StreamContext() != nullptr, streamed);
      WriteRows(b, 0, kStreamHeight);
      EXPECT_FALSE(hostimage::SaveImage(*b, path.c_str(), s.type, error));
      reasons[streamed] = error;
      delete b;
      EXPECT_EQ(ReadFile(path), "old");
      EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"out"});
    }
    EXPECT_EQ(reasons[0], std::strerror(ENOSPC));
    EXPECT_EQ(reasons[1], reasons[0]);
  }
}

// A process forked while a stream reads: the child, which has no encoder,
// writes, saves and frees its copy of the result without waiting for one, and
// leaves the parent's stream as it was.
TEST(Output, AForkedChildSavesItsCopyAsAlways) {
  const Stream& s = kStreams[0];
  TempDir dir;
  const std::string path = dir.file("out"), other = dir.file("other");
  BitmapBuffer like(kStreamWidth, kStreamHeight, StreamStride(s.format), s.format, 72,
                    STORAGE_MEMORY);
  char error[hostimage::kErrorSize];
  ASSERT_TRUE(hostimage::PrepareOutput(path.c_str(), s.type, like, error)) << error;
  BitmapBuffer* b = NewResult(s);
  WriteRows(b, 0, kStreamHeight / 2);
  testchild::Child child;
  ASSERT_TRUE(child.Fork([&] {
    WriteRows(b, kStreamHeight / 2, kStreamHeight / 2, 9);
    char childError[hostimage::kErrorSize];
    const bool saved = hostimage::SaveImage(*b, dir.file("child").c_str(), s.type, childError) &&
                       hostimage::SaveImage(*b, path.c_str(), s.type, childError);
    delete b;
    return saved ? 0 : 1;
  }));
  EXPECT_EQ(child.WaitWithin(30), 0);
  EXPECT_EQ(ReadFile(path), ReadFile(dir.file("child")));
  WriteRows(b, kStreamHeight / 2, kStreamHeight / 2);
  ASSERT_TRUE(hostimage::SaveImage(*b, path.c_str(), s.type, error)) << error;
  ASSERT_TRUE(hostimage::SaveImage(*b, other.c_str(), s.type, error)) << error;
  EXPECT_EQ(ReadFile(path), ReadFile(other));
  EXPECT_NE(ReadFile(path), ReadFile(dir.file("child")));
  delete b;
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"child", "other", "out"}));
}

// A child forked while a result is made as its output file (a PPM) leaves
// the parent's file alone: its save of that path encodes as always, its free
// removes nothing, and the parent's save then commits the rows it wrote. A
// save begun by the parent can be neither written nor committed by the child.
TEST(Output, AForkedChildLeavesItsParentsOutputFile) {
  TempDir dir, spill;
  const std::string path = dir.file("out.ppm");
  BitmapBuffer::SetSpill(SPILL_ALWAYS);
  char error[hostimage::kErrorSize];
  ASSERT_TRUE(BitmapBuffer::SetSpillDir(spill.path().c_str(), error));
  BitmapBuffer like(kWidth, kHeight, kStride, FORMAT_RGB24, 72, STORAGE_MEMORY);
  ASSERT_TRUE(hostimage::PrepareOutput(path.c_str(), hostimage::FILE_PPM, like, error)) << error;
  BitmapBuffer* b = new BitmapBuffer(kWidth, kHeight, kStride, FORMAT_RGB24, 72, STORAGE_AUTO);
  ASSERT_NE(b->OfferContext(), nullptr);
  unsigned char* rows = b->Lock(0, kHeight);
  ASSERT_NE(rows, nullptr);
  for (size_t i = 0; i < size_t(kStride) * kHeight; ++i) rows[i] = PixelByte(i);
  b->Unlock(rows);
  hostimage::CAtomicFile parents;
  ASSERT_TRUE(parents.Open(dir.file("other").c_str(), error)) << error;
  testchild::Child child;
  ASSERT_TRUE(child.Fork([&] {
    char childError[hostimage::kErrorSize];
    const bool saved = hostimage::SaveImage(*b, path.c_str(), hostimage::FILE_PPM, childError);
    delete b;
    const bool refused = !parents.Write("x", 1, childError) && !parents.Commit(childError);
    return saved && refused ? 0 : 1;
  }));
  EXPECT_EQ(child.WaitWithin(30), 0);
  const std::string childs = ReadFile(path);
  ASSERT_TRUE(parents.Write("new", 3, error)) << error;
  ASSERT_TRUE(parents.Commit(error)) << error;
  EXPECT_EQ(ReadFile(dir.file("other")), "new");
  ASSERT_TRUE(hostimage::SaveImage(*b, path.c_str(), hostimage::FILE_PPM, error)) << error;
  EXPECT_TRUE(b->Mapped()) << "the parent's save was the commit of its output file";
  EXPECT_TRUE(ReadFile(path) == childs) << "the saves hold the same rows";
  delete b;
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"other", "out.ppm"}));
  BitmapBuffer::SetSpill(SPILL_AUTO);
}

}  // namespace
