// SPDX-License-Identifier: MIT
// The plug-in as a Lua C module: `local fp = require "filter_plugin"` returns
// the module table built by the plug-in library (fp.filter, fp.kernels,
// fp._VERSION). It prints nothing and defines no global; a host that wants the
// global Filter calls register_in_engine.
//
// The module opens libfilter_plugin.so.1 itself, found through its own run
// path, rather than linking it: so that when the library cannot be loaded (a
// prefix with the plug-in component alone lacks the host's platform libraries
// it needs) `require` fails with a message that says what is missing and what
// to install, not with the loader's bare text. A library the process has
// already loaded (a host that loaded the plug-in) is the one used, so the
// plug-in's code and state exist once in a process however it was loaded.
#include <dlfcn.h>

#include <cstring>

#include "FilterPlugin.h"

#ifndef FILTER_PLUGIN_FILE
#error "FILTER_PLUGIN_FILE is set by the build"
#endif

extern "C" FILTER_PLUGIN_API int luaopen_filter_plugin(lua_State* L) {
  void* library = dlopen(FILTER_PLUGIN_FILE, RTLD_NOW);
  if (library == nullptr) {
    const char* why = dlerror();
    if (why == nullptr) why = "unknown error";
    const bool host = std::strstr(why, "libfilter_host_") != nullptr;
    return luaL_error(
        L, "filter_plugin: cannot load the plug-in library " FILTER_PLUGIN_FILE " (%s): %s", why,
        host ? "it needs the host's platform libraries; install the host component "
               "as well (cmake --install BUILD --component host) or use the rock"
             : "install the plug-in component again, or use the rock");
  }
  using Open = int (*)(lua_State*);
  Open open = reinterpret_cast<Open>(dlsym(library, "filter_plugin_open_module"));
  if (open == nullptr)
    return luaL_error(L, "filter_plugin: the plug-in library " FILTER_PLUGIN_FILE
                         " is of another version: it has no filter_plugin_open_module");
  return open(L);
}
