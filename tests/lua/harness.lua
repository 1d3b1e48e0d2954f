-- SPDX-License-Identifier: MIT
-- Shared by the Lua-level Filter tests: loads the plug-in when the script runs in
-- the stock interpreter, records every status message, builds test images, runs
-- tables of cases { name, call, args, statuses, result } and reports failures.
-- Each script is one process, so the progress throttle starts fresh in each.
local H = {}

if Filter == nil then
  -- Stock lua5.1: the bitmap module from LUA_CPATH, the plug-in from FILTER_PLUGIN.
  require "bitmap"
  local plugin = assert(os.getenv("FILTER_PLUGIN"), "FILTER_PLUGIN is not set")
  assert(package.loadlib(plugin, "register_in_engine"))()
end
assert(type(Filter) == "function", "the plug-in did not define Filter")

local reference = require "reference"
local kernels = require "kernels"

H.statuses = {}
H.hook = nil           -- called with each status before it is recorded
local lastProgress = nil

function CallBack(status)
  if H.hook then H.hook(status) end
  H.statuses[#H.statuses + 1] = status
  local p = status:match("^Filter:%%(%-?%d+)$")
  if p then lastProgress = tonumber(p) end
  return function() end
end

-- Arguments that may hold nils.
function H.pack(...) return { n = select("#", ...), ... } end

-- A deterministic byte stream (a small LCG), so failures can be reproduced.
local function generator(seed)
  local state = seed
  return function()
    state = (state * 1103515245 + 12345) % 2147483648
    return math.floor(state / 65536) % 256
  end
end

-- Bitmap of the given geometry; pattern "random" (seeded), "ramp" or a number.
-- Row padding is zero, as the host's new buffers are.
function H.image(width, height, format, opts)
  opts = opts or {}
  local channels = format == 5 and 1 or 3
  local stride = opts.stride or math.ceil(width * channels / 4) * 4
  local nextByte = generator(opts.seed or (width * 7919 + height * 104729 + format))
  local rows = {}
  for y = 0, height - 1 do
    local row = {}
    for i = 1, width * channels do
      local v
      if opts.pattern == "ramp" then v = (i * 13 + y * 7) % 256
      elseif type(opts.pattern) == "number" then v = opts.pattern
      else v = nextByte() end
      row[i] = string.char(v)
    end
    rows[#rows + 1] = table.concat(row) .. string.rep("\0", stride - width * channels)
  end
  return Bitmap.frombytes(width, height, format, table.concat(rows), stride, opts.resolution)
end

-- The reference result for bitmap b and a kernel given row by row from the top left.
function H.expected(b, size, divisor, bias, weights)
  local channels = b:format() == 5 and 1 or 3
  return reference.filter(b:bytes(), b:width(), b:height(), channels, b:stride(), size, divisor, bias, weights)
end

function H.builtin(n)
  local size, divisor, bias, weights = kernels.get(n)
  return size, divisor, bias, weights
end

-- Result checks: each returns true, or false and a reason.
function H.none(...)
  if select("#", ...) == 0 then return true end
  return false, "expected no result, got " .. tostring((...))
end

function H.equals(expected)
  return function(r, ...)
    if select("#", ...) ~= 0 then return false, "more than one result" end
    if type(r) ~= "userdata" then return false, "expected a bitmap, got " .. tostring(r) end
    local got = r:bytes()
    if got == expected then return true end
    for i = 1, math.max(#got, #expected) do
      if got:byte(i) ~= expected:byte(i) then
        return false, ("first difference at byte %d: %s, expected %s"):format(
          i - 1, tostring(got:byte(i)), tostring(expected:byte(i)))
      end
    end
    return false, "lengths differ"
  end
end

function H.raises(pattern)
  return { raises = pattern }
end

-- Progress messages for the given percentages, then the final status.
function H.progress(percentages, final)
  local list = {}
  for _, p in ipairs(percentages) do list[#list + 1] = "Filter:%" .. p end
  list[#list + 1] = final
  return list
end

local function describe(list)
  return "{" .. table.concat(list, ", ") .. "}"
end

-- A repeat of the last percentage sent is dropped by the throttle; a run on 400
-- rows (ending at 96) moves it on before a case that starts where the last ended.
local primer
local function prime(expected)
  local first = expected[1] and expected[1]:match("^Filter:%%(%d+)$")
  if not first or tonumber(first) ~= lastProgress then return end
  primer = primer or H.image(1, 400, 5, { pattern = 0 })
  Filter(primer, 0)
end

-- A cancellation request left in this directory's semaphore by an earlier process
-- whose id matched ours in its low eight bits would stop the first case: one
-- throwaway run consumes it.
Filter(H.image(1, 1, 5), 0)

local failures, count = {}, 0

-- case = { name, call, args (table or function giving one), statuses, result check,
--          hook = optional function(status) }
function H.run(cases)
  for _, c in ipairs(cases) do
    local name, call, args, statuses, check = c[1], c[2], c[3], c[4], c[5]
    count = count + 1
    if type(args) == "function" then args = args() end
    prime(statuses)
    H.statuses, H.hook = {}, c.hook
    local results = H.pack(pcall(call, unpack(args, 1, args.n or #args)))
    H.hook = nil
    local problem
    if type(check) == "table" and check.raises then
      if results[1] then problem = "expected an error"
      elseif not tostring(results[2]):match(check.raises) then problem = "error " .. tostring(results[2]) end
    elseif not results[1] then
      problem = "raised " .. tostring(results[2])
    else
      local ok, why = check(unpack(results, 2, results.n))
      if not ok then problem = why end
    end
    if not problem and describe(H.statuses) ~= describe(statuses) then
      problem = "statuses " .. describe(H.statuses) .. ", expected " .. describe(statuses)
    end
    if problem then failures[#failures + 1] = name .. ": " .. problem end
  end
end

-- Ends the script: an error (exit status 1) listing the failed cases, if any.
function H.finish()
  collectgarbage("collect")
  if #failures > 0 then
    error(("%d of %d cases failed:\n  %s"):format(#failures, count, table.concat(failures, "\n  ")), 0)
  end
  print(("%d cases passed"):format(count))
end

return H
