// SPDX-License-Identifier: MIT
// Helpers shared by the host tests: a temporary directory removed with its
// contents, the old file a save replaces, running a program as a child with its output captured (the child
// is ChildProcess.h's), and a Lua state with the build's module directory on
// package.cpath.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <lua.hpp>

#include "ChildProcess.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace hosttest {

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/host-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made != nullptr ? made : "";
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The file a save replaces: path holding "old", and with twin a second name
// for it, "twin" in the same folder, so that the save writes it in place.
// False when the second name cannot be made.
inline bool WriteOldFile(const std::string& path, bool twin) {
  WriteFile(path, "old");
  const std::string second = path.substr(0, path.rfind('/') + 1) + "twin";
  return !twin || link(path.c_str(), second.c_str()) == 0;
}

struct Outcome {
  int status;  // exit status, or 128 + signal
  std::string out, err;
};

// Runs argv[0] with argv in directory cwd (empty: this one), output captured;
// setup, when given, runs in the child once the output is captured (false
// ends it with status 126).
inline Outcome RunProgram(const std::vector<std::string>& argv, const std::string& cwd = "",
                          const std::function<bool()>& setup = nullptr) {
  TempDir capture;
  const std::string outPath = capture.file("out"), errPath = capture.file("err");
  testchild::Child child;
  child.Exec(argv, testchild::NO_PIPES, [&] {
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    return out >= 0 && err >= 0 && dup2(out, 1) >= 0 && dup2(err, 2) >= 0 &&
           (cwd.empty() || chdir(cwd.c_str()) == 0) && (!setup || setup());
  });
  Outcome o;
  o.status = child.Wait();
  o.out = ReadFile(outPath);
  o.err = ReadFile(errPath);
  return o;
}

// A Lua state with the standard libraries and the build's Lua modules on
// package.cpath; Eval runs a chunk and gives "ok" or "error", then each result
// through tostring, all separated by blanks.
class LuaState {
 public:
  LuaState() : L(luaL_newstate()) {
    luaL_openlibs(L);
    Eval("package.cpath = '" HOST_MODULE_DIR "/?.so;' .. package.cpath");
  }
  ~LuaState() { lua_close(L); }
  LuaState(const LuaState&) = delete;
  LuaState& operator=(const LuaState&) = delete;

  std::string Eval(const std::string& chunk) {
    const int base = lua_gettop(L);
    std::string result;
    if (luaL_loadstring(L, chunk.c_str()) != 0 || lua_pcall(L, 0, LUA_MULTRET, 0) != 0) {
      result = std::string("error ") + (lua_isstring(L, -1) ? lua_tostring(L, -1) : "?");
    } else {
      result = "ok";
      for (int i = base + 1; i <= lua_gettop(L); ++i) {
        lua_getglobal(L, "tostring");
        lua_pushvalue(L, i);
        lua_call(L, 1, 1);
        result += std::string(" ") + lua_tostring(L, -1);
        lua_pop(L, 1);
      }
    }
    lua_settop(L, base);
    return result;
  }

  lua_State* const L;
};

// The names in folder dir, "." and ".." left out, sorted.
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace hosttest
