-- Run by the installed host program (or the stock interpreter) from the install
-- prefix: the `kernels` module, the plug-in's Filter and the `bitmap` module
-- must all load from there. Prints "installed: OK".
if Filter == nil then
  -- The plug-in first, so that it finds the host's libraries by itself.
  assert(package.loadlib(assert(os.getenv("FILTER_PLUGIN")), "register_in_engine"))()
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
