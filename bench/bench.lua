-- SPDX-License-Identifier: MIT
-- The Lua side of the benchmark, run by bench/run.sh in build/bin/engine:
--   bench.lua prepare DIR            test images (raw bytes) and kernels for the peers
--   bench.lua time REPS              Filter, a fresh bitmap alone and the copy floor on
--                                    4000 x 3000 RGB and gray
--   bench.lua scale REPS             Filter 0 on RGB images of 1, 4, 16 and 64 megapixels
--   bench.lua memory WIDTH HEIGHT    peak resident size around one Filter 0 call
--   bench.lua goals REPS [PAIRS]     Filter on every (image, kernel) pair of the goals
--                                    (DIR/goals.txt, written by prepare): the 3x3, 9x9
--                                    and 11x11 kernels on RGB and gray at 2000 x 1500
--                                    and 4000 x 3000, all 50 built-ins on RGB, random
--                                    script kernels 3x3 to 15x15 (3x3 to 7x7 on every
--                                    goal image), or on the pairs of the file PAIRS; each
--                                    image's copy floor; the path taken
--   bench.lua threads REPS           Filter 0, 33 and 32 and the copy floor on 4000 x 3000
--                                    RGB with the threads of the environment (FILTER_THREADS)
--   bench.lua scaling REPS           Filter 33, 32 and 0 on 4000 x 3000 and 2000 x 1500,
--                                    RGB and gray, on 1, 2, 4, 8 and the default threads,
--                                    interleaved; the best of REPS calls
--   bench.lua single REPS            the same work on one thread, for one process per core
--   bench.lua slabs REPS             fp.filter (slabs), Filter (bands) and the engine's
--                                    whole-image call into a warm destination: 33, 32 and 0
--                                    on 4000 x 3000 and 2000 x 1500 RGB, on 1, 2, 4, 8 and
--                                    the default threads, interleaved; the median of REPS
--   bench.lua slabsingle REPS        fp.filter on one thread, for one process per core
--   bench.lua huge REPS              20000 x 20000 gray in memory, built-in 5: fp.filter,
--                                    the engine into a warm destination, a zeroed bitmap.new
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

-- The goals' images: label, width, height, format.
local GOAL_IMAGES = {
  {"rgb2000", 2000, 1500, 3}, {"gray2000", 2000, 1500, 5},
  {"rgb4000", 4000, 3000, 3}, {"gray4000", 4000, 3000, 5},
}

-- A script's own kernel: random, not symmetric, weights `low`..`high`,
-- divisor the sum of the weights (or 1), in record order (row by row from
-- the top left). A fixed generator keeps the kernels the same in every run.
local seed = 12345
local function rand(n)
  seed = (seed * 1103515245 + 12345) % 2147483648
  return seed % n
end
local function randomkernel(size, low, high)
  local w, sum = {}, 0
  for i = 1, size * size do
    w[i] = low + rand(high - low + 1)
    sum = sum + w[i]
  end
  return size, sum > 0 and sum or 1, 0, w
end

-- Filter's kernel table for a record-order kernel: weights last first, then 'end'.
local function spec(size, divisor, w)
  local t = {size, divisor}
  for i = #w, 1, -1 do t[#t + 1] = w[i] end
  t[#t + 1] = "end"
  return t
end

-- Every kernel of the goals: label, size, divisor, bias, weights.
local function goalkernels()
  local list = {}
  for n = 0, 49 do
    local size, divisor, bias, w = kernels.get(n)
    list[#list + 1] = {tostring(n), size, divisor, bias, w}
  end
  for size = 3, 15, 2 do
    for _, r in ipairs{{"s", -4, 4}, {"l", -200, 199}} do
      local s, d, b, w = randomkernel(size, r[2], r[3])
      list[#list + 1] = {"r" .. size .. r[1], s, d, b, w}
    end
  end
  return list
end

-- The (image, kernel) pairs of the goals.
local function goalpairs()
  local pairs_ = {}
  for _, im in ipairs(GOAL_IMAGES) do
    for _, k in ipairs{"0", "17", "33", "32"} do pairs_[#pairs_ + 1] = {im[1], k} end
  end
  for _, im in ipairs{"rgb2000", "rgb4000"} do
    for n = 0, 49 do
      if n ~= 0 and n ~= 17 and n ~= 33 and n ~= 32 then pairs_[#pairs_ + 1] = {im, tostring(n)} end
    end
  end
  -- The small random kernels on every goal image, the larger ones at 2000 x 1500.
  for size = 3, 15, 2 do
    for _, im in ipairs(GOAL_IMAGES) do
      if size <= 7 or im[2] == 2000 then
        pairs_[#pairs_ + 1] = {im[1], "r" .. size .. "s"}
        pairs_[#pairs_ + 1] = {im[1], "r" .. size .. "l"}
      end
    end
  end
  return pairs_
end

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
  for _, im in ipairs(GOAL_IMAGES) do
    bench.rawsave(image(im[2], im[3], im[4]), dir .. "/" .. im[1] .. ".raw")
  end
  out = assert(io.open(dir .. "/goalkernels.txt", "w"))
  for _, k in ipairs(goalkernels()) do
    out:write(k[1], " ", k[2], " ", k[3], " ", k[4], " ", table.concat(k[5], " "), "\n")
  end
  out:close()
  out = assert(io.open(dir .. "/goals.txt", "w"))
  for _, p in ipairs(goalpairs()) do out:write(p[1], " ", p[2], "\n") end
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
elseif mode == "goals" then
  local reps = tonumber(arg[2]) or 5
  local list = goalpairs()
  if arg[3] then  -- only the pairs of this file, one "image kernel" a line
    list = {}
    for line in io.lines(arg[3]) do
      local im, k = line:match("^(%S+) (%S+)$")
      if im then list[#list + 1] = {im, k} end
    end
  end
  io.write("path ", bench.path, "\n")
  local byname = {}
  for _, k in ipairs(goalkernels()) do
    local n = tonumber(k[1])
    byname[k[1]] = n or spec(k[2], k[3], k[5])
  end
  local current, b = nil, nil
  for _, p in ipairs(list) do
    if p[1] ~= current then
      b = nil
      collectgarbage("collect")
      for _, im in ipairs(GOAL_IMAGES) do
        if im[1] == p[1] then b = image(im[2], im[3], im[4]) end
      end
      current = p[1]
      emit("goalcopy", current, "-", median(reps, function() return copyfloor(b) end))
    end
    local k = byname[p[2]]
    emit("goal", p[1], p[2], median(reps, function() return Filter(b, k) end))
  end
elseif mode == "threads" then
  local reps = tonumber(arg[2]) or 5
  local b = image(4000, 3000, 3)
  emit("threadscopy", "rgb4000", "-", median(reps, function() return copyfloor(b) end))
  for _, n in ipairs{0, 33, 32} do
    emit("threads", "rgb4000", n, median(reps, function() return Filter(b, n) end))
  end
elseif mode == "scaling" or mode == "single" then
  local reps = tonumber(arg[2]) or 5
  local counts = mode == "single" and {1} or {1, 2, 4, 8, 0}
  for _, im in ipairs{{"rgb4000", 4000, 3000, 3}, {"rgb2000", 2000, 1500, 3},
                      {"gray4000", 4000, 3000, 5}, {"gray2000", 2000, 1500, 5}} do
    local b = image(im[2], im[3], im[4])
    if mode == "scaling" then
      -- The destination alone: the host makes it on the calling thread.
      local fresh
      for _ = 1, reps do
        local t = median(1, function() return bitmap.new(im[2], im[3], im[4]) end)
        if not fresh or t < fresh then fresh = t end
      end
      emit("newbitmap", im[1], "-", fresh)
    end
    for _, k in ipairs{33, 32, 0} do
      local best = {}
      for _ = 1, reps do
        for i, n in ipairs(counts) do
          bench.threads(n)
          local t = median(1, function() return Filter(b, k) end)
          if not best[i] or t < best[i] then best[i] = t end
        end
      end
      for i, n in ipairs(counts) do
        bench.threads(n)
        emit(mode, im[1], k .. "@" .. (n == 0 and "default" or n) .. "=" .. bench.threads(), best[i])
      end
    end
    b = nil
    collectgarbage("collect")
  end
  bench.threads(0)
elseif mode == "slabs" or mode == "slabsingle" then
  local fp = require "filter_plugin"
  local reps = tonumber(arg[2]) or 5
  local counts = mode == "slabsingle" and {1} or {1, 2, 4, 8, 0}
  for _, im in ipairs{{"rgb4000", 4000, 3000, 3}, {"rgb2000", 2000, 1500, 3}} do
    local b = image(im[2], im[3], im[4])
    local warm = bitmap.new(im[2], im[3], im[4])
    for _, k in ipairs{33, 32, 0} do
      local times = {}
      local function add(key, t)
        times[key] = times[key] or {}
        table.insert(times[key], t)
      end
      for _ = 1, reps do
        for _, n in ipairs(counts) do
          add("module@" .. n, median(1, function() return fp.filter(b, k, { threads = n }) end))
          if mode == "slabs" then
            bench.threads(n)
            add("filter@" .. n, median(1, function() return Filter(b, k) end))
            bench.threads(0)
            add("engine@" .. n, median(1, function() return bench.engine(b, warm, k, n) end))
          end
        end
      end
      for key, list in pairs(times) do
        table.sort(list)
        local call, n = key:match("(%a+)@(%d+)")
        emit(call, im[1], k .. "@" .. (n == "0" and "default" or n), list[math.floor((#list + 1) / 2)])
      end
    end
    b, warm = nil, nil
    collectgarbage("collect")
  end
elseif mode == "huge" then
  -- Gray: bitmap.new holds at most 1 GiB, which a 20000 x 20000 RGB image passes.
  local fp = require "filter_plugin"
  local reps = tonumber(arg[2]) or 3
  local b = image(20000, 20000, 5)
  local warm = bitmap.new(20000, 20000, 5)
  emit("huge", "gray20000", "fp.filter", median(reps, function() return fp.filter(b, 5) end))
  emit("huge", "gray20000", "engine", median(reps, function() return bench.engine(b, warm, 5) end))
  warm = nil
  collectgarbage("collect")
  emit("huge", "gray20000", "bitmap.new", median(reps, function() return bitmap.new(20000, 20000, 5) end))
else
  error("usage: bench.lua prepare DIR | time REPS | scale REPS | memory WIDTH HEIGHT | goals REPS | threads REPS | scaling REPS | single REPS | slabs REPS | slabsingle REPS | huge REPS")
end
