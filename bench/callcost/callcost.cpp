// SPDX-License-Identifier: MIT
// The fixed cost of a Filter call: a 1-column image of 400 rows (50 bands, so 50
// progress reports and probes, then "Filter:OK") and one of 50 rows (a single
// band), with CallBack = function() end (so coroutine.create refuses its nil);
// the 400 rows once more with a CallBack that returns an empty function, which
// every report then starts as a coroutine; and, alone, the pieces such a call is
// made of: the cancellation probe, one report into the script, one compile of a
// report chunk. Each line is "name microseconds", the median over BATCHES batches
// of the mean time of one operation in a batch.
#include <OutputStuff.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

extern "C" int register_in_engine(lua_State* L);

namespace {

// Batches per median and operations per batch: enough for a stable median in a
// few seconds on a loaded machine.
const int BATCHES = 31;
const int PER_BATCH = 200;

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

template <class F>
double medianMicros(F f) {
  std::vector<double> means;
  for (int b = 0; b < BATCHES; ++b) {
    const double t0 = now();
    for (int i = 0; i < PER_BATCH; ++i) f();
    means.push_back((now() - t0) / PER_BATCH * 1e6);
  }
  std::sort(means.begin(), means.end());
  return means[means.size() / 2];
}

void run(lua_State* L, const char* code) {
  if (luaL_dostring(L, code) != 0) {
    std::fprintf(stderr, "callcost: %s\n", lua_tostring(L, -1));
    std::exit(1);
  }
}

}  // namespace

int main() {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  std::fflush(stdout);
  register_in_engine(L);
  run(L,
      "bitmap = require 'bitmap'\n"
      "tall = bitmap.new(1, 400, 5)\n"
      "short = bitmap.new(1, 50, 5)\n"
      "CallBack = function() end\n"
      "function filterTall() local r = Filter(tall, 0) assert(r) end\n"
      "function filterShort() local r = Filter(short, 0) assert(r) end\n"
      "local noop = function() end\n"
      "function filterStarting() CallBack = function() return noop end filterTall()"
      " CallBack = function() end end\n");
  const int top = lua_gettop(L);
  auto callGlobal = [L, top](const char* name) {
    lua_getglobal(L, name);
    lua_call(L, 0, 0);
    lua_settop(L, top);
  };
  auto report = [&](const char* name, double us) { std::printf("%s %.3f\n", name, us); };
  report("filter_1x400", medianMicros([&] { callGlobal("filterTall"); }));
  report("filter_1x50", medianMicros([&] { callGlobal("filterShort"); }));
  report("filter_1x400_coroutines", medianMicros([&] { callGlobal("filterStarting"); }));
  report("probe", medianMicros([] { Canceled(); }));
  report("report", medianMicros([L] { LuaCallBack(L, "Filter:%42"); }));
  report("compile", medianMicros([L] {
           luaL_loadstring(L, "coroutine.resume(coroutine.create(CallBack('Filter:%42')))");
           lua_pop(L, 1);
         }));
  lua_close(L);
  return 0;
}
