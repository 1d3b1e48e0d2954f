-- A contact sheet of all 50 built-in filters: the input is first scaled down
-- (box average) to a thumbnail of at most 120x90, each filter is applied to it,
-- and the results are laid out in numeric order, ten per row from the top left
-- (0-9 on the first row, 10-19 on the second, ...), each with its number drawn
-- under it.   engine examples/gallery.lua IN OUT
local args = { ... }
local input, output = args[1], args[2]
if not (input and output) or args[3] then
  io.stderr:write("usage: gallery.lua IN OUT\n")
  os.exit(2)
end

local kernels = require "kernels"

local MAX_W, MAX_H = 120, 90
local COLUMNS = 10
local MARGIN, LABEL_H, SCALE = 6, 14, 2
local BACKGROUND, INK = 40, 230

local ok, source = pcall(Bitmap.load, input)
if not ok then
  io.stderr:write("gallery.lua: ", tostring(source), "\n")
  os.exit(2)
end

-- Bytes per pixel of the sheet: gray stays gray, everything else becomes RGB.
local format = source:format() == Bitmap.GRAY8 and Bitmap.GRAY8 or Bitmap.RGB24
local channels = format == Bitmap.GRAY8 and 1 or 3
local sourceChannels = ({ [Bitmap.GRAY8] = 1, [Bitmap.RGB24] = 3, [Bitmap.RGBA32] = 4 })[source:format()]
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

-- Filter reports through CallBack; only the final status is kept here.
local final
function CallBack(status)
  if not status:match("^Filter:%%") then final = status end
  return function() end
end

local cells, failures = {}, 0
for n = 0, kernels.count - 1 do
  final = nil
  local result = Filter(thumb, n)
  if result then
    cells[n] = { bytes = result:bytes(), stride = result:stride() }
  else
    failures = failures + 1
    io.stderr:write(("filter %d (%s): %s\n"):format(n, kernels.names[n], tostring(final)))
  end
  io.stderr:write(("\rfiltered %d of %d"):format(n + 1, kernels.count))
end
io.stderr:write("\n")

-- 3x5 digits, one string of 15 cells per digit, row by row.
local DIGITS = {
  [0] = "111101101101111", "010110010010111", "111001111100111", "111001111001111", "101101111001001",
  "111100111001111", "111100111101111", "111001010010010", "111101111101111", "111101111001111",
}

local function pixel(v) return string.rep(string.char(v), channels) end
local background, ink = pixel(BACKGROUND), pixel(INK)

-- The label strip under a cell: LABEL_H rows of tw pixels with n drawn at the left.
local function label(n)
  local text = tostring(n)
  local rows = {}
  local top = math.floor((LABEL_H - 5 * SCALE) / 2)
  for y = 0, LABEL_H - 1 do
    local row = {}
    local fy = math.floor((y - top) / SCALE)
    for x = 0, tw - 1 do
      local on = false
      local glyph = math.floor(x / (4 * SCALE)) + 1
      local fx = math.floor((x % (4 * SCALE)) / SCALE)
      if fy >= 0 and fy < 5 and glyph <= #text and fx < 3 then
        on = DIGITS[tonumber(text:sub(glyph, glyph))]:sub(fy * 3 + fx + 1, fy * 3 + fx + 1) == "1"
      end
      row[#row + 1] = on and ink or background
    end
    rows[y] = table.concat(row)
  end
  return rows
end

local blankRow = background:rep(tw)
local gridRows = math.ceil(kernels.count / COLUMNS)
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
    labels[gx] = n < kernels.count and label(n) or nil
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
local saved, why = pcall(sheet.save, sheet, output)
if not saved then
  io.stderr:write("gallery.lua: ", tostring(why), "\n")
  os.exit(1)
end
print(("wrote %s: %d filters on %dx%d thumbnails, %d failed"):format(output, kernels.count - failures, tw, th, failures))
os.exit(failures == 0 and 0 or 1)
