-- SPDX-License-Identifier: MIT
-- Run by the installed host program, or by a stock interpreter with LUA_CPATH
-- pointing into the install prefix: the plug-in's module and its bitmap and
-- kernels modules must load from there, define no global, and filter and save
-- an image; where the global Filter is defined (the host program, or
-- package.loadlib of register_in_engine when FILTER_PLUGIN names the library),
-- it must filter too, reporting through CallBack. Prints "installed: OK".
local library = os.getenv("FILTER_PLUGIN")
if Filter == nil and library then
  assert(package.loadlib(library, "register_in_engine"))()
  require "bitmap"
end

local function globals()
  local names = {}
  for k in pairs(_G) do names[#names + 1] = tostring(k) end
  table.sort(names)
  return table.concat(names, " ")
end
local before = globals()
local fp = require "filter_plugin"
local bitmap = require "filter_plugin.bitmap"
local kernels = require "filter_plugin.kernels"
assert(globals() == before, "the modules define no global")
assert(type(fp._VERSION) == "string" and fp._VERSION:match("^%d+%.%d+%.%d+$"), "fp._VERSION")
assert(#fp.kernels == 50 and kernels.count == 50, "the catalogue")
local size, divisor = kernels.get(0)
assert(size == 3 and divisor == 98 and fp.kernels[1].divisor == 98, "kernel 0")

local image = bitmap.new(9, 7, bitmap.GRAY8)
for y = 0, 6 do for x = 0, 8 do image:set(x, y, 50) end end
local result = assert(fp.filter(image, "blur1_3x3"))
for y = 0, 6 do for x = 0, 8 do assert(result:get(x, y) == 50, "pixel") end end
assert(result:save("installed.pgm"))
assert(bitmap.load("installed.pgm"):bytes() == result:bytes(), "saved and loaded back")
os.remove("installed.pgm")

if Filter ~= nil then
  local statuses = {}
  function CallBack(s) statuses[#statuses + 1] = s return function() end end
  local plain = Filter(image, 0)
  assert(statuses[#statuses] == "Filter:OK", "status " .. tostring(statuses[#statuses]))
  assert(plain:bytes() == result:bytes(), "Filter and fp.filter agree")
end
print("installed: OK")
