// SPDX-License-Identifier: MIT
// The host program: a Lua 5.1 state with the standard libraries and the
// `bitmap` module, the filter plug-in loaded with dlopen and registered, then
// one script run with its arguments in `arg` and `...`, as the stand-alone
// interpreter does. Exit status: 0 success, 1 a script error (with traceback),
// 2 a usage error or a missing plug-in, script or log file, the script's own
// os.exit status, or 128 + the signal after SIGINT, SIGTERM or SIGHUP.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <lua.hpp>

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "LuaLock.h"
#include "StopSignals.h"
#include "lbitmap.h"
#include "rnlog.h"

namespace {

// The name messages start with: the name this program was started under.
const char* kProgram = "filter-host-engine";

void usage(FILE* out) {
  std::fprintf(
      out,
      "usage: %s [--plugin PATH] [--log FILE] [--log-level LEVEL] [--quiet] SCRIPT [ARG...]\n"
      "       %s --help | --version\n"
      "Runs a Lua 5.1 script in the filter plug-in's stand-in host.\n"
      "  --plugin PATH      the filter plug-in (default: " FILTER_PLUGIN_FILE
      " in the library folder beside this program)\n"
      "  --log FILE         write log records to FILE ('-' for standard error)\n"
      "  --log-level LEVEL  TRACE, DEBUG, INFO, WARN, ERROR (default) or FATAL, or a number\n"
      "  -q, --quiet        drop the plug-in's registration line (without it, the line\n"
      "                     goes to standard error: standard output is the script's)\n"
      "  SCRIPT             a Lua script, or '-' for standard input\n"
      "  -h, --help         print this text and exit\n"
      "  --version          print the version and exit\n",
      kProgram, kProgram);
}

struct Options {
  const char* plugin = nullptr;
  const char* log = nullptr;
  log4cplus::LogLevel level = log4cplus::ERROR_LOG_LEVEL;
  bool quiet = false;  // the registration line is dropped
  int script = 0;      // index in argv of SCRIPT, 0 when there is none
};

bool parselevel(const char* text, log4cplus::LogLevel* level) {
  static const struct {
    const char* name;
    log4cplus::LogLevel level;
  } names[] = {
      {"TRACE", log4cplus::TRACE_LOG_LEVEL}, {"DEBUG", log4cplus::DEBUG_LOG_LEVEL},
      {"INFO", log4cplus::INFO_LOG_LEVEL},   {"WARN", log4cplus::WARN_LOG_LEVEL},
      {"ERROR", log4cplus::ERROR_LOG_LEVEL}, {"FATAL", log4cplus::FATAL_LOG_LEVEL},
  };
  for (const auto& n : names) {
    if (strcasecmp(text, n.name) == 0) {
      *level = n.level;
      return true;
    }
  }
  char* end = nullptr;
  errno = 0;
  const long number = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || number < 0 || number > INT_MAX) return false;
  *level = static_cast<log4cplus::LogLevel>(number);
  return true;
}

// Fills options from argv; prints the reason and returns false on a bad line.
bool parseoptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const bool takesValue = std::strcmp(a, "--plugin") == 0 || std::strcmp(a, "--log") == 0 ||
                            std::strcmp(a, "--log-level") == 0;
    if (takesValue) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s: option '%s' needs a value\n", kProgram, a);
        return false;
      }
      const char* value = argv[++i];
      if (std::strcmp(a, "--plugin") == 0)
        o->plugin = value;
      else if (std::strcmp(a, "--log") == 0)
        o->log = value;
      else if (!parselevel(value, &o->level)) {
        std::fprintf(stderr, "%s: unknown log level '%s'\n", kProgram, value);
        return false;
      }
    } else if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
      usage(stdout);
      std::exit(0);
    } else if (std::strcmp(a, "--quiet") == 0 || std::strcmp(a, "-q") == 0) {
      o->quiet = true;
    } else if (std::strcmp(a, "--version") == 0) {
      std::printf("%s %s\n", kProgram, FILTER_PLUGIN_VERSION);
      std::exit(0);
    } else if (std::strcmp(a, "--") == 0) {
      if (i + 1 < argc) o->script = i + 1;
      break;
    } else if (a[0] == '-' && a[1] != '\0') {
      std::fprintf(stderr, "%s: unknown option '%s'\n", kProgram, a);
      return false;
    } else {
      o->script = i;
      break;
    }
  }
  if (o->script == 0) {
    std::fprintf(stderr, "%s: no script given\n", kProgram);
    return false;
  }
  return true;
}

// Directory holding this program, from /proc/self/exe; "." if unknown.
void programdir(char* dir, size_t size) {
  ssize_t n = readlink("/proc/self/exe", dir, size - 1);
  if (n <= 0) n = 0;
  dir[n] = '\0';
  char* slash = std::strrchr(dir, '/');
  if (slash == nullptr)
    std::snprintf(dir, size, ".");
  else
    *slash = '\0';
}

// Message handler: the error with a traceback appended, as lua.c does.
int traceback(lua_State* L) {
  if (!lua_isstring(L, 1)) return 1;          // keep a non-string error object as it is
  lua_getfield(L, LUA_GLOBALSINDEX, "debug"); /* msg debug */
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return 1;
  }
  lua_getfield(L, -1, "traceback"); /* msg debug tb */
  if (!lua_isfunction(L, -1)) {
    lua_pop(L, 2);
    return 1;
  }
  lua_pushvalue(L, 1);   /* msg debug tb msg */
  lua_pushinteger(L, 2); /* msg debug tb msg 2 */
  lua_call(L, 2, 1);     /* msg debug trace */
  return 1;
}

void reporterror(lua_State* L) {
  const char* message = lua_tostring(L, -1);
  std::fprintf(stderr, "%s: %s\n", kProgram,
               message != nullptr ? message : "(error object is not a string)");
  std::fflush(stderr);
  lua_pop(L, 1);
}

// os.exit as Lua 5.1's, with the status of a stop signal when one came.
int l_exit(lua_State* L) { std::exit(hostengine::StopStatus(luaL_optint(L, 1, EXIT_SUCCESS))); }

typedef int (*RegisterFunction)(lua_State*);

struct Run {
  const char* moduleDir;
  RegisterFunction registerInEngine;
  int argc;
  char** argv;
  int script;
  bool quiet;
  int status;  // the exit status, set by pmain
};

// Everything that touches the state runs here, protected: the module path, the
// `bitmap` module, the plug-in's registration, `arg`, then the script.
int pmain(lua_State* L) {
  Run* r = static_cast<Run*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  r->status = 2;
  lua_getglobal(L, "package"); /* package */
  // The host's modules: lib/lua in the build tree, <libdir>/filter_host/lua installed;
  // then the plug-in's (filter_plugin, filter_plugin.kernels) where an install puts them.
  lua_pushfstring(L, "%s/?.so;%s/" HOST_ENGINE_CMODDIR "/?.so;", r->moduleDir,
                  r->moduleDir);                      /* package dirs */
  lua_getfield(L, -2, "cpath");                       /* package dirs cpath */
  lua_concat(L, 2);                                   /* package cpath' */
  lua_setfield(L, -2, "cpath");                       /* package */
  lua_getfield(L, -1, "preload");                     /* package preload */
  lua_pushcfunction(L, luaopen_bitmap);               /* package preload open */
  lua_setfield(L, -2, "bitmap");                      /* package preload */
  lua_pushcfunction(L, luaopen_filter_plugin_bitmap); /* package preload open */
  lua_setfield(L, -2, "filter_plugin.bitmap");        /* package preload */
  lua_pop(L, 2);
  lua_getglobal(L, "require");  /* require */
  lua_pushliteral(L, "bitmap"); /* require "bitmap" */
  lua_call(L, 1, 0);

  std::fflush(stdout);
  // Standard output is the script's: while the plug-in registers it points at
  // standard error, or at /dev/null under --quiet, so the registration line
  // goes there.
  const int savedOut = dup(STDOUT_FILENO);
  const int lineTo = r->quiet ? open("/dev/null", O_WRONLY | O_CLOEXEC) : STDERR_FILENO;
  const bool moved = savedOut != -1 && lineTo != -1 && dup2(lineTo, STDOUT_FILENO) != -1;
  r->registerInEngine(L);
  std::fflush(stdout);
  if (moved) dup2(savedOut, STDOUT_FILENO);
  if (savedOut != -1) close(savedOut);
  if (r->quiet && lineTo != -1) close(lineTo);
  lua_settop(L, 0);

  // os.exit keeps a stop signal's status.
  lua_getglobal(L, "os");       /* os */
  lua_pushcfunction(L, l_exit); /* os exit */
  lua_setfield(L, -2, "exit");  /* os */
  lua_pop(L, 1);

  lua_createtable(L, r->argc - r->script - 1, r->script + 1); /* arg */
  for (int i = 0; i < r->argc; ++i) {
    lua_pushstring(L, r->argv[i]);
    lua_rawseti(L, -2, i - r->script);
  }
  lua_setglobal(L, "arg");

  const char* script = r->argv[r->script];
  lua_pushcfunction(L, traceback); /* handler */
  const int loaded =
      luaL_loadfile(L, std::strcmp(script, "-") == 0 ? nullptr : script); /* handler chunk */
  if (loaded != 0) {
    reporterror(L);
    r->status = loaded == LUA_ERRFILE ? 2 : 1;
    return 0;
  }
  const int nargs = r->argc - r->script - 1;
  luaL_checkstack(L, nargs, "too many arguments to the script");
  for (int i = r->script + 1; i < r->argc; ++i)
    lua_pushstring(L, r->argv[i]); /* handler chunk args */
  if (lua_pcall(L, nargs, 0, 1) != 0) {
    reporterror(L);
    r->status = 1;
    return 0;
  }
  r->status = 0;
  return 0;
}

int run(lua_State* L, const Options& o, int argc, char** argv) {
  char dir[PATH_MAX];
  programdir(dir, sizeof dir);
  // An installed tree has <libdir>/filter_host/lua; the build tree has lib/lua.
  char libDir[PATH_MAX + 16];
  std::snprintf(libDir, sizeof libDir, "%s/" HOST_ENGINE_LIBDIR, dir);
  char moduleDir[PATH_MAX + 32];
  std::snprintf(moduleDir, sizeof moduleDir, "%s/" HOST_ENGINE_LUADIR, libDir);
  if (access(moduleDir, F_OK) != 0) {
    std::snprintf(libDir, sizeof libDir, "%s/../lib", dir);
    std::snprintf(moduleDir, sizeof moduleDir, "%s/lua", libDir);
  }
  char defaultPlugin[PATH_MAX + 48];
  std::snprintf(defaultPlugin, sizeof defaultPlugin, "%s/" FILTER_PLUGIN_FILE, libDir);
  const char* plugin = o.plugin != nullptr ? o.plugin : defaultPlugin;

  // RTLD_GLOBAL: Lua modules that link the plug-in share this one copy.
  void* handle = dlopen(plugin, RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "%s: cannot load the plug-in '%s': %s\n", kProgram, plugin, dlerror());
    return 2;
  }
  Run r{moduleDir, reinterpret_cast<RegisterFunction>(dlsym(handle, "register_in_engine")),
        argc,      argv,
        o.script,  o.quiet,
        2};
  if (r.registerInEngine == nullptr) {
    std::fprintf(stderr, "%s: the plug-in '%s' has no register_in_engine\n", kProgram, plugin);
    return 2;
  }
  // A stop signal sets the plug-in's own stop flag (a plug-in without one is
  // stopped by no signal); loads and saves read it too.
  typedef std::atomic<int>* (*StopFlagFunction)();
  if (auto stopFlag = reinterpret_cast<StopFlagFunction>(dlsym(handle, "_Z17zelFilterStopFlagv"))) {
    lbitmapShareStopFlag(stopFlag());
    hostengine::ShareStopFlag(stopFlag());
  }
  if (lua_cpcall(L, pmain, &r) != 0) reporterror(L);
  return r.status;
}

// Opens /dev/null on each of standard input, output and error that is not open,
// so that no file the program opens later (the stop-signal pipe, an image) takes
// its number and is read or written as one of them. It is opened the other way
// round (input for writing, outputs for reading), so that the stream still
// behaves as a closed one: a read of standard input or an image written to
// standard output fails with "Bad file descriptor" instead of vanishing.
void openstandardfds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open takes the lowest free number, fd itself, as the ones below it are open.
    if (open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY) == -1) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  openstandardfds();
  std::signal(SIGXFSZ, SIG_IGN);  // past the file-size limit a save fails with EFBIG instead
  if (argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') {
    const char* slash = std::strrchr(argv[0], '/');
    kProgram = slash != nullptr ? slash + 1 : argv[0];
  }
  Options o;
  if (!parseoptions(argc, argv, &o)) {
    usage(stderr);
    return 2;
  }
  if (o.log != nullptr && !ConfigureCommonLogger(o.log, o.level)) {
    std::fprintf(stderr, "%s: cannot open the log file '%s'\n", kProgram, o.log);
    return 2;
  }
  lua_State* L = luaL_newstate();
  if (L == nullptr) {
    std::fprintf(stderr, "%s: cannot create a Lua state (not enough memory)\n", kProgram);
    return 2;
  }
  luaL_openlibs(L);
  hostengine::StartStopSignals();
  // The host holds its Lua lock while a script runs; the lock is recursive, so
  // the plug-in's reports from inside Filter take it again on this thread.
  lock_for_Lua();
  const int status = run(L, o, argc, argv);
  lua_close(L);
  lock_for_Lua_release();
  std::fflush(stdout);
  return hostengine::StopStatus(status);
}
