-- SPDX-License-Identifier: MIT
-- Exits 0 when the two image files hold the same pixels (width, height, format
-- and bytes), whatever their encodings; 1 otherwise.   same_image.lua A B
local a, b = ...
local bitmap = require "filter_plugin.bitmap"
local x, y = bitmap.load(a), bitmap.load(b)
local same = x and y and x:width() == y:width() and x:height() == y:height() and
             x:format() == y:format() and x:bytes() == y:bytes()
os.exit(same and 0 or 1)
