-- A stand-in for the plug-in's Lua-shaped module, as its interface is agreed
-- (fp.filter(bitmap, spec, options) -> bitmap or nil, reason; options order,
-- bias, progress; fp.kernels), built on the C module's global Filter, so that
-- filter.lua's path through such a module is tested before the module exists.
-- It says on standard error which options it was given.
local open = assert(package.loadlib(os.getenv("FAKE_PLUGIN_MODULE"), "luaopen_filter_plugin"))
local saved = io.stdout
io.output(io.stderr)
open()
io.output(saved)
local Filter = rawget(_G, "Filter")
_G.Filter = nil
local kernels = require "kernels"
local M = { _VERSION = "fake", kernels = {} }
for n = 0, kernels.count - 1 do
  local size, divisor, bias = kernels.get(n)
  M.kernels[#M.kernels + 1] = { number = n, name = kernels.names[n], size = size, divisor = divisor, bias = bias }
end
function M.filter(bitmap, spec, options)
  options = options or {}
  io.stderr:write(("fake filter: order=%s bias=%s progress=%s\n"):format(
    tostring(options.order), tostring(options.bias), type(options.progress)))
  local kernel = spec
  if type(spec) == "table" then
    if options.bias then return nil, "this stand-in takes no bias" end
    kernel = { spec[1], spec[2] }
    if options.order == "rows" then
      for i = #spec, 3, -1 do kernel[#kernel + 1] = spec[i] end
    else
      for i = 3, #spec do kernel[#kernel + 1] = spec[i] end
    end
    kernel[#kernel + 1] = "end"
  end
  local final
  _G.CallBack = function(status)
    local percent = status:match("^Filter:%%(%d+)$")
    if percent then
      if options.progress then options.progress(tonumber(percent)) end
    else
      final = status
    end
    return function() end
  end
  local result = Filter(bitmap, kernel)
  _G.CallBack = nil
  if final == "Filter:OK" then return result end
  if final == "Filter:FALSE" then return nil, "cancelled" end
  return nil, (final or "no status"):gsub("^Filter:FAIL%s*%-?%s*", "")
end
return M
