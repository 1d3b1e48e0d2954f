-- SPDX-License-Identifier: MIT
-- Filter's arguments: built-in numbers and numeric strings, kernel tables of every
-- shape, wrong spec types, unsupported formats, argument errors, result geometry
-- and images the filter cannot stream as they are (empty, short, narrow, strides
-- that are not a power-of-two multiple). Results are compared with the reference.
local H = dofile((arg[0]:match("^(.*/)") or "./") .. "harness.lua")

local function reversed(list)
  local r = {}
  for i = #list, 1, -1 do r[#r + 1] = list[i] end
  return r
end

-- A kernel table: size, divisor, the weights as given, then the extra entries.
local function ktable(size, divisor, weights, ...)
  local t = { size, divisor }
  for _, w in ipairs(weights) do t[#t + 1] = w end
  for i = 1, select("#", ...) do t[#t + 1] = (select(i, ...)) end
  return t
end

local gray = H.image(12, 9, 5)
local rgb = H.image(9, 7, 3)
local one = { "Filter:%0", "Filter:OK" }
local failAtBand = { "Filter:%0", "Filter:FAIL" }
local wrongType = { "Filter:FAIL - wrong filter type" }
local unsupported = { "Filter:FAIL - Only RGB or Gray images supported." }

local nine = { 1, 2, 3, 4, 5, 6, 7, 8, 9 }
local asym5 = {}
for i = 1, 25 do asym5[i] = (i * 7) % 11 - 4 end
local laplace = { 0, 1, 0, 1, -4, 1, 0, 1, 0 }
local eleven = { 3, -1, 4, 1, -5, 9, 2, -6, 5, 3, 5 }

local function builtin(b, n)
  local size, divisor, bias, weights = H.builtin(n)
  return H.equals(H.expected(b, size, divisor, bias, weights))
end

local function refusal(reason)
  return { "Filter:FAIL - " .. reason }
end

-- A userdata that carries the LBitmap metatable but is no record of the host's.
local function fakeBitmap()
  local u = newproxy(false)
  debug.setmetatable(u, debug.getregistry().LBitmap)
  return u
end

local argError = "bad argument #%d to 'Filter' %(userdata expected, got "

H.run {
  -- built-in numbers
  { "built-in 0 on gray", Filter, { gray, 0 }, one, builtin(gray, 0) },
  { "built-in 32 on rgb", Filter, { rgb, 32 }, one, builtin(rgb, 32) },
  { "numeric string '5'", Filter, { gray, "5" }, one, builtin(gray, 5) },
  { "number with a fraction", Filter, { rgb, 17.9 }, one, builtin(rgb, 17) },
  { "number 50", Filter, { gray, 50 }, failAtBand, H.none },
  { "number -1", Filter, { gray, -1 }, failAtBand, H.none },
  { "huge number", Filter, { gray, 2 ^ 32 }, failAtBand, H.none },

  -- specs of other types
  { "no arguments", Filter, {}, wrongType, H.none },
  { "bitmap only", Filter, { gray }, wrongType, H.none },
  { "nil spec", Filter, H.pack(gray, nil), wrongType, H.none },
  { "boolean spec", Filter, { gray, true }, wrongType, H.none },
  { "non-numeric string", Filter, { gray, "abc" }, wrongType, H.none },
  { "function spec", Filter, { gray, print }, wrongType, H.none },
  { "wrong type before a bad bitmap", Filter, { 3, "abc" }, wrongType, H.none },

  -- the bitmap argument
  { "number as bitmap", Filter, { 3, 3 }, {}, H.raises(argError .. "number%)") },
  { "no bitmap below the filter spec", Filter, { 3 }, {}, H.raises(argError .. "nil%)") },
  { "table as bitmap", Filter, { {}, 0 }, {}, H.raises(argError .. "table%)") },
  { "kernel table with a bad bitmap", Filter, { "x", ktable(3, 1, nine, "end") }, {},
    H.raises("bad argument #1 to 'Filter' %(userdata expected, got string%)") },
  { "kernel table alone", Filter, { ktable(3, 1, nine, "end") }, {}, H.raises(argError .. "nil%)") },
  { "userdata without the metatable", Filter, { newproxy(false), 0 }, {},
    H.raises("bad argument #1 to 'Filter' %(LBitmap expected, got userdata%)") },
  { "metatable on a foreign block", Filter, { fakeBitmap(), 0 }, { "Filter:FAIL" }, H.none },
  { "format 4", Filter, { Bitmap.new(8, 8, 4), 3 }, unsupported, H.none },
  { "format 1", Filter, { Bitmap.new(8, 8, 1), 3 }, unsupported, H.none },
  { "format 10 (gray with alpha)", Filter, { Bitmap.new(8, 8, 10), 3 }, unsupported, H.none },
  { "format 8", Filter, { Bitmap.new(8, 8, 8), 3 }, unsupported, H.none },
  { "format 4 with a kernel table", Filter, { Bitmap.new(8, 8, 4), ktable(3, 1, nine, "x") }, unsupported, H.none },

  -- kernel tables: weights run last first into the kernel
  { "weights reversed", Filter, { gray, ktable(3, 1, nine, "end") }, one,
    H.equals(H.expected(gray, 3, 1, 0, reversed(nine))) },
  { "5x5 weights reversed on rgb", Filter, { rgb, ktable(5, 7, asym5, false) }, one,
    H.equals(H.expected(rgb, 5, 7, 0, reversed(asym5))) },
  { "divisor 0 is 1", Filter, { gray, ktable(3, 0, laplace, false) }, one,
    H.equals(H.expected(gray, 3, 1, 0, laplace)) },
  { "extra weights: the last nine", Filter, { gray, ktable(3, 1, eleven, "end") }, one,
    H.equals(H.expected(gray, 3, 1, 0, { 5, 3, 5, -6, 2, 9, -5, 1, 4 })) },
  { "no closing entry", Filter, { gray, ktable(3, 1, nine) }, one,
    H.equals(H.expected(gray, 3, 1, 0, reversed(nine))) },
  { "numeric strings in the table", Filter, { gray, { "3", "1", "1", "2", "3", "4", "5", "6", "7", "8", "9", {} } },
    one, H.equals(H.expected(gray, 3, 1, 0, reversed(nine))) },
  { "entries after the closing one", Filter, { gray, ktable(3, 2, nine, "end", 7, 8) }, one,
    H.equals(H.expected(gray, 3, 2, 0, reversed(nine))) },
  { "negative divisor", Filter, { rgb, ktable(3, -3, laplace, "x") }, one,
    H.equals(H.expected(rgb, 3, -3, 0, laplace)) },

  -- kernel tables the filter is not made from
  { "first two entries strings", Filter, { gray, { "a", "b", 1, 2 } }, failAtBand, H.none },
  { "even size", Filter, { gray, ktable(4, 1, asym5, "x") }, failAtBand, H.none },
  { "size 1", Filter, { gray, { 1, 1, 5, "x" } }, failAtBand, H.none },
  { "size 2 and nothing else", Filter, { gray, { 2, 1 } }, failAtBand, H.none },

  -- kernel tables refused for their shape
  { "empty table", Filter, { gray, {} }, refusal("kernel table needs a size, a divisor and the weights"), H.none },
  { "size only", Filter, { gray, { 3 } }, refusal("kernel table needs a size, a divisor and the weights"), H.none },
  { "one string", Filter, { gray, { "a" } }, refusal("kernel table needs a size, a divisor and the weights"), H.none },
  { "too few weights", Filter, { gray, { 3, 1, 1, 2, 3, "x" } },
    refusal("kernel of size 3 needs 9 weights after size and divisor, table has 3"), H.none },
  { "divisor not a number", Filter, { gray, ktable(3, "x", nine) },
    refusal("kernel of size 3 needs 9 weights after size and divisor, table has 0"), H.none },
  { "size and divisor only", Filter, { gray, { 5, 1, "end" } },
    refusal("kernel of size 5 needs 25 weights after size and divisor, table has 0"), H.none },
  { "negative size", Filter, { gray, ktable(-3, 1, nine, "x") }, refusal("kernel size is negative"), H.none },
  { "negative even size", Filter, { gray, ktable(-4, 1, nine, "x") }, refusal("kernel size is negative"), H.none },
  { "size too large", Filter, { gray, { 65537, 1, "x" } }, refusal("kernel size is too large (at most 65535)"), H.none },
  { "size beyond 32 bits", Filter, { gray, { 2 ^ 33 + 1, 1, "x" } }, refusal("kernel size is too large (at most 65535)"),
    H.none },
  { "size not a number", Filter, { gray, { 0 / 0, 1, "x" } }, refusal("kernel size is not a valid number"), H.none },
}

-- Geometry of the result, and images that cannot be streamed as they are.
local odd = H.image(5, 6, 3, { stride = 17, resolution = 300 })
local tall = H.image(3, 401, 5)
local released = H.image(4, 4, 5)
local big = {}
for i = 1, 19 * 19 do big[i] = (i % 5) - 1 end
local percentages = { 0 }
for i = 1, 48 do percentages[#percentages + 1] = math.floor((9 + 8 * (i - 1)) * 100 / 401) end
local firstNine = H.progress(percentages, "Filter:OK")

H.run {
  { "geometry kept", function(b)
      local r = Filter(b, 0)
      return r:width(), r:height(), r:stride(), r:format(), r:resolution()
    end, { odd }, one,
    function(...)
      local got = table.concat({ ... }, " ")
      return got == "5 6 17 3 300", "geometry " .. got
    end },
  { "stride that is no power-of-two multiple", Filter, { odd, 2 }, one, builtin(odd, 2) },
  { "gray stride 7 for 5 pixels", Filter, { H.image(5, 9, 5, { stride = 7 }), 33 }, one,
    builtin(H.image(5, 9, 5, { stride = 7 }), 33) },
  { "empty image", Filter, { H.image(6, 0, 5), 0 }, one,
    function(r) return r ~= nil and r:height() == 0 and r:width() == 6, "empty result" end },
  { "empty image, no filter", Filter, { H.image(6, 0, 5), 50 }, failAtBand, H.none },
  { "zero width", Filter, { H.image(0, 4, 3), 0 }, one, builtin(H.image(0, 4, 3), 0) },
  { "one row, 11x11", Filter, { H.image(16, 1, 5), 32 }, one, builtin(H.image(16, 1, 5), 32) },
  { "fewer rows than half, rgb", Filter, { H.image(14, 3, 3), 32 }, one, builtin(H.image(14, 3, 3), 32) },
  { "rows equal to half", Filter, { H.image(14, 5, 5), 32 }, one, builtin(H.image(14, 5, 5), 32) },
  { "narrower than the kernel", Filter, { H.image(7, 12, 3), 32 }, one, builtin(H.image(7, 12, 3), 32) },
  -- a script can free the source from its CallBack (through the metatable)
  { "source released by the CallBack", Filter, { released, 0 },
    { "Filter:%0", "Filter:FAIL - the bitmap was released during the call" }, H.none,
    hook = function(s) if s == "Filter:%0" then getmetatable(released).__gc(released) end end },
  -- 19x19 needs 9 rows below the first output row: the first band takes 9 rows,
  -- the later ones 8.
  { "first band shorter than half", Filter, { tall, ktable(19, 40, big, "x") }, firstNine,
    H.equals(H.expected(tall, 19, 40, 0, reversed(big))) },
}

H.finish()
