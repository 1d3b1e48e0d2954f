// SPDX-License-Identifier: MIT
// The engine program run as a child: plug-in loading and registration, the
// script's `arg` and `...`, exit statuses for script errors and for missing
// files, and the --log options (the stub plug-in logs one INFO record).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "CancelSets.h"
#include "ChildProcess.h"
#include "HostTest.h"

namespace {

using hosttest::RunProgram;
using hosttest::TempDir;

const std::string kEngine = HOST_ENGINE;
const std::string kStub = HOST_STUB_PLUGIN;

TEST(Engine, ScriptSeesArgumentsModulesAndPlugin) {
  TempDir dir;
  const std::string script = dir.file("args.lua");
  hosttest::WriteFile(
      script,
      "local n = select('#', ...)\n"
      "print(arg[-2], arg[-1] == '" +
          kStub + "', arg[0] == '" + script +
          "', arg[1], arg[2], n, ...)\n"
          "print(arg[-3] == '" +
          kEngine +
          "', arg[-4], #arg)\n"
          "print(StubPlugin, require('bitmap') == Bitmap, Bitmap.new(2, 2, 5):width())\n");
  const auto o = RunProgram({kEngine, "--plugin", kStub, script, "one", "two words"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "--plugin\ttrue\ttrue\tone\ttwo words\t2\tone\ttwo words\n"
            "true\tnil\t2\n"
            "registered\ttrue\t2\n");
  EXPECT_EQ(o.err, "stub plug-in registered\n");
}

TEST(Engine, ExitStatuses) {
  TempDir dir;
  hosttest::WriteFile(dir.file("fails.lua"), "local function inner() error('boom') end\ninner()\n");
  hosttest::WriteFile(dir.file("syntax.lua"), "this is not lua\n");
  hosttest::WriteFile(dir.file("fine.lua"), "print('fine')\n");
  const struct {
    std::vector<std::string> args;
    int status;
    const char* err;
  } cases[] = {
      {{"--plugin", kStub, dir.file("fails.lua")}, 1, "fails.lua:1: boom\nstack traceback:\n"},
      {{"--plugin", kStub, dir.file("syntax.lua")}, 1, "syntax.lua:1: '=' expected near 'is'"},
      {{"--plugin", kStub, dir.file("missing.lua")}, 2, "cannot open "},
      {{"--plugin", dir.file("missing.so"), dir.file("fine.lua")},
       2,
       "engine: cannot load the plug-in '"},
      {{"--plugin", kStub}, 2, "engine: no script given"},
      {{"--plugin"}, 2, "engine: option '--plugin' needs a value"},
      {{"--verbose", dir.file("fine.lua")}, 2, "engine: unknown option '--verbose'"},
      {{"--log-level", "LOUD", dir.file("fine.lua")}, 2, "engine: unknown log level 'LOUD'"},
      {{"--log", dir.file("no/such/dir/log"), dir.file("fine.lua")},
       2,
       "engine: cannot open the log file"},
      {{"--plugin", kStub, "--", dir.file("fine.lua")}, 0, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{kEngine};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto o = RunProgram(argv);
    EXPECT_EQ(o.status, c.status) << c.args.back() << "\n" << o.err;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << c.args.back() << "\n  stderr: " << o.err;
  }
}

TEST(Engine, LogOptions) {
  TempDir dir;
  hosttest::WriteFile(dir.file("fine.lua"), "print('fine')\n");
  const struct {
    const char* level;
    bool logged;
  } cases[] = {
      {nullptr, false}, {"INFO", true}, {"info", true}, {"20000", true}, {"WARN", false},
  };
  for (const auto& c : cases) {
    const std::string log = dir.file(std::string("log-") + (c.level ? c.level : "default"));
    std::vector<std::string> argv{kEngine, "--plugin", kStub, "--log", log};
    if (c.level != nullptr) argv.insert(argv.end(), {"--log-level", c.level});
    argv.push_back(dir.file("fine.lua"));
    const auto o = RunProgram(argv);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(hosttest::ReadFile(log).find("INFO  stub plug-in registered") != std::string::npos,
              c.logged)
        << (c.level ? c.level : "default") << ": " << hosttest::ReadFile(log);
  }
}

// Runs the engine on script in dir with output captured, the descriptors in
// closed shut (0, 1 and 2 among them: standard output then goes uncaptured);
// killed after limit seconds (status -1), so a hang fails instead of stalling.
hosttest::Outcome RunWithin(const TempDir& dir, const std::vector<std::string>& args,
                            std::initializer_list<int> closed, int limit = 60) {
  const std::string outPath = dir.file(".out"), errPath = dir.file(".err");
  std::vector<std::string> argv{kEngine};
  argv.insert(argv.end(), args.begin(), args.end());
  testchild::Child engine;
  engine.Exec(argv, testchild::NO_PIPES, [&] {
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) return false;
    closefrom(3);  // only what the engine opens itself is left above 2
    for (int fd : closed) close(fd);
    return chdir(dir.path().c_str()) == 0;
  });
  hosttest::Outcome o{engine.WaitWithin(limit), "", ""};
  o.out = hosttest::ReadFile(outPath);
  o.err = hosttest::ReadFile(errPath);
  return o;
}

#if HOST_HAVE_PLUGIN
// A script that forks: the child ends however it ends (os.exit, or the end of the
// script) and the parent's wait gets its status; the child leaves no set behind.
TEST(Engine, AForkedChildEndsAndIsWaitedFor) {
  const struct {
    const char* what;
    const char* child;  // what the child does after fork
    const char* status;
  } cases[] = {
      {"os.exit", "os.exit(7)", "exited\t7"},
      {"Filter, then os.exit", "Filter(b, 0) os.exit(5)", "exited\t5"},
      {"the end of the script", "Filter(b, 0) return", "exited\t0"},
      {"an error", "error('child fails')", "exited\t1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    hosttest::WriteFile(dir.file("fork.lua"), "package.cpath = '" HOST_TEST_LUA_DIR
                                              "/?.so;' .. package.cpath\n"
                                              "local testfork = require 'testfork'\n"
                                              "function CallBack() return function() end end\n"
                                              "b = Bitmap.new(64, 64, Bitmap.RGB24)\n"
                                              "Filter(b, 0)\n"
                                              "local pid = testfork.fork()\n"
                                              "if pid == 0 then " +
                                                  std::string(c.child) +
                                                  " end\n"
                                                  "local how, value = testfork.wait(pid)\n"
                                                  "print(pid, how, value)\n");
    const auto o = RunWithin(dir, {"-q", "fork.lua"}, {}, 30);
    ASSERT_EQ(0, o.status) << "the run hung or failed:\n" << o.out << o.err;
    long child = 0;
    char status[64] = "";
    ASSERT_EQ(2, std::sscanf(o.out.c_str(), "%ld\t%63[^\n]", &child, status)) << o.out;
    EXPECT_EQ(std::string(c.status), status) << o.out;
    const int left = semget(ftok(dir.path().c_str(), static_cast<int>(child)), 0, 0);
    if (left != -1) semctl(left, 0, IPC_RMID);
    EXPECT_EQ(-1, left) << "the child's set outlived it";
  }
}

// A script that exits from a callback in the middle of a run, on several
// threads, ends with its status: the run's workers, held while the callback
// runs, are not waited for at the exit.
TEST(Engine, AnExitFromACallbackInTheMiddleOfARunEnds) {
  const struct {
    const char* what;
    const char* run;
    int status;
  } cases[] = {
      {"fp.filter's progress function",
       "require('filter_plugin').filter(b, 33, {threads = 4, progress = function(p)"
       " if p >= 10 then os.exit(3) end end})",
       3},
      {"Filter's CallBack",
       "function CallBack(s) if s:match('^Filter:%%[1-9]') then os.exit(4) end"
       " return function() end end Filter(b, 33)",
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    hosttest::WriteFile(dir.file("exit.lua"),
                        "b = Bitmap.new(400, 3000, Bitmap.RGB24)\n" + std::string(c.run) + "\n");
    const auto o = RunWithin(dir, {"-q", "--plugin", HOST_PLUGIN, "exit.lua"}, {}, 30);
    EXPECT_EQ(c.status, o.status) << "the run hung or failed:\n" << o.out << o.err;
  }
}

// With standard input, or input and output, closed by whoever started it, the
// program's own descriptors never stand in for them: a read of standard input
// fails at once, a write to standard output fails as on a closed one (an image
// sent there is not lost in silence), the registration line goes nowhere (not
// into the stop-signal pipe, where it would cancel the run), and no pipe is
// inherited by a child.
TEST(Engine, MissingStandardDescriptorsAreNotTakenByItsOwn) {
  const struct {
    const char* what;
    std::initializer_list<int> closed;
    const char* output;  // what a write to standard output gives
  } cases[] = {
      {"stdin closed", {0}, "written"},
      {"stdin and stdout closed", {0, 1}, "Bad file descriptor"},
      {"all three closed", {0, 1, 2}, "Bad file descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    hosttest::WriteFile(dir.file("fds.lua"),
                        "local input = io.read('*a')\n"
                        "io.stdout:setvbuf('no')\n"
                        "local ok, why = io.stdout:write('')\n"
                        "ok, why = io.stdout:write('.')\n"
                        "function CallBack(s) last = s return function() end end\n"
                        "Filter(Bitmap.new(64, 64, Bitmap.RGB24), 0)\n"
                        "local report = io.open('report', 'w')\n"
                        "report:write('[', tostring(input), '] ', last, ' ',\n"
                        "  ok and 'written' or why:gsub('^.-: ', ''), '\\n')\n"
                        "report:close()\n"
                        "os.execute('ls -l /proc/$$/fd/ >fds; grep -c pipe: fds >>report')\n");
    const auto o = RunWithin(dir, {"fds.lua"}, c.closed, 20);
    EXPECT_EQ(0, o.status) << o.err;
    EXPECT_EQ(std::string("[nil] Filter:OK ") + c.output + "\n0\n",
              hosttest::ReadFile(dir.file("report")));
  }
}

TEST(Engine, LoadsTheFilterPluginByDefault) {
  TempDir dir;
  hosttest::WriteFile(dir.file("uses.lua"), "print(type(Filter), require('kernels').count)\n");
  const auto o = RunProgram({kEngine, dir.file("uses.lua")});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "function\t50\n");
}

// The engine on a long Filter run in dir: says "started" at its first progress
// report, then prints the final status; with "spin" it then loops forever, with
// "exit" it ends through os.exit(3). A successful run would save out.png.
class LongRun {
 public:
  LongRun(const TempDir& dir, const char* after) {
    const std::string script = dir.file("long.lua");
    hosttest::WriteFile(script,
                        "local b = Bitmap.new(3000, 2000, Bitmap.RGB24)\n"
                        "local k = {41, 1}\n"
                        "for i = 1, 41 * 41 do k[#k + 1] = 1 end\n"
                        "k[#k + 1] = 'end'\n"
                        "function CallBack(s)\n"
                        "  if not told and s:match('^Filter:%%') then\n"
                        "    told = true io.write('started\\n') io.flush()\n"
                        "  end\n"
                        "  last = s\n"
                        "  return function() end\n"
                        "end\n"
                        "local r = Filter(b, k)\n"
                        "io.write(last, '\\n') io.flush()\n"
                        "if r then r:save('out.png') end\n"
                        "if arg[1] == 'spin' then while true do end end\n"
                        "if arg[1] == 'exit' then os.exit(3) end\n");
    const std::string& folder = dir.path();
    child_.Exec({HOST_ENGINE, script, after}, testchild::PIPE_OUTPUT,
                [&] { return chdir(folder.c_str()) == 0; });
  }
  pid_t Pid() const { return child_.Pid(); }
  // Reads lines until one equal to text; false at the end of the output.
  bool Await(const std::string& text) {
    for (std::string line; child_.ReadLine(&line);) {
      seen_ += line + "\n";
      if (line == text) return true;
    }
    return false;
  }
  const std::string& Seen() const { return seen_; }
  int Wait() { return child_.Wait(); }

 private:
  testchild::Child child_;
  std::string seen_;
};

// SIGINT, SIGTERM and SIGHUP cancel the running Filter through the in-process
// flag (the script sees Filter:FALSE), nothing is written, the set goes with the
// process, and the status is 128 + the signal, also when the script ends through
// os.exit; a second signal ends a script that goes on at once.
TEST(Engine, StopSignalsCancelTheRunAndEndWithTheirStatus) {
  const struct {
    const char* what;
    int signal;
    const char* after;  // what the script does after Filter returns
    bool twice;
    int status;
  } cases[] = {
      {"SIGINT", SIGINT, "", false, 130},
      {"SIGTERM", SIGTERM, "", false, 143},
      {"SIGHUP", SIGHUP, "", false, 129},
      {"SIGTERM, then os.exit(3)", SIGTERM, "exit", false, 143},
      {"SIGINT, then a script that goes on, then SIGINT", SIGINT, "spin", true, 130},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    LongRun run(dir, c.after);
    ASSERT_GT(run.Pid(), 0);
    const pid_t pid = run.Pid();
    ASSERT_TRUE(run.Await("started")) << run.Seen();
    const key_t key = ftok(dir.path().c_str(), pid);
    ASSERT_NE(-1, semget(key, 0, 0)) << "the first report made no set";
    kill(pid, c.signal);
    EXPECT_TRUE(run.Await("Filter:FALSE")) << run.Seen();
    if (c.twice) kill(pid, c.signal);
    EXPECT_EQ(c.status, run.Wait());
    const int left = semget(key, 0, 0);
    if (left != -1) semctl(left, 0, IPC_RMID);
    EXPECT_EQ(-1, left) << "the set outlived its process";
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      files.push_back(entry.path().filename().string());
    EXPECT_EQ(std::vector<std::string>{"long.lua"}, files) << "something was written";
  }
}

// A stop signal stops the run even when every cancellation key of its folder is
// held by sets that are not the process's (here sets of other software), since
// the program stops its own runs through a flag inside the process.
TEST(Engine, AStopSignalIsNotBlockedByTheSetsOfOthers) {
  TempDir dir;
  const ForeignSets planted(dir.path());
  {
    LongRun run(dir, "");
    ASSERT_GT(run.Pid(), 0);
    ASSERT_TRUE(run.Await("started")) << run.Seen();
    kill(run.Pid(), SIGTERM);
    EXPECT_TRUE(run.Await("Filter:FALSE")) << run.Seen();
    EXPECT_EQ(143, run.Wait());
  }
}

// Standard output carries only what the script writes: the registration line
// goes to standard error, and --quiet drops it.
TEST(Engine, StandardOutputIsTheScripts) {
  TempDir dir;
  hosttest::WriteFile(dir.file("says.lua"), "io.write('data')\n");
  const struct {
    const char* flag;
    const char* err;
  } cases[] = {{nullptr, "registered - Filter plug-in\n"}, {"--quiet", ""}, {"-q", ""}};
  for (const auto& c : cases) {
    std::vector<std::string> argv{kEngine};
    if (c.flag != nullptr) argv.push_back(c.flag);
    argv.push_back(dir.file("says.lua"));
    const auto o = RunProgram(argv);
    EXPECT_EQ(0, o.status) << o.err;
    EXPECT_EQ("data", o.out) << (c.flag ? c.flag : "no flag");
    EXPECT_EQ(c.err, o.err) << (c.flag ? c.flag : "no flag");
  }
}
#endif

}  // namespace
