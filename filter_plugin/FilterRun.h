// SPDX-License-Identifier: MIT
// One filter run over a bitmap, shared by the global Filter (which reports to the
// script's CallBack) and the Lua module's filter (which reports to a progress
// function). Internal to the plug-in: the run never raises and never throws, and
// reaches Lua only through the report it is given.
#pragma once

#include <lua.hpp>

#include <cstdint>

struct LBitmap;
class BitmapBuffer;
class CImageFilter;

namespace filter_run {

// What the filter spec asked for.
struct Spec {
  bool isTable = false;
  lua_Integer number = -1;  // built-in number (number route)
  unsigned size = 0;        // kernel table route; 0 = no filter can be made
  unsigned divisor = 0;
  int bias = 0;           // added to every sum (kernel tables of the module's filter)
  int* kernel = nullptr;  // new[]'ed, last weight first; released by the run
};

// How a run ended; the caller sends the matching status message.
enum Outcome { RUN_OK, RUN_CANCELLED, RUN_FAILED, RUN_REFUSED };

// Where a run reports its progress: called before each band with the percentage
// of source rows read so far; returning false cancels the run. The pending
// cancellation requests of the process are probed besides, between sub-runs.
struct Report {
  bool (*progress)(void* context, int percentage);
  void* context;
  // Whether progress runs script code (which may free or change the bitmaps);
  // a slab run without it only probes for cancellation requests.
  bool runsScript = true;
};

// Creates the destination and the filter and streams the image. On RUN_OK
// *result is the new buffer, owned by the caller; otherwise everything is
// released and *reason may hold a text: on RUN_REFUSED for the status, on
// RUN_FAILED the host's reason for a destination without pixels (it may name a
// folder, so the status of Filter leaves it out). Never raises or throws.
Outcome RunFilter(LBitmap* record, Spec& spec, const Report& report, BitmapBuffer** result,
                  const char** reason);

// The same for the Lua module's filter, on the whole-image slab schedule over
// `threads` threads (0: the default) for this call alone: progress comes at
// each even percentage of the rows done and every 100 ms, a cancellation
// request is probed every few milliseconds, and no worker runs while the
// report does.
Outcome RunSlabs(LBitmap* record, Spec& spec, unsigned threads, const Report& report,
                 BitmapBuffer** result, const char** reason);

// Why the last buffer made on this thread has no pixels, when the host says;
// null when it has them or the host does not say.
const char* hostBufferFailure();

// Makes the filter that spec names (an empty one for a table without a kernel).
void CreateFilter(CImageFilter& filter, const Spec& spec, const int* kernel, unsigned alignment);

// Pushes the new bitmap for a finished run; called under lua_pcall with the
// buffer as a light userdata in argument 1, so a memory error raises nowhere.
int PushResult(lua_State* L);

}  // namespace filter_run
