-- Run by the installed host program, or by a stock interpreter with LUA_CPATH
-- pointing into the install prefix: the plug-in (through `require`, or through
-- package.loadlib when FILTER_PLUGIN names the library), the `bitmap` and
-- `kernels` modules must all load from there. Prints "installed: OK".
if Filter == nil then
  local library = os.getenv("FILTER_PLUGIN")
  if library then
    assert(package.loadlib(library, "register_in_engine"))()
  else
    local plugin = require "filter_plugin"
    assert(plugin.Filter == Filter, "module.Filter is the global Filter")
    assert(type(plugin.version) == "string" and plugin.version:match("^%d+%.%d+%.%d+$"), "module.version")
  end
  require "bitmap"
end
local kernels = require "kernels"
assert(kernels.count == 50, "kernels.count")
local size, divisor = kernels.get(0)
assert(size == 3 and divisor == 98, "kernels.get(0)")

local statuses = {}
function CallBack(s) statuses[#statuses + 1] = s return function() end end
local image = Bitmap.new(9, 7, Bitmap.GRAY8)
for y = 0, 6 do for x = 0, 8 do image:set(x, y, 50) end end
local result = Filter(image, 0)
assert(statuses[#statuses] == "Filter:OK", "status " .. tostring(statuses[#statuses]))
for y = 0, 6 do for x = 0, 8 do assert(result:get(x, y) == 50, "pixel") end end
print("installed: OK")
