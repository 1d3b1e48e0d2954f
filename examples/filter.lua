-- Filters one image file with a built-in kernel or a kernel of your own, showing a
-- progress bar on standard error and the final status on standard output.
--   engine examples/filter.lua IN OUT SPEC
--   engine examples/filter.lua --list | --help | --version
-- SPEC is a built-in kernel by number or by name (see --list; MASK_BLUR1_3X3 or
-- blur1_3x3, any case) or size,divisor,w1,...,wn with the weights row by row from
-- the top left, e.g. 3,1,0,-1,0,-1,5,-1,0,-1,0 (sharpen). The output's folder and
-- format (by extension) are checked before the image is filtered.
-- Exit status 0 only when the filter reported "Filter:OK"; 2 for a usage error.
local VERSION = "1.0.0"
local args = { ... }

local USAGE = [[
usage: filter.lua IN OUT SPEC
       filter.lua --list | --help | --version
Filters the image file IN into OUT (.png, .jpg, .jpeg, .bmp; .pgm for gray, .ppm for RGB).
SPEC: a built-in kernel by number (0-49) or name (MASK_BLUR1_3X3 or blur1_3x3),
      or size,divisor,w1,...,wn with the weights row by row from the top left.
  --list     print the built-in kernels
  --help     print this text
  --version  print the version
]]

local function usage()
  io.stderr:write(USAGE)
  os.exit(2)
end

local function fail(...)
  io.stderr:write("filter.lua: ", ...)
  io.stderr:write("\n")
  os.exit(2)
end

if args[1] == "--help" or args[1] == "-h" then
  io.stdout:write(USAGE)
  os.exit(0)
elseif args[1] == "--version" then
  print("filter.lua " .. VERSION)
  os.exit(0)
elseif args[1] == "--list" then
  local kernels = require "kernels"
  print(" No.  Size  Divisor  Bias  Kernel")
  for n = 0, kernels.count - 1 do
    local size, divisor, bias = kernels.get(n)
    print(("%4d  %2dx%-2d  %7d  %4d  %s"):format(n, size, size, divisor, bias, kernels.names[n]))
  end
  os.exit(0)
end

local input, output, specText = args[1], args[2], args[3]
if not (input and output and specText) or args[4] then usage() end

-- The filter spec Filter reads: a number, or a table of size, divisor, then the weights
-- last first (Filter puts the table's last weight at the top left), then an entry
-- that is not a number to close the kernel.
local function parseSpec(text)
  if text:match("^%s*%-?%d+%s*$") then return tonumber(text) end
  if text:match("^[%a_][%w_]*$") then
    local wanted = text:upper():gsub("^MASK_", "")
    local kernels = require "kernels"
    for n = 0, kernels.count - 1 do
      if kernels.names[n]:upper():gsub("^MASK_", "") == wanted then return n end
    end
    return nil, ("no built-in kernel is called '%s' (see --list)"):format(text)
  end
  local numbers = {}
  for field in (text .. ","):gmatch("([^,]*),") do
    local n = tonumber(field)
    if not n then return nil, ("'%s' is not a number"):format(field) end
    numbers[#numbers + 1] = n
  end
  local size = numbers[1]
  if #numbers < 2 then return nil, "a kernel needs a size, a divisor and the weights" end
  if #numbers - 2 ~= size * size then
    return nil, ("a %dx%d kernel needs %d weights, %d given"):format(size, size, size * size, #numbers - 2)
  end
  local spec = { numbers[1], numbers[2] }
  for i = #numbers, 3, -1 do spec[#spec + 1] = numbers[i] end
  spec[#spec + 1] = "end"
  return spec
end

local spec, problem = parseSpec(specText)
if not spec then fail("bad SPEC: ", problem) end

-- The formats Bitmap:save writes, by extension, and the image formats each takes.
local OUTPUT_FORMATS = {
  png = "any", jpg = "any", jpeg = "any", bmp = "any", pgm = "gray", ppm = "rgb",
}
local extension = output:match("%.([%w]+)$")
local takes = extension and OUTPUT_FORMATS[extension:lower()]
if not takes then
  fail("cannot write '", output, "': the name must end in .png, .jpg, .jpeg, .bmp, .pgm or .ppm")
end
-- The output must be writable: try it now rather than after filtering.
local existed = io.open(output, "rb")
if existed then existed:close() end
local probe, why = io.open(output, "ab")
if not probe then fail("cannot write '", output, "': ", tostring(why)) end
probe:close()
if not existed then os.remove(output) end

local ok, image = pcall(Bitmap.load, input)
if not ok then fail(tostring(image)) end

-- RGBA files (from PNGs with alpha) are filtered as RGB: the alpha is dropped.
if image:format() == Bitmap.RGBA32 then
  local w, h, stride, bytes = image:width(), image:height(), image:stride(), image:bytes()
  local rows = {}
  for y = 0, h - 1 do
    local row = {}
    for x = 0, w - 1 do row[#row + 1] = bytes:sub(y * stride + 4 * x + 1, y * stride + 4 * x + 3) end
    rows[#rows + 1] = table.concat(row)
  end
  image = Bitmap.frombytes(w, h, Bitmap.RGB24, table.concat(rows), 3 * w)
end
if takes == "gray" and image:format() ~= Bitmap.GRAY8 then
  fail("cannot write '", output, "': a .pgm file holds a gray image and '", input, "' is in colour")
elseif takes == "rgb" and image:format() ~= Bitmap.RGB24 then
  fail("cannot write '", output, "': a .ppm file holds an RGB image and '", input, "' is not one")
end

local final
local barWidth = 40

-- Filter reports through the global CallBack; it must return a function, which
-- is run once as a coroutine.
function CallBack(status)
  local percentage = status:match("^Filter:%%(%d+)$")
  if percentage then
    local filled = math.floor(barWidth * tonumber(percentage) / 100)
    io.stderr:write(("\r[%s%s] %3d%%"):format(("#"):rep(filled), ("."):rep(barWidth - filled), percentage))
  else
    final = status
    if status == "Filter:OK" then
      io.stderr:write(("\r[%s] 100%%\n"):format(("#"):rep(barWidth)))
    else
      io.stderr:write("\n")
    end
  end
  return function() end
end

local result = Filter(image, spec)
print(final or "Filter: no status")
if final ~= "Filter:OK" or not result then os.exit(1) end

local saved, why = pcall(result.save, result, output)
if not saved then
  io.stderr:write("filter.lua: ", tostring(why), "\n")
  os.exit(1)
end
print(("wrote %s (%dx%d)"):format(output, result:width(), result:height()))
