-- SPDX-License-Identifier: MIT
-- Makes the sample images sample.png (RGB, 1200x900) and sample-gray.png (its
-- luminance) beside this script, or in the directory given as first argument.
-- Deterministic: the same bytes on every run. Panels show what each kind of
-- filter does: hard-edged shapes (edge, emboss), a radial star and fine lines
-- (blur, sharpen), checkerboards, a zone plate and a patch of noise.
-- Run:  build/bin/engine examples/data/make-samples.lua
--   or: LUA_CPATH='build/lib/lua/?.so;;' lua5.1 examples/data/make-samples.lua
local Bitmap = require "filter_plugin.bitmap"

local W, H = 1200, 900
local outdir = arg and arg[1] or (arg and arg[0] and arg[0]:match("^(.*)/[^/]*$")) or "."

local floor, sqrt, cos, atan2, pi = math.floor, math.sqrt, math.cos, math.atan2, math.pi

local function clamp(v)
  v = floor(v + 0.5)
  if v < 0 then return 0 elseif v > 255 then return 255 end
  return v
end

-- Park-Miller generator: every product stays below 2^53, so it is exact in
-- Lua's doubles and gives the same sequence everywhere.
local seed = 20240601
local function random()
  seed = (seed * 16807) % 2147483647
  return seed / 2147483647
end

local function inside(x, y, x0, y0, x1, y1) return x >= x0 and x < x1 and y >= y0 and y < y1 end

local function background(x, y)
  return 40 + 150 * x / W, 60 + 120 * y / H, 180 - 100 * (x + y) / (W + H)
end

local function shapes(x, y)
  local dx, dy = x - 170, y - 170
  local d2 = dx * dx + dy * dy
  if d2 < 110 * 110 then return 220, 40, 40 end                      -- red disc
  if inside(x, y, 300, 80, 520, 250) then                            -- blue block with a hole
    if inside(x, y, 370, 130, 450, 200) then return nil end
    return 30, 60, 200
  end
  if y >= 280 and y < 400 and math.abs(x - 420) < (y - 280) then    -- yellow triangle
    return 240, 220, 30
  end
  dx, dy = x - 170, y - 340
  d2 = dx * dx + dy * dy
  if d2 < 60 * 60 and d2 >= 40 * 40 then return 40, 180, 70 end     -- green ring
  if x >= 60 and x < 290 and y >= 300 and y < 410 and x % 16 < 4 and y % 16 < 4 then
    return 250, 250, 250                                             -- grid of dots
  end
  return nil
end

local function star(x, y)
  local dx, dy = x - 880, y - 230
  local r = sqrt(dx * dx + dy * dy)
  if r >= 190 then return nil end
  if r < 3 then return 128, 128, 128 end
  local v = floor((atan2(dy, dx) + pi) / (2 * pi) * 72) % 2 == 0 and 20 or 235
  return v, v, v
end

local function lines(x, y)
  -- five blocks of one-pixel lines, spaced 2, 3, 4, 6 and 8 pixels apart,
  -- vertical in the upper half, horizontal in the lower, on white
  local block = floor((x - 40) / 104)
  local gap = ({ 2, 3, 4, 6, 8 })[block + 1]
  local on
  if y < 540 then on = (x - 40) % gap == 0 else on = (y - 540) % gap == 0 end
  if (x + y) % 23 == 0 and y >= 600 then on = true end             -- sparse diagonals
  if on then return 10, 10, 10 end
  return 245, 245, 245
end

local function checkers(x, y)
  local cell = ({ 1, 2, 4, 8 })[floor((x - 40) / 130) + 1]
  local v = (floor((x - 40) / cell) + floor((y - 660) / cell)) % 2 == 0 and 0 or 255
  return v, v, v
end

local function zoneplate(x, y)
  local dx, dy = x - 740, y - 670
  local v = 128 + 127 * cos(pi * (dx * dx + dy * dy) / 600)  -- below Nyquist across the panel
  return v, v * 0.8 + 25, 255 - v
end

local function noise(x, y)
  local n = (random() + random() + random() - 1.5) * 90
  local base = 90 + 80 * (y - 480) / 380
  return base + n, base + n * 0.7, 140 + n * 0.5
end

local function pixel(x, y)
  local r, g, b
  if inside(x, y, 40, 40, 560, 420) then r, g, b = shapes(x, y)
  elseif inside(x, y, 620, 40, 1160, 420) then r, g, b = star(x, y)
  elseif inside(x, y, 40, 460, 560, 640) then r, g, b = lines(x, y)
  elseif inside(x, y, 40, 660, 560, 860) then r, g, b = checkers(x, y)
  elseif inside(x, y, 600, 480, 880, 860) then r, g, b = zoneplate(x, y)
  elseif inside(x, y, 920, 480, 1160, 860) then r, g, b = noise(x, y)
  end
  if r == nil then r, g, b = background(x, y) end
  return clamp(r), clamp(g), clamp(b)
end

local rgbRows, grayRows = {}, {}
local char, concat = string.char, table.concat
for y = 0, H - 1 do
  local rgb, gray = {}, {}
  for x = 0, W - 1 do
    local r, g, b = pixel(x, y)
    rgb[#rgb + 1] = char(r, g, b)
    gray[#gray + 1] = char(floor((299 * r + 587 * g + 114 * b + 500) / 1000))
  end
  rgbRows[y + 1] = concat(rgb)
  grayRows[y + 1] = concat(gray)
end

-- Both widths give rows whose byte counts are already multiples of 4.
assert(Bitmap.frombytes(W, H, Bitmap.RGB24, concat(rgbRows)):save(outdir .. "/sample.png"))
assert(Bitmap.frombytes(W, H, Bitmap.GRAY8, concat(grayRows)):save(outdir .. "/sample-gray.png"))
print("wrote " .. outdir .. "/sample.png and " .. outdir .. "/sample-gray.png")
