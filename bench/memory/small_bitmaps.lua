-- SPDX-License-Identifier: MIT
-- Peak memory of a script that makes and drops small bitmaps: COUNT bitmaps of
-- 36 x 36 RGB (3888 bytes of pixels each, below the size that steps the
-- collector on its own), with LIVE megabytes of Lua data held meanwhile (a
-- script's own tables, which make the collector's pauses longer). Run by the
-- host program: filter-host-engine small_bitmaps.lua [COUNT [LIVE]]. Prints the
-- process's peak resident size (VmHWM) and the peak above the start.
local count = tonumber(arg and arg[1]) or 1000000
local live = tonumber(arg and arg[2]) or 0
local side = tonumber(arg and arg[3]) or 36
local function status(field)
  local f = assert(io.open("/proc/self/status"))
  local text = f:read("*a")
  f:close()
  return tonumber(text:match(field .. ":%s*(%d+)"))
end
local held = {}
for i = 1, live * 1024 * 1024 / 40 do held[i] = i end -- about 40 bytes a number slot and its share
collectgarbage("collect")
local base = status("VmRSS")
for i = 1, count do local b = Bitmap.new(side, side, 3) end
io.write(string.format("count %d live %d MB: peak %d kB, %d kB above the start\n", count, live,
                       status("VmHWM"), status("VmHWM") - base))
