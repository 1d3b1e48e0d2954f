// SPDX-License-Identifier: MIT
// Saves when the process is about to exit: the stop path removes the
// temporary files of staging saves and waits for a rename or a copy in place
// under way, and no save starts after it. Each case runs in a forked child,
// since the exit is for good; the host program is then stopped by two
// signals in the middle of a save, and a script exits in the middle of one
// (the process's exit ends it, but never a save of the parent of a fork).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "AtomicFile.h"
#include "HostTest.h"
#include "SaveRecorder.h"

namespace {

using hostimage::CAtomicFile;
using hosttest::Names;
using hosttest::ReadFile;
using hosttest::Recorder;
using hosttest::Recording;
using hosttest::TempDir;
using hosttest::WriteFile;
using hosttest::WriteOldFile;

// Runs body in a forked child and gives the text it returns, or why the child failed.
std::string InChild(const std::function<std::string()>& body) {
  testchild::Child child;
  if (!child.Fork(
          [&] {
            const std::string out = body();
            return write(1, out.data(), out.size()) == ssize_t(out.size()) ? 0 : 4;
          },
          testchild::PIPE_OUTPUT))
    return "fork failed";
  const std::string out = child.ReadAll();
  if (child.Wait() != 0) return "the child failed";
  return out;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += (text.empty() ? "" : ",") + n;
  return text;
}

// A save still staging loses its temporary file to the exit, renamed or in
// place, and neither it nor a later save can go on.
TEST(SaveExit, StagingSavesLoseTheirTemporaryFiles) {
  const struct {
    const char* what;
    bool exists, twin;
    const char* names;  // in the folder once the exit is done
  } cases[] = {
      {"a new file", false, false, ""},
      {"a file renamed over", true, false, "file"},
      {"a file written in place", true, true, "file,twin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.file("file");
    if (c.exists) {
      ASSERT_TRUE(WriteOldFile(path, c.twin));
    }
    const std::string out = InChild([&] {
      CAtomicFile file;
      char error[hostimage::kErrorSize] = "";
      if (!file.Open(path.c_str(), error) || !file.Write("new", 3, error))
        return std::string(error);
      const std::string during = Joined(Names(dir.path()));
      hostimage::FinishSavesBeforeExit();
      const std::string after = Joined(Names(dir.path()));
      const bool committed = file.Commit(error);
      const std::string commit = error;
      CAtomicFile later;
      const bool opened = later.Open(dir.file("later").c_str(), error);
      return during + "|" + after + "|" + (committed ? "committed" : commit) + "|" +
             (opened ? "opened" : error);
    });
    // While staging, the temporary file (sorted first) is there beside them.
    const std::string during = out.substr(0, out.find('|'));
    const std::string temp = during.substr(0, during.find(','));
    EXPECT_EQ(temp.substr(0, 6), ".file.") << out;
    EXPECT_EQ(during, *c.names != '\0' ? temp + "," + c.names : temp) << out;
    EXPECT_EQ(out.substr(out.find('|')),
              std::string("|") + c.names + "|Interrupted system call|Interrupted system call");
    EXPECT_EQ(Joined(Names(dir.path())), c.names);
    if (c.exists) {
      EXPECT_EQ(ReadFile(path), "old");
    }
  }
}

// A save that is renaming, or copying its contents in place, when the exit
// comes runs to its end before the exit is done: the file is whole and new.
TEST(SaveExit, ARenameOrACopyInPlaceFinishesFirst) {
  for (const bool twin : {false, true}) {
    SCOPED_TRACE(twin ? "in place" : "renamed");
    TempDir dir;
    const std::string path = dir.file("file");
    ASSERT_TRUE(WriteOldFile(path, twin));
    const std::string text(3 << 20, 'n');  // more than one chunk of the copy
    const std::string out = InChild([&] {
      std::atomic<bool> committing{false}, exiting{false};
      std::string seen;
      std::thread exit([&] {
        while (!committing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        exiting = true;
        hostimage::FinishSavesBeforeExit();
        seen = ReadFile(path) == text ? "whole" : "not whole";
        seen += " " + Joined(Names(dir.path()));
      });
      Recording recording("", 0);
      Recorder::before = [&](const std::string& call, const char*) {
        if (call != (twin ? "pwrite" : "rename") || committing) return;
        committing = true;
        // The exit is asked for while the commit is under way.
        while (!exiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      };
      CAtomicFile file;
      char error[hostimage::kErrorSize] = "";
      const bool ok = file.Open(path.c_str(), error) &&
                      file.Write(text.data(), text.size(), error) && file.Commit(error);
      if (!ok) committing = true;  // let the exit thread end
      exit.join();
      return ok ? seen : std::string(error);
    });
    EXPECT_EQ(out, twin ? "whole file,twin" : "whole file");
  }
}

// The host program, stopped by two signals while a save stages its contents
// (the script's progress function sends them and then spins), ends with the
// first signal's status and leaves the old file and no temporary file.
TEST(SaveExit, TwoSignalsDuringASaveLeaveNoTemporaryFile) {
  for (const bool twin : {false, true}) {
    SCOPED_TRACE(twin ? "in place" : "renamed");
    TempDir dir, scripts;
    const std::string path = dir.file("out.ppm"), script = scripts.file("save.lua");
    ASSERT_TRUE(WriteOldFile(path, twin));
    WriteFile(script,
              "local pid = io.open('/proc/self/stat'):read('*n')\n"
              "Bitmap.new(64, 64, 3):save(arg[1], {progress = function()\n"
              "  os.execute('kill -TERM ' .. pid .. '; kill -HUP ' .. pid)\n"
              "  while true do end\n"
              "end})\n");
    const std::string err = scripts.file("err");
    testchild::Child engine;
    ASSERT_TRUE(engine.Exec(
        {HOST_ENGINE, "-q", "--plugin", HOST_STUB_PLUGIN, script, path}, testchild::NO_PIPES, [&] {
          const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
          if (e < 0 || dup2(e, 2) < 0) return false;
          alarm(120);  // a program that does not end is ended, and the test fails
          return true;
        }));
    ASSERT_GE(engine.Wait(), 0);
    // The status as waitpid gave it: an exit with 128 + SIGTERM is what is
    // asked for, death by SIGTERM is not.
    const int status = engine.WaitStatus();
    ASSERT_TRUE(WIFEXITED(status))
        << "ended by signal " << WTERMSIG(status) << ": " << ReadFile(err);
    // The two signals may be taken in either order.
    EXPECT_TRUE(WEXITSTATUS(status) == 128 + SIGTERM || WEXITSTATUS(status) == 128 + SIGHUP)
        << WEXITSTATUS(status) << ": " << ReadFile(err);
    EXPECT_EQ(ReadFile(path), "old");
    EXPECT_EQ(Joined(Names(dir.path())), twin ? "out.ppm,twin" : "out.ppm");
  }
}

// A script whose progress function calls os.exit in the middle of a save, in
// the host program and in stock lua5.1, exits with its status and leaves the
// old file and no temporary file.
TEST(SaveExit, AnExitDuringASaveLeavesNoTemporaryFile) {
  std::vector<std::vector<std::string>> programs = {
      {HOST_ENGINE, "-q", "--plugin", HOST_STUB_PLUGIN}};
#ifdef HOST_STOCK_LUA
  programs.push_back({HOST_STOCK_LUA});
#endif
  for (const std::vector<std::string>& program : programs) {
    SCOPED_TRACE(program[0]);
    TempDir dir, scripts;
    const std::string path = dir.file("out.ppm"), script = scripts.file("exit.lua");
    WriteFile(path, "old");
    WriteFile(script,
              "local B = Bitmap or require 'bitmap'\n"
              "B.new(64, 64, 3):save(arg[1], {progress = function() os.exit(3) end})\n");
    std::vector<std::string> argv = program;
    argv.insert(argv.end(), {script, path});
    setenv("LUA_CPATH", HOST_MODULE_DIR "/?.so;;", 1);
    const hosttest::Outcome o = hosttest::RunProgram(argv);
    unsetenv("LUA_CPATH");
    EXPECT_EQ(o.status, 3) << o.err;
    EXPECT_EQ(ReadFile(path), "old");
    EXPECT_EQ(Joined(Names(dir.path())), "out.ppm");
  }
}

// A child forked in the middle of a save that exits leaves the save of its
// parent alone: the parent's temporary file stays, and its save commits.
TEST(SaveExit, AForkedChildsExitLeavesItsParentsSave) {
  TempDir dir;
  const std::string path = dir.file("file");
  WriteFile(path, "old");
  const std::string out = InChild([&] {
    CAtomicFile file;
    char error[hostimage::kErrorSize] = "";
    if (!file.Open(path.c_str(), error) || !file.Write("new", 3, error)) return std::string(error);
    testchild::Child child;
    // std::exit, not _exit: the exit's clean-up runs in the child.
    if (!child.Fork([]() -> int { std::exit(0); }) || child.Wait() < 0 ||
        !WIFEXITED(child.WaitStatus()))
      return std::string("no child");
    return file.Commit(error) ? ReadFile(path) : std::string(error);
  });
  EXPECT_EQ(out, "new");
  EXPECT_EQ(Joined(Names(dir.path())), "file");
}

}  // namespace
