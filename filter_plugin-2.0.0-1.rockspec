-- SPDX-License-Identifier: MIT
-- The plug-in as a Lua rock: `luarocks make` builds it with CMake and installs
-- into the tree's C module folder filter_plugin.so (require "filter_plugin"),
-- filter_plugin/bitmap.so and filter_plugin/kernels.so (require
-- "filter_plugin.bitmap", "filter_plugin.kernels"); the plug-in library and
-- the host platform libraries they load go to the rock's own folder (libs/),
-- and so do the examples (share/filter_plugin/examples). The command
-- filter-image (bin/) runs filter_plugin.cli, installed in the tree's Lua
-- folder. Nothing is fetched: the rock is built from this source tree.
rockspec_format = "3.0"
package = "filter_plugin"
version = "2.0.0-1"
source = {
  url = "git+file:///filter_plugin",  -- not used by `luarocks make` in a checkout
}
description = {
  summary = "Convolution image filters for a Lua 5.1 image host",
  detailed = [[
fp.filter(bitmap, spec [, options]) returns a new bitmap filtered with one of
50 built-in convolution kernels or with a kernel of the script's own, streamed
in bands with progress reports and cancellation; filter_plugin.bitmap loads
and saves PNG, JPEG, BMP and PNM images.]],
  license = "MIT",
}
dependencies = {
  "lua >= 5.1, < 5.2",
}
build = {
  type = "cmake",
  variables = {
    CMAKE_BUILD_TYPE = "Release",
    CMAKE_INSTALL_PREFIX = "$(PREFIX)",
    FILTER_LUA_CMOD_DIR = "$(LIBDIR)",
    FILTER_LUA_LMOD_DIR = "$(LUADIR)",
    FILTER_TESTS = "OFF",
    FILTER_HOST_PROGRAMS = "OFF",
    FILTER_ROCK = "ON",
  },
}
