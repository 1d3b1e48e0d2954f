-- The Lua side of the benchmark, run by bench/run.sh in build/bin/engine:
--   bench.lua prepare DIR            test images (raw bytes) and kernels for the peers
--   bench.lua time REPS              Filter, a fresh bitmap alone and the copy floor on
--                                    4000 x 3000 RGB and gray
--   bench.lua scale REPS             Filter 0 on RGB images of 1, 4, 16 and 64 megapixels
--   bench.lua memory WIDTH HEIGHT    peak resident size around one Filter 0 call
-- Each measurement is one line "name image kernel milliseconds" (the median
-- of REPS calls, each from the call to its return, the new bitmap included).
local bitmap = require "bitmap"
local bench = require "bench"
local kernels = require "kernels"

function CallBack() end  -- status texts are not wanted here

local KERNELS = {0, 17, 33, 32}
local mode = arg[1]

local function image(width, height, format)
  local b = bitmap.new(width, height, format)
  bench.fill(b, width + height + format)
  return b
end

-- The median time of fn() in milliseconds, each result released before the next call.
local function median(reps, fn)
  local times = {}
  for i = 1, reps do
    collectgarbage("collect")
    local t0 = bench.clock()
    local result = fn()
    times[i] = (bench.clock() - t0) * 1000
    assert(result, "the call returned nothing")
    result = nil
  end
  collectgarbage("collect")
  table.sort(times)
  return times[math.floor((reps + 1) / 2)]
end

-- A fresh bitmap of the source's geometry holding its rows.
local function copyfloor(b)
  local c = bitmap.new(b:width(), b:height(), b:format(), b:stride())
  bench.copy(b, c)
  return c
end

local function emit(name, label, kernel, ms)
  io.write(string.format("%s %s %s %.3f\n", name, label, kernel, ms))
  io.flush()
end

local IMAGES = {{"rgb", 3}, {"gray", 5}}

if mode == "prepare" then
  local dir = assert(arg[2], "prepare needs a directory")
  for _, im in ipairs(IMAGES) do
    bench.rawsave(image(4000, 3000, im[2]), dir .. "/" .. im[1] .. ".raw")
  end
  local out = assert(io.open(dir .. "/kernels.txt", "w"))
  for _, n in ipairs(KERNELS) do
    local size, divisor, bias, weights = kernels.get(n)
    out:write(n, " ", size, " ", divisor, " ", bias, " ", table.concat(weights, " "), "\n")
  end
  out:close()
elseif mode == "time" then
  local reps = tonumber(arg[2]) or 9
  local name = bench.scalar and "scalar" or "ours"
  for _, im in ipairs(IMAGES) do
    local b = image(4000, 3000, im[2])
    if not bench.scalar then
      emit("alloc", im[1], "-", median(reps, function()
        return bitmap.new(b:width(), b:height(), b:format(), b:stride())
      end))
      emit("copy", im[1], "-", median(reps, function() return copyfloor(b) end))
    end
    for _, n in ipairs(KERNELS) do
      emit(name, im[1], n, median(reps, function() return Filter(b, n) end))
    end
  end
elseif mode == "scale" then
  local reps = tonumber(arg[2]) or 5
  for _, side in ipairs{1000, 2000, 4000, 8000} do
    local b = image(side, side, 3)
    emit("scale", side .. "x" .. side, 0, median(reps, function() return Filter(b, 0) end))
    emit("scalealloc", side .. "x" .. side, "-", median(reps, function()
      return bitmap.new(b:width(), b:height(), b:format(), b:stride())
    end))
    b = nil
    collectgarbage("collect")
  end
elseif mode == "memory" then
  local width, height = tonumber(arg[2]) or 12000, tonumber(arg[3]) or 8000
  local base = bench.maxrss()
  local b = image(width, height, 3)
  local before = bench.maxrss()
  local r = assert(Filter(b, 0))
  local after = bench.maxrss()
  io.write(string.format("memory %dx%d base_kib %d source_kib %d peak_kib %d bytes %d\n",
                         width, height, base, before, after, b:stride() * b:height()))
  r = nil
else
  error("usage: bench.lua prepare DIR | time REPS | scale REPS | memory WIDTH HEIGHT")
end
