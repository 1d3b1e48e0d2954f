-- SPDX-License-Identifier: MIT
-- Writes COUNT small seeded images into FOLDER/a (PNG, RGB) and FOLDER/b (BMP
-- and PGM, gray every third), a camera roll in miniature for the batch tests.
-- Usage: make_images.lua FOLDER COUNT [WIDTH HEIGHT]
local Bitmap = rawget(_G, "Bitmap") or require "bitmap"
local folder, count = arg[1], tonumber(arg[2])
local width, height = tonumber(arg[3] or "24"), tonumber(arg[4] or "16")
os.execute("mkdir -p '" .. folder .. "/a' '" .. folder .. "/b'")
local seed = 12345
local function byte()
  seed = (seed * 1103515245 + 12345) % 2147483648
  return string.char(math.floor(seed / 65536) % 256)
end
for i = 1, count do
  local gray = i % 3 == 0
  local channels = gray and 1 or 3
  local bytes = {}
  for _ = 1, width * height * channels do bytes[#bytes + 1] = byte() end
  local image = Bitmap.frombytes(width, height, gray and Bitmap.GRAY8 or Bitmap.RGB24, table.concat(bytes),
    width * channels)
  local name
  if i % 2 == 0 then
    name = ("%s/a/img%03d.png"):format(folder, i)
  else
    name = ("%s/b/img%03d.%s"):format(folder, i, gray and "pgm" or "bmp")
  end
  assert(image:save(name))
end
