-- SPDX-License-Identifier: MIT
-- The Lua module as a script sees it: `require "filter_plugin"` and its
-- filter_plugin.bitmap and filter_plugin.kernels, in the host program and in
-- stock lua5.1 and LuaJIT alike. Checks that requiring defines no global, the
-- catalogue against the engine's kernels, fp.filter's results against the
-- reference filter (built-ins by number and name, table kernels in both orders
-- and with a bias), every refusal's text, progress, cancellation and errors
-- raised by the progress function. Usage: module_api.lua VERSION
local version = assert(arg and arg[1], "usage: module_api.lua VERSION")

local failures = 0
local function check(ok, what)
  if not ok then
    failures = failures + 1
    io.write("FAIL: ", what, "\n")
  end
end

local function globals()
  local names = {}
  for k in pairs(_G) do names[#names + 1] = tostring(k) end
  table.sort(names)
  return table.concat(names, " ")
end

-- Loading defines no global, whatever was there before.
local before, hostBitmap = globals(), Bitmap
local fp = require "filter_plugin"
local B = require "filter_plugin.bitmap"
local K = require "filter_plugin.kernels"
check(globals() == before, "require defines no global")
check(rawequal(Bitmap, hostBitmap), "filter_plugin.bitmap leaves the global Bitmap as it was")
local reference = require "reference"

check(fp._VERSION == version, "fp._VERSION is " .. tostring(fp._VERSION))
check(B._VERSION == version and K._VERSION == version,
  "_VERSION on the bitmap and kernels modules: " .. tostring(B._VERSION) .. ", " .. tostring(K._VERSION))

-- A script written for 1.0.0 (fp.Filter, fp.version) is told what replaced them.
for key, want in pairs {
  Filter = "has no Filter (since 2.0.0 require gives no global Filter and no fp.Filter): call fp.filter(",
  version = "has no fp.version (since 2.0.0): read fp._VERSION",
} do
  local ok, err = pcall(function() return fp[key] end)
  check(not ok and tostring(err):find(want, 1, true), "fp." .. key .. " answers: " .. tostring(err))
end
check(fp.other == nil, "any other missing field is nil")
check(type(B.load) == "function" and B.GRAY8 == 5 and B.RGB24 == 3, "filter_plugin.bitmap")
check(K.count == 50, "filter_plugin.kernels.count")

-- The catalogue: 50 entries that ipairs walks whole, each as the engine has it.
local walked = 0
for i, k in ipairs(fp.kernels) do
  walked = walked + 1
  local size, divisor, bias, weights = K.get(i - 1)
  check(k.number == i - 1, "kernels[" .. i .. "].number")
  check(k.name == K.names[i - 1], "kernels[" .. i .. "].name")
  check(k.size == size and k.divisor == divisor and k.bias == bias,
    "kernels[" .. i .. "] size, divisor, bias")
  check(#k.weights == size * size, "kernels[" .. i .. "] weight count")
  for j = 1, #weights do check(k.weights[j] == weights[j], "kernels[" .. i .. "].weights[" .. j .. "]") end
end
check(walked == 50, "ipairs walks 50 kernels, walked " .. walked)
check(fp.kernels[18].name == "MASK_EDGE_SOBEL_ROW_3x3" and
      table.concat(fp.kernels[18].weights, " ") == "1 0 -1 2 0 -2 1 0 -1", "Sobel row by row from the top left")

-- Test images: a deterministic byte pattern, rows padded to 4 bytes.
local function image(width, height, format, seed)
  local channels = format == B.GRAY8 and 1 or 3
  local stride = math.ceil(width * channels / 4) * 4
  local state, rows = seed or 7, {}
  for _ = 1, height do
    local row = {}
    for i = 1, width * channels do
      state = (state * 1103515245 + 12345) % 2147483648
      row[i] = string.char(math.floor(state / 65536) % 256)
    end
    rows[#rows + 1] = table.concat(row) .. string.rep("\0", stride - width * channels)
  end
  return B.frombytes(width, height, format, table.concat(rows), stride)
end

local function expected(b, size, divisor, bias, weights)
  local channels = b:format() == B.GRAY8 and 1 or 3
  return reference.filter(b:bytes(), b:width(), b:height(), channels, b:stride(), size, divisor, bias, weights)
end

local function reversed(list)
  local out = {}
  for i = #list, 1, -1 do out[#out + 1] = list[i] end
  return out
end

local function append(list, ...)
  local out = {}
  for _, v in ipairs(list) do out[#out + 1] = v end
  for i = 1, select("#", ...) do out[#out + 1] = (select(i, ...)) end
  return out
end

local gray, rgb = image(23, 17, B.GRAY8, 3), image(19, 13, B.RGB24, 5)

-- Results: {name, spec, options, size, divisor, bias, weights row by row}.
local sobel = fp.kernels[18]
local skew = { 1, 2, 3, -4, 9, 0, 2, -1, 5 }  -- no symmetry: the order shows
local results = {
  { "built-in by name, lower case, no MASK_", "edge_sobel_row_3x3", nil, 3, 1, 128, sobel.weights },
  { "built-in by name, mixed case", "Mask_Edge_Sobel_Row_3X3", nil, 3, 1, 128, sobel.weights },
  { "built-in by a numeric string", "17", nil, 3, 1, 128, sobel.weights },
  { "a catalogue entry", sobel, nil, 3, 1, 128, sobel.weights },
  { "a catalogue entry's copy with a new bias",
    { size = 3, divisor = 1, bias = 40, weights = sobel.weights }, nil, 3, 1, 40, sobel.weights },
  { "table, rows by default", append({ 3, 7 }, unpack(skew)), nil, 3, 7, 0, skew },
  { "table, rows, closing 'end'", append({ 3, 7 }, unpack(append(skew, "end"))), nil, 3, 7, 0, skew },
  { "table, rows, bias", append({ 3, 7 }, unpack(skew)), { bias = -20, order = "rows" }, 3, 7, -20, skew },
  { "table, host order", append({ 3, 7 }, unpack(reversed(skew))), { order = "host" }, 3, 7, 0, skew },
  { "5 x 5 table", append({ 5, 25 }, unpack(fp.kernels[4].weights)), nil, 5, 25, 0, fp.kernels[4].weights },
  { "one thread", append({ 3, 7 }, unpack(skew)), { threads = 1 }, 3, 7, 0, skew },
  { "four threads", append({ 3, 7 }, unpack(skew)), { threads = 4 }, 3, 7, 0, skew },
}
for n = 0, 49 do
  local k = fp.kernels[n + 1]
  results[#results + 1] = { "built-in " .. n, n, nil, k.size, k.divisor, k.bias, k.weights }
end
for _, case in ipairs(results) do
  local name, spec, options, size, divisor, bias, weights = unpack(case, 1, 7)
  for _, b in ipairs { gray, rgb } do
    local result, reason = fp.filter(b, spec, options)
    local label = name .. " (format " .. b:format() .. ")"
    check(result ~= nil, label .. ": " .. tostring(reason))
    if result then
      check(result:width() == b:width() and result:height() == b:height() and result:stride() == b:stride() and
            result:format() == b:format(), label .. ": geometry")
      check(result:bytes() == expected(b, size, divisor, bias, weights), label .. ": bytes")
    end
  end
end

-- Refusals: {spec, options, reason}, and the bitmap when it is not `gray`.
local cmyk = B.new(2, 2, 9)
local function release(b) getmetatable(b).__gc(b) end
local released, victim = image(4, 4, B.GRAY8), image(4, 4, B.GRAY8)
release(released)
local refusals = {
  { 50, nil, "kernel 50 does not exist: built-ins are 0 to 49" },
  { -1, nil, "kernel -1 does not exist: built-ins are 0 to 49" },
  { 2.5, nil, "kernel 2.5 does not exist: built-ins are the whole numbers 0 to 49" },
  { "sobel", nil, "no built-in kernel is called 'sobel': give a number 0 to 49 or a name such as " ..
    "'blur1_3x3' (fp.kernels lists them)" },
  { "MASK_", nil, "no built-in kernel is called 'MASK_': give a number 0 to 49 or a name such as " ..
    "'blur1_3x3' (fp.kernels lists them)" },
  { true, nil, "the kernel must be a built-in's number or name or a kernel table, not a boolean" },
  { nil, nil, "the kernel must be a built-in's number or name or a kernel table, not a nil" },
  { { 4, 1, 1, 1, 1, 1 }, nil, "kernel size 4 is even: a kernel has an odd size (3, 5, 7, ...) so that it " ..
    "has a centre; use 3 or 5" },
  { { 1, 1, 1 }, nil, "kernel size 1 is too small: the smallest kernel is 3 x 3" },
  { { 3.5, 1 }, nil, "kernel size 3.5 is not a whole number" },
  { { 70001, 1 }, nil, "kernel size 70001 is too large: at most 65535" },
  { { "3", 1 }, nil, "a kernel table starts with its size, then its divisor, then the weights: the size is a string" },
  { {}, nil, "a kernel table starts with its size, then its divisor, then the weights: the size is a nil" },
  { { 3 }, nil, "the divisor (after the size) must be a number, not a nil" },
  { { 3, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1 }, nil,
    "divisor 0 divides by nothing: use 1 for a kernel whose sum is not divided" },
  { { 3, -2, 1, 1, 1, 1, 1, 1, 1, 1, 1 }, nil, "divisor -2 is negative: negate the weights instead" },
  { { 3, 1.5, 1, 1, 1, 1, 1, 1, 1, 1, 1 }, nil, "divisor 1.5 is not a whole number" },
  { { 3, 1, 128, 1, 1, 1, 1, 1, 1, 1, 1, 1 }, nil,
    "a 3 x 3 kernel needs 9 weights, 10 given (a bias goes in options.bias)" },
  { { 3, 1, 1, 1, 1 }, nil, "a 3 x 3 kernel needs 9 weights, 3 given" },
  { { 3, 1, 1, 1, "x", 1, 1, 1, 1, 1, 1 }, nil, "entry 5 of the kernel table is a string: the weights are numbers" },
  { { 3, 1, 1, 1, 1, 1, 0.5, 1, 1, 1, 1 }, nil, "weight 5 (0.5) is not a whole number: weights are integers" },
  { { 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2 ^ 31 }, nil,
    "weight 9 (2147483648) is too large: weights are from -2147483648 to 2147483647" },
  { { size = 3, divisor = 1, weights = { 1, 2 } }, nil, "a 3 x 3 kernel needs 9 weights, 2 given" },
  { { size = 3, divisor = 1, weights = "x" }, nil, "the kernel's weights must be a list of numbers, not a string" },
  { { size = 3, divisor = 1, bias = 0.5, weights = { 1, 1, 1, 1, 1, 1, 1, 1, 1 } }, nil,
    "the kernel's bias must be a whole number" },
  { { size = 3, divisor = 1, weights = { 1, 1, 1, 1, false, 1, 1, 1, 1 } }, nil,
    "weight 5 is a boolean: weights are numbers" },
  { 8, { bias = 10 }, "options.bias is for table kernels: built-in 8 has its own bias; to change it, pass a " ..
    "copy of fp.kernels[9] with a new bias" },
  { 0, { bias = 0.5 }, "options.bias must be a whole number (it is added to every sum)" },
  { 0, { order = "columns" }, "options.order must be \"rows\" (row by row from the top left, the default) or " ..
    "\"host\" (last weight first, as Filter reads a table)" },
  { 0, { threads = -1 }, "options.threads must be a whole number from 0 to 4096 (0: the default)" },
  { 0, { progress = 1 }, "options.progress must be a function(percent), not a number" },
  { 0, { progres = print }, "unknown option 'progres': the options are bias, order, threads and progress" },
  { 0, { [1] = true }, "unknown option '1': the options are bias, order, threads and progress" },
  { 0, "fast", "options must be a table (bias, order, threads, progress), not a string" },
  { { 46341, 1, 1 }, nil, "a 46341 x 46341 kernel needs 2147488281 weights, 1 given" },
  { 0, nil, "bitmap format CMYK32 (9) cannot be filtered: only RGB24 (3), GRAY8 (5), RGBA32 (1) and GRAYA16 (10) " ..
    "bitmaps can", cmyk },
  { 0, nil, "the bitmap holds no image (it was released)", released },
  -- a run that starts and is refused: the progress function releases its source
  { 0, { progress = function() release(victim) end }, "the bitmap was released during the call", victim },
}
local function counted(...) return select("#", ...), ... end
for i, case in ipairs(refusals) do
  local spec, options, reason, b = case[1], case[2], case[3], case[4] or gray
  local n, result, got = counted(fp.filter(b, spec, options))
  check(n == 2 and result == nil and got == reason,
    ("refusal %d: %d results, %s, %q; want nil, %q"):format(i, n, tostring(result), tostring(got), reason))
end

-- Images with alpha: the colour comes out byte for byte as the image without
-- alpha filtered alone (b:convert drops the alpha), the alpha as it was, on
-- the fastest path and on Process alone, on 1 to 4 threads and the default;
-- and b:convert's own rules.
local function alphaOf(b)
  local out, channels = {}, b:format() == B.RGBA32 and 4 or 2
  for y = 0, b:height() - 1 do
    for x = 0, b:width() - 1 do out[#out + 1] = select(channels, b:get(x, y)) end
  end
  return table.concat(out, ",")
end
local function withAlpha(b, format, seed)
  local a = assert(b:convert(format))
  for y = 0, a:height() - 1 do
    for x = 0, a:width() - 1 do
      local v = { a:get(x, y) }
      seed = (seed * 1103515245 + 12345) % 2147483648
      v[#v] = math.floor(seed / 65536) % 256
      a:set(x, y, unpack(v))
    end
  end
  return a
end
local plains = { image(150, 23, B.GRAY8, 17), image(90, 21, B.RGB24, 19) }
local alphaSpecs = { 0, 17, 2, 32, append({ 3, 7 }, unpack(skew)) }
for _, scalar in ipairs { false, true } do
  check(reference.forcescalar(scalar), "the engine's path switch")
  for _, plain in ipairs(plains) do
    local format = plain:format() == B.GRAY8 and B.GRAYA16 or B.RGBA32
    local a = withAlpha(plain, format, 23)
    check(a:convert(plain:format()):bytes() == plain:bytes(), "convert drops the alpha, keeps the colour")
    for _, spec in ipairs(alphaSpecs) do
      local want = assert(fp.filter(plain, spec)):bytes()
      for _, threads in ipairs { 1, 2, 3, 4, 0 } do
        local label = ("alpha, format %d, spec %s, threads %d, scalar %s"):format(format, tostring(spec), threads,
          tostring(scalar))
        local result, reason = fp.filter(a, spec, { threads = threads })
        check(result ~= nil, label .. ": " .. tostring(reason))
        if result then
          check(result:format() == format and result:stride() == a:stride(), label .. ": format and stride")
          check(result:convert(plain:format()):bytes() == want, label .. ": colour as without alpha")
          check(alphaOf(result) == alphaOf(a), label .. ": alpha unchanged")
        end
      end
    end
  end
end
reference.forcescalar(false)
-- A filtered image with alpha keeps it through PNG; a file type without alpha
-- refuses it, saying what to do, and writes nothing.
for _, plain in ipairs(plains) do
  local format = plain:format() == B.GRAY8 and B.GRAYA16 or B.RGBA32
  local result = assert(fp.filter(withAlpha(plain, format, 29), 0))
  local saved, why = result:save("alpha.png")
  local back = saved and B.load("alpha.png")
  check(back and back:format() == format and back:bytes() == result:bytes(), "alpha through PNG: " .. tostring(why))
  os.remove("alpha.jpg")
  saved, why = result:save("alpha.jpg")
  check(saved == nil and why == ("cannot save 'alpha.jpg': JPEG has no alpha channel: drop the alpha first with " ..
    "b:convert(Bitmap.%s), or save as .png"):format(format == B.GRAYA16 and "GRAY8" or "RGB24"),
    "alpha to JPEG: " .. tostring(why))
  check(io.open("alpha.jpg") == nil, "a refused save writes nothing")
  check(assert(result:convert(plain:format())):save("alpha.jpg"), "the bitmap without alpha saves as JPEG")
  os.remove("alpha.png")
  os.remove("alpha.jpg")
end
local one = B.frombytes(2, 1, B.RGB24, "\10\20\30\255\255\255\0\0")
local conversions = {
  { B.GRAY8, "\18\255\0\0" },                         -- (299 * 10 + 587 * 20 + 114 * 30 + 500) / 1000
  { B.RGBA32, "\10\20\30\255\255\255\255\255" },  -- opaque
  { B.GRAYA16, "\18\255\255\255" },
}
for _, c in ipairs(conversions) do
  local got = assert(one:convert(c[1]))
  check(got:bytes() == c[2], "convert to " .. c[1] .. ": " .. ("%q"):format(got:bytes()))
end
check(assert(B.frombytes(1, 1, B.GRAYA16, "\7\9\0\0"):convert(B.RGBA32)):bytes() == "\7\7\7\9",
  "gray with alpha to RGBA")
local none, why = cmyk:convert(B.RGB24)
check(none == nil and why == "a bitmap of format 9 cannot be converted: b:convert reads GRAY8 (5), GRAYA16 (10), " ..
  "RGB24 (3) and RGBA32 (1)", "convert from CMYK: " .. tostring(why))
local ok, err = pcall(one.convert, one, 9)
check(not ok and tostring(err):find("format must be Bitmap.GRAY8, Bitmap.GRAYA16, Bitmap.RGB24 or Bitmap.RGBA32", 1,
  true), "convert to CMYK raises: " .. tostring(err))

-- A value that is not a bitmap is an argument error, raised.
ok, err = pcall(fp.filter, 3, 0)
check(not ok and tostring(err):find("bad argument #1 to 'filter' (userdata expected, got number)", 1, true),
  "fp.filter(3, 0) raises: " .. tostring(err))

-- Progress: 0 first, then each even percentage of the rows done, never 100
-- (a small image runs on the calling thread alone, which passes every one).
local tall = image(5, 1000, B.GRAY8, 11)
local seen = {}
local result = fp.filter(tall, 0, { progress = function(p) seen[#seen + 1] = p end })
local want = {}
for p = 0, 98, 2 do want[#want + 1] = p end
check(result ~= nil and table.concat(seen, " ") == table.concat(want, " "), "progress: " .. table.concat(seen, " "))
check(result and result:bytes() == fp.filter(tall, 0):bytes(), "progress changes nothing")

-- Returning true cancels at once; other values go on.
seen = {}
local cancelled = { fp.filter(tall, 0, { progress = function(p)
  seen[#seen + 1] = p
  return p == 10
end }) }
check(cancelled[1] == nil and cancelled[2] == "cancelled" and #cancelled == 2, "true cancels: nil, \"cancelled\"")
check(table.concat(seen, " ") == "0 2 4 6 8 10", "no report after the cancel: " .. table.concat(seen, " "))
for _, value in ipairs { 1, "yes", {}, false } do
  check(fp.filter(tall, 0, { progress = function() return value end }) ~= nil,
    "returning a " .. type(value) .. " does not cancel")
end

-- On several threads too (an image that the threads share), the reports keep
-- pace with the rows: every even percentage to 98 comes, and a cancel at 50
-- always finds rows left. A progress function that releases the source ends
-- the run with its reason; the threads never touch the released rows.
local wide = image(600, 400, B.RGB24, 5)
for _, threads in ipairs { 2, 4, 8 } do
  seen = {}
  result = fp.filter(wide, 33, { threads = threads, progress = function(p) seen[#seen + 1] = p end })
  check(result ~= nil and table.concat(seen, " ") == table.concat(want, " "),
    threads .. " threads: progress " .. table.concat(seen, " "))
  check(result and result:bytes() == fp.filter(wide, 33, { threads = 1 }):bytes(), threads .. " threads: bytes")
  seen = {}
  cancelled = { fp.filter(wide, 33, { threads = threads, progress = function(p)
    seen[#seen + 1] = p
    return p == 50
  end }) }
  check(cancelled[1] == nil and cancelled[2] == "cancelled" and seen[#seen] == 50,
    threads .. " threads: cancelled at 50: " .. tostring(cancelled[2]) .. " " .. table.concat(seen, " "))
  local doomed = image(600, 400, B.RGB24, 6)
  cancelled = { fp.filter(doomed, 33, { threads = threads, progress = function(p)
    if p == 20 then getmetatable(doomed).__gc(doomed) end
  end }) }
  check(cancelled[1] == nil and cancelled[2] == "the bitmap was released during the call",
    threads .. " threads: released source: " .. tostring(cancelled[2]))
end

-- An error raised by the progress function propagates, after the run has ended;
-- the next call runs normally.
ok, err = pcall(fp.filter, tall, 0, { progress = function(p) if p == 20 then error("boom") end end })
check(not ok and tostring(err):find("boom", 1, true), "the progress error propagates: " .. tostring(err))
local object = {}
ok, err = pcall(fp.filter, tall, 0, { progress = function() error(object) end })
check(not ok and rawequal(err, object), "a non-string error object propagates as it is")
check(fp.filter(tall, 0) ~= nil, "a run after an error")

-- The progress function may filter too.
local inner
result = fp.filter(tall, 0, { progress = function(p) if p == 50 then inner = fp.filter(gray, 17) end end })
check(result ~= nil and inner ~= nil and inner:bytes() == fp.filter(gray, 17):bytes(), "fp.filter inside progress")

if failures > 0 then
  io.write(failures, " failure(s)\n")
  os.exit(1)
end
print("module api: OK")
