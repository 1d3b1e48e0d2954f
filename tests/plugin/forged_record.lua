-- SPDX-License-Identifier: MIT
-- Userdata forged into bitmaps through the debug library, in a stock interpreter
-- (lua5.1 or luajit) with the plug-in and the `bitmap` module loaded: an open
-- file (16 bytes under LuaJIT, a record's size), a proxy, and a file entered into
-- a registry table of the kind that once listed the live records. None may be
-- read as a bitmap: the methods refuse them, Filter reports and fails, and the
-- state closes without touching them. Prints "forged: OK".
assert(package.loadlib(assert(os.getenv("FILTER_PLUGIN")), "register_in_engine"))()
require "bitmap"

local statuses = {}
function CallBack(s) statuses[#statuses + 1] = s return function() end end

local registry = debug.getregistry()
local mt = registry.LBitmap
local file = io.tmpfile()
local proxy = newproxy(false)
local listed = io.tmpfile()
registry["LBitmap.records"] = setmetatable({[listed] = true}, {__mode = "k"})
for _, forged in ipairs({file, proxy, listed}) do
  debug.setmetatable(forged, mt)
end

-- {what, call, the function the error names}; LuaJIT names a method call's self
-- as argument #1 where lua5.1 says "bad self", so only the name and reason count.
local cases = {
  {"file:width()", function() return file:width() end, "'width'"},
  {"listed:width()", function() return listed:width() end, "'width'"},
  {"proxy.height(proxy)", function() return proxy.height(proxy) end, "'height'"},
  {"tostring(file)", function() return tostring(file) end, "'__tostring'"},
}
for _, c in ipairs(cases) do
  local ok, message = pcall(c[2])
  assert(not ok, c[1] .. " was taken as a bitmap")
  assert(message:find(c[3], 1, true) and message:find("(not a bitmap record)", 1, true),
         c[1] .. ": " .. tostring(message))
end
for _, forged in ipairs({file, proxy, listed}) do
  statuses = {}
  assert(Filter(forged, 0) == nil, "Filter took a forged bitmap")
  assert(statuses[#statuses] == "Filter:FAIL", "status " .. tostring(statuses[#statuses]))
end
-- A real bitmap still works beside them.
local image = Bitmap.new(5, 4, Bitmap.GRAY8)
assert(Filter(image, 0):width() == 5)
-- Their finalizer leaves them alone (the collector and lua_close run it).
file, proxy, listed = nil, nil, nil
collectgarbage("collect")
collectgarbage("collect")
print("forged: OK")
