-- SPDX-License-Identifier: MIT
-- Filter's band streaming seen from the script: the progress reports for images
-- of 399, 400, 449 and 1000 rows (one band; 49 bands of 8; 50 bands of 8 and the
-- rest; 49 bands of 20), and results equal to the whole-image reference however
-- the image was split, for gray and RGB, symmetric and asymmetric kernels.
local H = dofile((arg[0]:match("^(.*/)") or "./") .. "harness.lua")

local function series(count, percentage)
  local list = {}
  for i = 0, count - 1 do list[#list + 1] = percentage(i) end
  return list
end

local sequences = {
  [399] = { 0 },
  [400] = series(49, function(i) return 2 * i end),
  [449] = series(50, function(i) return math.floor(8 * i * 100 / 449) end),
  [1000] = series(49, function(i) return 2 * i end),
}
assert(sequences[449][2] == 1 and sequences[449][3] == 3 and sequences[449][50] == 87)

local asym = {}
for i = 1, 25 do asym[i] = (i * 5) % 9 - 3 end
local asymReversed = {}
for i = 25, 1, -1 do asymReversed[#asymReversed + 1] = asym[i] end
local asymTable = { 5, 3 }
for _, w in ipairs(asym) do asymTable[#asymTable + 1] = w end
asymTable[#asymTable + 1] = "end"

local cases = {}
for _, rows in ipairs { 399, 400, 449, 1000 } do
  local statuses = H.progress(sequences[rows], "Filter:OK")
  local gray = H.image(9, rows, 5)
  local rgb = H.image(6, rows, 3, { stride = 20 })
  local size, divisor, bias, weights = H.builtin(2)
  cases[#cases + 1] = { rows .. " rows, gray, built-in 2", Filter, { gray, 2 }, statuses,
                        H.equals(H.expected(gray, size, divisor, bias, weights)) }
  size, divisor, bias, weights = H.builtin(35)
  cases[#cases + 1] = { rows .. " rows, rgb, built-in 35", Filter, { rgb, 35 }, statuses,
                        H.equals(H.expected(rgb, size, divisor, bias, weights)) }
  cases[#cases + 1] = { rows .. " rows, rgb, asymmetric table", Filter, { rgb, asymTable }, statuses,
                        H.equals(H.expected(rgb, 5, 3, 0, asymReversed)) }
end

-- A run that starts where the last one ended within 10 seconds loses its first
-- report to the throttle.
local small = H.image(4, 20, 5)
cases[#cases + 1] = { "first run at 0", Filter, { small, 0 }, { "Filter:%0", "Filter:OK" },
                      function(r) return r ~= nil, "no result" end }
cases[#cases + 1] = { "repeat of 0 dropped", Filter, { small, 0 }, { "Filter:OK" },
                      function(r) return r ~= nil, "no result" end }

H.run(cases)
H.finish()
