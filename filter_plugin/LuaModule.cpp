// The plug-in as a Lua C module: `require "filter_plugin"` defines the global
// Filter exactly as register_in_engine does and returns a table holding that
// same function and the version text. The module links libfilter_plugin.so.1,
// so the plug-in's code and state exist once in a process however it was loaded.
#include "FilterPlugin.h"

#ifndef FILTER_PLUGIN_VERSION
#error "FILTER_PLUGIN_VERSION is set by the build"
#endif

extern "C" FILTER_PLUGIN_API int luaopen_filter_plugin(lua_State* L) {
  register_in_engine(L);
  lua_createtable(L, 0, 2);                    /* module */
  lua_getfield(L, LUA_GLOBALSINDEX, "Filter"); /* module Filter */
  lua_setfield(L, -2, "Filter");               /* module */
  lua_pushliteral(L, FILTER_PLUGIN_VERSION);   /* module version */
  lua_setfield(L, -2, "version");              /* module */
  return 1;
}
