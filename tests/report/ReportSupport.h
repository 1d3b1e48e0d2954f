// SPDX-License-Identifier: MIT
// Fixtures of the reporting tests: a Lua state whose CallBack records every text it
// receives, a capture of file descriptor 2, a log4cplus appender that keeps the
// records of CommonLogger(), and a private working directory for the cancellation
// set (whose key no set uses yet, and whose set is removed at the end).
#pragma once

#include <OutputStuff.h>

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// CallBack appends its argument to the global table got and returns a function
// that does nothing; os.exit is disarmed, so a text that escaped its literal shows
// up as pwned instead of ending the test.
inline const char* const kRecordingScript =
    "got = {}\n"
    "os.exit = function() pwned = true end\n"
    "function CallBack(s) got[#got + 1] = s; return function() end end\n";

class LuaStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    L = luaL_newstate();
    luaL_openlibs(L);
    Run(kRecordingScript);
  }
  void TearDown() override { lua_close(L); }

  void Run(const std::string& code) {
    ASSERT_EQ(0, luaL_dostring(L, code.c_str())) << lua_tostring(L, -1);
  }

  // The texts CallBack has received so far, byte for byte.
  std::vector<std::string> Delivered() {
    std::vector<std::string> texts;
    lua_getglobal(L, "got"); /* got */
    for (int i = 1; lua_istable(L, -1) && i <= static_cast<int>(lua_objlen(L, -1)); ++i) {
      lua_rawgeti(L, -1, i); /* got text */
      size_t len = 0;
      const char* s = lua_tolstring(L, -1, &len);
      texts.emplace_back(s != nullptr ? std::string(s, len) : std::string("<not a string>"));
      lua_pop(L, 1); /* got */
    }
    lua_pop(L, 1);
    return texts;
  }

  // Whether the global name is set to anything but nil.
  bool GlobalSet(const char* name) {
    lua_getglobal(L, name);
    const bool set = !lua_isnil(L, -1);
    lua_pop(L, 1);
    return set;
  }

  lua_State* L = nullptr;
};

// Everything written to file descriptor 2 between construction and Text().
class StderrCapture {
 public:
  StderrCapture() {
    std::cerr.flush();
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = dup(2);
    dup2(fileno(file_), 2);
  }
  ~StderrCapture() { Text(); }

  std::string Text() {
    if (file_ != nullptr) {
      std::cerr.flush();
      std::fflush(stderr);
      dup2(saved_, 2);
      close(saved_);
      std::rewind(file_);
      char chunk[4096];
      for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file_)) > 0;) text_.append(chunk, n);
      std::fclose(file_);
      file_ = nullptr;
    }
    return text_;
  }

 private:
  FILE* file_ = nullptr;
  int saved_ = -1;
  std::string text_;
};

// A fresh temporary working directory whose cancellation key, ftok(".", getpid()),
// names no set yet (a test that depends on its set calls Claim first). On destruction the set of that key is removed and the previous
// working directory restored.
class SemaphoreDir {
 public:
  SemaphoreDir() {
    previous_ = open(".", O_RDONLY | O_DIRECTORY);
    std::vector<std::string> taken;  // kept until a free key is found, so no inode repeats
    for (int attempt = 0; attempt < 32 && key_ == -1; ++attempt) {
      char path[] = "/tmp/report-sem-XXXXXX";
      if (mkdtemp(path) == nullptr) break;
      const key_t key = ftok(path, getpid());
      if (key != -1 && semget(key, 1, 0) == -1) {
        path_ = path;
        key_ = key;
      } else {
        taken.push_back(path);
      }
    }
    for (const std::string& dir : taken) rmdir(dir.c_str());
    if (key_ != -1 && chdir(path_.c_str()) != 0) key_ = -1;
  }
  ~SemaphoreDir() {
    if (Set() != -1) semctl(Set(), 0, IPC_RMID);
    if (previous_ != -1 && fchdir(previous_) == 0) close(previous_);
    if (!path_.empty()) rmdir(path_.c_str());
  }

  bool Ready() const { return key_ != -1; }
  key_t Key() const { return key_; }
  // The identifier of the set of Key(), or -1 when there is none.
  int Set() const { return key_ == -1 ? -1 : semget(key_, 1, 0); }
  // Leaves a request as a canceller does: obtains or creates the set, sets semaphore 0.
  void Request(int value) const {
    const int set = semget(key_, 1, IPC_CREAT | 0600);
    ASSERT_NE(-1, set);
    zel::detail::SemArgument arg;
    arg.val = value;
    ASSERT_EQ(0, semctl(set, 0, SETVAL, arg));
  }
  int Value() const { return semctl(Set(), 0, GETVAL); }
  // The first probe in this directory, which makes the process's own set there (a
  // request left before it would belong to no run of this process).
  void Claim() const { ASSERT_FALSE(Canceled()) << "a request before the set was made"; }

 private:
  int previous_ = -1;
  std::string path_;
  key_t key_ = -1;
};
