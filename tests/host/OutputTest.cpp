// SPDX-License-Identifier: MIT
// Results made as their output file (PrepareOutput): under every rule of a
// save (a new file, a link, another owner's file, a sticky folder, a full
// disk, a second hard link) the files end exactly as an ordinary save of the
// same bitmap leaves them, the bitmap then reads the saved file and no longer
// writes to it, and an output that no bitmap took or that a failed run let go
// leaves nothing behind. Each save runs in a forked child as its account.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "BitmapBuffer.h"
#include "HostTest.h"
#include "ImageFile.h"

namespace {

using hosttest::Names;
using hosttest::ReadFile;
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
  EXPECT_FALSE(hostimage::PrepareOutput(path.c_str(), hostimage::FILE_PNG, like, error));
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

}  // namespace
