-- SPDX-License-Identifier: MIT
-- Cancellation from another process: the script's CallBack runs filter-cancel
-- (its path is the first argument) with the script's own process id, and the
-- request is seen by the probe before the next band. Usage: SCRIPT FILTER_CANCEL
local H = dofile((arg[0]:match("^(.*/)") or "./") .. "harness.lua")

local cancelTool = assert(arg[1], "usage: filter_cancel.lua FILTER_CANCEL")
local pid = assert(io.open("/proc/self/stat")):read("*n")

local function cancel()
  local status = os.execute(("%q %d"):format(cancelTool, pid))
  assert(status == 0 or status == true, "filter-cancel failed")
end

-- A CallBack hook that asks for cancellation on the given status.
local function cancelOn(status)
  return function(s) if s == status then cancel() end end
end

local tall = H.image(5, 1000, 5)
local short = H.image(5, 100, 3)
local size, divisor, bias, weights = H.builtin(0)
local tallResult = H.equals(H.expected(tall, size, divisor, bias, weights))
local shortResult = H.equals(H.expected(short, size, divisor, bias, weights))

H.run {
  { "cancelled after the report for 2", Filter, { tall, 0 }, { "Filter:%0", "Filter:%2", "Filter:FALSE" },
    H.none, hook = cancelOn("Filter:%2") },
  -- the request was consumed: the next run goes through
  { "next run completes", Filter, { tall, 0 }, H.progress({ 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28,
    30, 32, 34, 36, 38, 40, 42, 44, 46, 48, 50, 52, 54, 56, 58, 60, 62, 64, 66, 68, 70, 72, 74, 76, 78, 80, 82, 84,
    86, 88, 90, 92, 94, 96 }, "Filter:OK"), tallResult },
  { "request before the run", function(...) cancel() return Filter(...) end, { tall, 0 }, { "Filter:FALSE" },
    H.none },
  -- one band, one probe: a request made during it waits for the next probe
  { "request during a single band", Filter, { short, 0 }, { "Filter:%0", "Filter:OK" }, shortResult,
    hook = cancelOn("Filter:%0") },
  { "left-over request stops the next run", Filter, { short, 0 }, { "Filter:FALSE" }, H.none },
}
H.finish()
