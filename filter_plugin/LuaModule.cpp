// The plug-in as a Lua C module: `local fp = require "filter_plugin"` returns
// the module table built by the plug-in library (fp.filter, fp.kernels,
// fp._VERSION). It prints nothing and defines no global; a host that wants the
// global Filter calls register_in_engine. The module links
// libfilter_plugin.so.1, so the plug-in's code and state exist once in a
// process however it was loaded.
#include "LuaModuleApi.h"

extern "C" FILTER_PLUGIN_API int luaopen_filter_plugin(lua_State* L) {
  return filter_plugin_open_module(L);
}
