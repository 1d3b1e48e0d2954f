-- SPDX-License-Identifier: MIT
-- A contact sheet of all 50 built-in filters: the input is first scaled down
-- (box average) to a thumbnail of at most 120x90, each filter is applied to it,
-- and the results are laid out in numeric order, ten per row from the top left
-- (0-9 on the first row, 10-19 on the second, ...), each labelled under it with
-- its number and its name. Runs in the host program and in stock lua5.1 or
-- LuaJIT alike (with the plug-in's modules on the Lua path).
--   gallery.lua IN OUT
local USAGE = [[
usage: gallery.lua IN OUT
Filters a thumbnail of the image IN with each of the 50 built-in kernels and
writes the contact sheet, ten thumbnails a row, each labelled with the kernel's
number and name, to OUT (.png, .jpg, .bmp, .pgm or .ppm).
]]
local args = { ... }
if args[1] == "--help" or args[1] == "-h" then
  io.write(USAGE)
  os.exit(0)
end
local input, output = args[1], args[2]
if not (input and output) or args[3] then
  io.stderr:write(USAGE)
  os.exit(2)
end

local fp = require "filter_plugin"
local Bitmap = require "filter_plugin.bitmap"

local MAX_W, MAX_H = 120, 90
local COLUMNS = 10
local MARGIN, LABEL_H, SCALE = 6, 22, 2
local BACKGROUND, INK = 40, 230

local source, reason = Bitmap.load(input)
if not source then
  io.stderr:write("gallery.lua: ", reason, "\n")
  os.exit(2)
end

-- Bytes per pixel of the sheet: gray stays gray, everything else becomes RGB.
local format = source:format() == Bitmap.GRAY8 and Bitmap.GRAY8 or Bitmap.RGB24
local channels = format == Bitmap.GRAY8 and 1 or 3
local sourceChannels = ({ [Bitmap.GRAY8] = 1, [Bitmap.GRAYA16] = 2, [Bitmap.RGB24] = 3, [Bitmap.RGBA32] = 4 })[source:format()]
if not sourceChannels then
  io.stderr:write("gallery.lua: unsupported image format ", source:format(), "\n")
  os.exit(2)
end

-- Box-average scale-down by a whole factor, so the thumbnail fits MAX_W x MAX_H.
local function thumbnail(b)
  local w, h, stride, bytes = b:width(), b:height(), b:stride(), b:bytes()
  local f = math.max(1, math.ceil(w / MAX_W), math.ceil(h / MAX_H))
  local tw, th = math.floor(w / f), math.floor(h / f)
  local rows = {}
  for ty = 0, th - 1 do
    local sums = {}
    for i = 1, tw * channels do sums[i] = 0 end
    for y = ty * f, ty * f + f - 1 do
      local row = { bytes:byte(y * stride + 1, y * stride + tw * f * sourceChannels) }
      for tx = 0, tw - 1 do
        for x = tx * f, tx * f + f - 1 do
          for c = 1, channels do
            local at = tx * channels + c
            sums[at] = sums[at] + row[x * sourceChannels + c]
          end
        end
      end
    end
    local out = {}
    for i = 1, tw * channels do out[i] = string.char(math.floor(sums[i] / (f * f) + 0.5)) end
    rows[#rows + 1] = table.concat(out)
  end
  return Bitmap.frombytes(tw, th, format, table.concat(rows), tw * channels), tw, th
end

local thumb, tw, th = thumbnail(source)

local COUNT = #fp.kernels
local cells, failures = {}, 0
-- The count is drawn only on a terminal (through the shell: Lua has no isatty).
local onTerminal = os.execute("test -t 2") == 0
for n = 0, COUNT - 1 do
  local result, reason = fp.filter(thumb, n)
  if result then
    cells[n] = { bytes = result:bytes(), stride = result:stride() }
  else
    failures = failures + 1
    io.stderr:write(("filter %d (%s): %s\n"):format(n, fp.kernels[n + 1].name, tostring(reason)))
  end
  if onTerminal then io.stderr:write(("\rfiltered %d of %d"):format(n + 1, COUNT)) end
end
if onTerminal then io.stderr:write("\n") end

-- A 3x5 font: 15 cells per character, row by row.
local GLYPHS = {
  ["0"] = "111101101101111", ["1"] = "010110010010111", ["2"] = "111001111100111",
  ["3"] = "111001111001111", ["4"] = "101101111001001", ["5"] = "111100111001111",
  ["6"] = "111100111101111", ["7"] = "111001010010010", ["8"] = "111101111101111",
  ["9"] = "111101111001111", A = "010101111101101", B = "110101110101110", C = "011100100100011",
  D = "110101101101110", E = "111100110100111", F = "111100110100100", G = "011100101101011",
  H = "101101111101101", I = "111010010010111", J = "001001001101010", K = "101101110101101",
  L = "100100100100111", M = "101111111101101", N = "110101101101101", O = "010101101101010",
  P = "110101110100100", Q = "010101101110011", R = "110101110101101", S = "011100010001110",
  T = "111010010010010", U = "101101101101111", V = "101101101101010", W = "101101111111101",
  X = "101101010101101", Y = "101101010010010", Z = "111001010100111", _ = "000000000000111",
}

local function pixel(v) return string.rep(string.char(v), channels) end
local background, ink = pixel(BACKGROUND), pixel(INK)

-- Whether the text drawn at the given scale from (left, top) covers pixel (x, y).
local function covers(text, scale, top, x, y)
  local fy = math.floor((y - top) / scale)
  if y < top or fy >= 5 then return false end
  local glyph = math.floor(x / (4 * scale)) + 1
  local fx = math.floor((x % (4 * scale)) / scale)
  local cells = GLYPHS[text:sub(glyph, glyph)]
  return cells ~= nil and fx < 3 and cells:sub(fy * 3 + fx + 1, fy * 3 + fx + 1) == "1"
end

-- The label strip under a cell: LABEL_H rows of tw pixels, the number at twice
-- the size and under it the kernel's name without its MASK_ prefix.
local function label(n)
  local number = tostring(n)
  local name = fp.kernels[n + 1].name:gsub("^MASK_", ""):upper()
  if #name * 4 > tw then name = name:sub(1, math.floor(tw / 4)) end
  local rows = {}
  for y = 0, LABEL_H - 1 do
    local row = {}
    for x = 0, tw - 1 do
      local on = covers(number, SCALE, 2, x, y) or covers(name, 1, 5 * SCALE + 5, x, y)
      row[#row + 1] = on and ink or background
    end
    rows[y] = table.concat(row)
  end
  return rows
end

local blankRow = background:rep(tw)
local gridRows = math.ceil(COUNT / COLUMNS)
local sheetW = COLUMNS * (tw + MARGIN) + MARGIN
local marginRow = background:rep(sheetW)
local gap = background:rep(MARGIN)
local lines = {}
for gy = 0, gridRows - 1 do
  for _ = 1, MARGIN do lines[#lines + 1] = marginRow end
  for y = 0, th - 1 do
    local parts = {}
    for gx = 0, COLUMNS - 1 do
      local cell = cells[gy * COLUMNS + gx]
      parts[#parts + 1] = gap
      parts[#parts + 1] = cell and cell.bytes:sub(y * cell.stride + 1, y * cell.stride + tw * channels) or blankRow
    end
    parts[#parts + 1] = gap
    lines[#lines + 1] = table.concat(parts)
  end
  local labels = {}
  for gx = 0, COLUMNS - 1 do
    local n = gy * COLUMNS + gx
    labels[gx] = n < COUNT and label(n) or nil
  end
  for y = 0, LABEL_H - 1 do
    local parts = {}
    for gx = 0, COLUMNS - 1 do
      parts[#parts + 1] = gap
      parts[#parts + 1] = labels[gx] and labels[gx][y] or blankRow
    end
    parts[#parts + 1] = gap
    lines[#lines + 1] = table.concat(parts)
  end
end
for _ = 1, MARGIN do lines[#lines + 1] = marginRow end

local sheet = Bitmap.frombytes(sheetW, #lines, format, table.concat(lines), sheetW * channels)
local saved, why = sheet:save(output)
if not saved then
  io.stderr:write("gallery.lua: ", why, "\n")
  os.exit(1)
end
print(("wrote %s: %d filters on %dx%d thumbnails, %d failed"):format(output, COUNT - failures, tw, th, failures))
os.exit(failures == 0 and 0 or 1)
