-- SPDX-License-Identifier: MIT
-- The plug-in in a few lines: filters the image IN into OUT with a built-in
-- kernel, by number (0-49) or by name (blur1_3x3, any case). Runs under the host
-- program and under stock lua5.1 or LuaJIT with the plug-in's Lua modules on
-- LUA_CPATH. The command filter-image does the same for pipes and batches.
-- Usage: filter-host-engine filter.lua IN OUT KERNEL
local input, output, kernel = ...
if not (input and output and kernel) then
  io.stderr:write("usage: filter.lua IN OUT KERNEL   (KERNEL: 0 to 49, or a name such as blur1_3x3)\n")
  os.exit(2)
end
local fp = require "filter_plugin"
local bitmap = require "filter_plugin.bitmap"

local image = assert(bitmap.load(input))
local filtered, reason = fp.filter(image, tonumber(kernel) or kernel)
if not filtered then
  io.stderr:write("filter.lua: ", reason, "\n")
  os.exit(1)
end
local saved, problem = filtered:save(output)
if not saved then
  io.stderr:write("filter.lua: ", problem, "\n")
  os.exit(1)
end
print(("%s: %dx%d, kernel %s"):format(output, filtered:width(), filtered:height(), kernel))
