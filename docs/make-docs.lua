-- SPDX-License-Identifier: MIT
-- Generates the kernel page docs/kernels.md and its pictures from the shipped
-- sample: a crop of examples/data/sample-gray.png before filtering
-- (kernels/before.png) and after each of the 50 built-ins (kernels/NN.png),
-- filtered at full size and cropped after, so that the borders play no part,
-- and the crop with transparency before and after one kernel
-- (kernels/alpha-before.png, kernels/alpha-after.png).
-- Everything on the page comes from the plug-in's catalogue and from the
-- texts below; `make docs` runs it and a test checks that the files are current.
--   build/bin/engine docs/make-docs.lua SOURCE OUT
-- (OUT is docs/ for `make docs`, a scratch folder for the test.)
local source, out = ...
if not (source and out) then
  io.stderr:write("usage: make-docs.lua SOURCE OUT\n")
  os.exit(2)
end

local fp = require "filter_plugin"
local bitmap = require "filter_plugin.bitmap"

-- The crop: the ring, the dots, the triangle and the top of the line patterns,
-- at the sample's own scale.
local CROP_X, CROP_Y, CROP_W, CROP_H = 200, 330, 200, 150

local sample = assert(bitmap.load(source .. "/examples/data/sample-gray.png"))

local function crop(b)
  local stride, bytes = b:stride(), b:bytes()
  local rows = {}
  for y = CROP_Y, CROP_Y + CROP_H - 1 do
    rows[#rows + 1] = bytes:sub(y * stride + CROP_X + 1, y * stride + CROP_X + CROP_W)
  end
  return bitmap.frombytes(CROP_W, CROP_H, bitmap.GRAY8, table.concat(rows), CROP_W)
end

os.execute(("mkdir -p '%s/kernels'"):format(out))
assert(crop(sample):save(out .. "/kernels/before.png"))

-- What each kind of kernel is for, by number.
local KINDS = {
  { 0, 3, "Smoothing", "A weighted average of the pixel and its neighbours: takes out noise and fine detail. " ..
    "The weights sum to the divisor, so flat areas keep their value. The smaller the share of the pixel " ..
    "itself and the larger the kernel, the stronger the blur." },
  { 4, 7, "Sharpening", "The pixel minus a share of its neighbours, scaled back up: raises the contrast across " ..
    "edges and fine lines (and noise with it). The weights sum to the divisor, so flat areas keep their " ..
    "value; the smaller the divisor, the stronger the effect." },
  { 8, 12, "Edge detection", "A Laplacian-like kernel that answers edges in every direction. The weights sum " ..
    "to 0, so flat areas become the bias, mid-gray (128), and edges and fine detail stand out light and " ..
    "dark: outlines, or a detail layer to add back to the image." },
  { 13, 14, "Roberts gradient", "The difference of the pixel and one diagonal neighbour, the smallest gradient " ..
    "kernel: edges along one diagonal stand out, light or dark by their direction, on mid-gray (128)." },
  { 15, 16, "Prewitt gradient", "The difference of the rows or columns on either side of the pixel: the " ..
    "gradient in one direction, on mid-gray (128)." },
  { 17, 18, "Sobel gradient", "As Prewitt, with the middle row or column counted twice, which makes it less " ..
    "sensitive to noise: the classic gradient for edge maps, on mid-gray (128)." },
  { 19, 20, "Emboss", "The image as a gray relief, as if lit from one side: one side's neighbours minus the " ..
    "other's, on mid-gray (128)." },
  { 21, 26, "Shaped average", "An unweighted average over a neighbourhood of the kernel's shape (each weight " ..
    "1, the divisor their count): a blur whose footprint has that shape, so a bright point becomes a small " ..
    "copy of it." },
  { 27, 29, "Laplacian", "The second derivative: edges in every direction, on mid-gray (128)." },
  { 30, 31, "Relief", "A thin relief: one neighbour minus the opposite one, on mid-gray (128)." },
  { 32, 37, "Descreening", "A wide, soft, nearly Gaussian blur sized to take out the halftone dots of a scanned " ..
    "printed picture before it is resized or sharpened: coarse newspaper screens need the widest kernels, " ..
    "magazine screens less, fine art prints the least. The weights sum to about the divisor." },
  { 38, 49, "Resolution-sized blur", "Gaussian-like blurs in three series for images of 150, 300 and 600 dots " ..
    "per inch, 1 the lightest and 4 the strongest in each: at a higher resolution the same blur on paper " ..
    "needs a wider kernel. The weights sum to the divisor." },
}

-- What sets one kernel apart within its kind.
local DETAILS = {
  [13] = "Centre minus top right: edges running from the top left to the bottom right.",
  [14] = "Centre minus top left: edges running from the top right to the bottom left.",
  [15] = "Left column minus right column: vertical edges, light where the image gets darker to the right.",
  [16] = "Bottom row minus top row: horizontal edges, light where the image gets brighter downward.",
  [17] = "Left column minus right column: vertical edges, light where the image gets darker to the right.",
  [18] = "Bottom row minus top row: horizontal edges, light where the image gets brighter downward.",
  [19] = "Top row minus bottom row: lit from above.",
  [20] = "Bottom right minus top left: lit from the bottom right.",
  [30] = "Above minus below: lit from above.",
  [31] = "Top left minus bottom right: lit from the top left.",
  [32] = "For coarse newspaper screens.",
  [35] = "For coarse newspaper screens, a smaller kernel.",
  [33] = "For magazine screens.",
  [36] = "For magazine screens, a smaller kernel.",
  [34] = "For fine art-print screens.",
  [37] = "For fine art-print screens, the smallest kernel.",
}

local function kind(n)
  for _, k in ipairs(KINDS) do
    if n >= k[1] and n <= k[2] then return k end
  end
end

local function sum(weights)
  local s = 0
  for _, w in ipairs(weights) do s = s + w end
  return s
end

local function same(a, b)
  if a.size ~= b.size or a.divisor ~= b.divisor or a.bias ~= b.bias then return false end
  for i = 1, #a.weights do if a.weights[i] ~= b.weights[i] then return false end end
  return true
end

local function grid(k)
  local width = 1
  for _, w in ipairs(k.weights) do width = math.max(width, #tostring(w)) end
  local lines = {}
  for r = 0, k.size - 1 do
    local cells = {}
    for c = 1, k.size do cells[c] = ("%" .. width .. "d"):format(k.weights[r * k.size + c]) end
    lines[#lines + 1] = table.concat(cells, " ")
  end
  return table.concat(lines, "\n")
end

local page = {}
local function add(...) for i = 1, select("#", ...) do page[#page + 1] = (select(i, ...)) end end

add([[
# The built-in kernels

<!-- Generated by docs/make-docs.lua (`make docs`) from the plug-in's catalogue
and examples/data/sample-gray.png; do not edit by hand. -->

The 50 kernels built into the plug-in, by number. Each is used as
`fp.filter(bitmap, n)` or by name, `fp.filter(bitmap, "edge_sobel_row_3x3")` (any
case, with or without `MASK_`), or with the global `Filter(bitmap, n)`; the same
values are in `fp.kernels[n + 1]` ([Lua reference](lua.md)). Weights are given
row by row from the top left; each output sample is `clamp(sum / divisor + bias)`.

The pictures are a ]] .. CROP_W .. " × " .. CROP_H .. [[ crop of the gray sample at its own scale, before
and after the kernel (the whole image filtered, then cropped), made by the build
from the shipped sample.

| No. | Kernel | Size | Divisor | Bias | Kind |
|---|---|---|---|---|---|]])
for _, k in ipairs(fp.kernels) do
  add(("| %d | [`%s`](#kernel-%d) | %d | %d | %d | %s |"):format(k.number, k.name, k.number, k.size, k.divisor,
    k.bias, kind(k.number)[3]))
end

for _, k in ipairs(fp.kernels) do
  local n = k.number
  local result = assert(fp.filter(sample, n))
  local picture = ("kernels/%02d.png"):format(n)
  assert(crop(result):save(out .. "/" .. picture))

  local kindInfo = kind(n)
  local text = { kindInfo[4] }
  if DETAILS[n] then text[#text + 1] = DETAILS[n] end
  if kindInfo[1] == 0 then
    local centre = k.weights[(#k.weights + 1) / 2]
    text[#text + 1] = ("The pixel itself keeps %d of %d."):format(centre, k.divisor)
  end
  for m = 0, n - 1 do
    if same(fp.kernels[m + 1], k) then
      text[#text + 1] = ("The same kernel as [%d](#kernel-%d) (`%s`)."):format(m, m, fp.kernels[m + 1].name)
      break
    end
  end
  add("", ('<a id="kernel-%d"></a>'):format(n), "", ("## %d `%s`"):format(n, k.name), "",
    ("%s; size %d × %d, divisor %d, bias %d; the weights sum to %d."):format(kindInfo[3], k.size, k.size,
      k.divisor, k.bias, sum(k.weights)), "",
    "```text", grid(k), "```", "", table.concat(text, " "), "",
    "| Before | After |", "|---|---|",
    ("| ![the sample](kernels/before.png) | ![the sample after %s](%s) |"):format(k.name, picture))
end

-- One image with transparency: the crop as gray with alpha, opaque in the
-- middle and fading out towards the corners, before and after a kernel.
local ALPHA_KERNEL = 17
do
  local gray = crop(sample):bytes()
  local pixels = {}
  local cx, cy = (CROP_W - 1) / 2, (CROP_H - 1) / 2
  for y = 0, CROP_H - 1 do
    for x = 0, CROP_W - 1 do
      local d = math.sqrt(((x - cx) / cx) ^ 2 + ((y - cy) / cy) ^ 2) / math.sqrt(2)
      local alpha = math.floor(255 * math.max(0, math.min(1, (1 - d) * 2)) + 0.5)
      pixels[#pixels + 1] = gray:sub(y * CROP_W + x + 1, y * CROP_W + x + 1) .. string.char(alpha)
    end
  end
  local faded = bitmap.frombytes(CROP_W, CROP_H, bitmap.GRAYA16, table.concat(pixels), 2 * CROP_W)
  assert(faded:save(out .. "/kernels/alpha-before.png"))
  assert(assert(fp.filter(faded, ALPHA_KERNEL)):save(out .. "/kernels/alpha-after.png"))
  local k = fp.kernels[ALPHA_KERNEL + 1]
  add("", '<a id="transparency"></a>', "", "## An image with transparency", "",
    "Gray and RGB images with an alpha channel (`GRAYA16` and `RGBA32`, as a PNG with transparency loads) are " ..
    "filtered too: the gray or colour bytes come out exactly as those of the same image without its alpha, " ..
    "and the alpha is copied unchanged, so what was transparent stays transparent. Here the crop fades out " ..
    ("towards its corners, before and after kernel %d (`%s`); `b:convert` drops or adds the alpha "):format(
      ALPHA_KERNEL, k.name) ..
    "([Lua reference](lua.md#the-bitmap-module-filter_pluginbitmap)).", "",
    "| Before | After |", "|---|---|",
    ("| ![the crop, transparent towards its corners](kernels/alpha-before.png) | " ..
      "![the same after %s, as transparent](kernels/alpha-after.png) |"):format(k.name))
end

local file = assert(io.open(out .. "/kernels.md", "w"))
file:write(table.concat(page, "\n"), "\n")
file:close()
print(("wrote %s/kernels.md and %d pictures"):format(out, #fp.kernels + 3))
