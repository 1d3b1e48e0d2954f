// The engine program run as a child: plug-in loading and registration, the
// script's `arg` and `...`, exit statuses for script errors and for missing
// files, and the --log options (the stub plug-in logs one INFO record).
#include <gtest/gtest.h>

#include <string>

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
            "stub plug-in registered\n"
            "--plugin\ttrue\ttrue\tone\ttwo words\t2\tone\ttwo words\n"
            "true\tnil\t2\n"
            "registered\ttrue\t2\n");
  EXPECT_EQ(o.err, "");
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

#if HOST_HAVE_PLUGIN
TEST(Engine, LoadsTheFilterPluginByDefault) {
  TempDir dir;
  hosttest::WriteFile(dir.file("uses.lua"), "print(type(Filter), require('kernels').count)\n");
  const auto o = RunProgram({kEngine, dir.file("uses.lua")});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "registered - Filter plug-in\nfunction\t50\n");
}
#endif

}  // namespace
