-- SPDX-License-Identifier: MIT
-- One large-image run for bench/large.sh, in the host program: load, Filter
-- with one kernel, save; prints the geometry, the storage, the seconds of each
-- step and the process's peak resident memory (KiB), tab-separated. With
-- "made", the result is made as the output file first (bitmap:output), as
-- the command line does; with "encoded", it is encoded at the save.
-- Usage: engine bench/large.lua IN OUT KERNEL [made|encoded]
local bench = require "bench"
local input, output, kernel, how = arg[1], arg[2], tonumber(arg[3]), arg[4] or "made"
local t0 = bench.clock()
local b = assert(Bitmap.load(input))
if how == "made" then assert(b:output(output)) end
local t1 = bench.clock()
local r = assert(Filter(b, kernel), "the filter failed")
local t2 = bench.clock()
assert(r:save(output))
local t3 = bench.clock()
print(("%d\t%d\t%s\t%.3f\t%.3f\t%.3f\t%d"):format(b:width(), b:height(),
  Bitmap.spill and select(1, Bitmap.spill()) or "-", t1 - t0, t2 - t1, t3 - t2, bench.maxrss()))
