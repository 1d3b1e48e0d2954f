-- SPDX-License-Identifier: MIT
-- Runs the code blocks of a Markdown page, so its examples cannot rot.
--   lua5.1 run_readme.lua README BUILD SOURCE WORK PREFIX
-- Every fenced block whose info string starts with sh, lua or cpp runs unless
-- the info string also holds the word norun; blocks in other languages never run.
-- A block with the info string "text output" right after a runnable block holds
-- that block's exact standard output. In WORK, `build` and `examples` link to the
-- build and the source tree's examples; sh blocks run there with sh -e, lua blocks
-- in build/bin/engine with `bitmap` (the gray sample) defined, cpp blocks are
-- built with pkg-config against the install in PREFIX and run when they have a main.
local readme, build, source, work, prefix = ...
assert(readme and build and source and work and prefix, "usage: run_readme.lua README BUILD SOURCE WORK PREFIX")
local page = readme:sub(1, #source + 1) == source .. "/" and readme:sub(#source + 2) or readme

local function sh(command)
  local ok = os.execute(command)
  return ok == 0 or ok == true
end

local function quote(s) return "'" .. s:gsub("'", "'\\''") .. "'" end

local function write(path, text)
  local f = assert(io.open(path, "w"))
  f:write(text)
  f:close()
end

local function read(path)
  local f = io.open(path, "r")
  if not f then return "" end
  local text = f:read("*a")
  f:close()
  return text
end

-- The fenced blocks, in order: {info, text, line}.
local blocks, current = {}, nil
local n = 0
for line in io.lines(readme) do
  n = n + 1
  local fence, info = line:match("^(```+)%s*(.-)%s*$")
  if current then
    if fence and info == "" then
      blocks[#blocks + 1] = current
      current = nil
    else
      current.text = current.text .. line .. "\n"
    end
  elseif fence then
    current = { info = info, text = "", line = n }
  end
end
assert(not current, "an unclosed code block starts on line " .. (current and current.line or 0))

assert(sh("mkdir -p " .. quote(work) .. " && cd " .. quote(work) .. " && ln -sfn " .. quote(build) ..
          " build && ln -sfn " .. quote(source .. "/examples") .. " examples"))

local PRELUDE = 'bitmap = Bitmap.load("examples/data/sample-gray.png")\n'
local RUNNERS = {
  sh = function(file) return "sh -e " .. quote(file) end,
  lua = function(file, text)
    write(file, PRELUDE .. text)
    -- The engine's own registration line is not the example's output.
    return "build/bin/engine " .. quote(file) .. " >" .. quote(file .. ".raw") .. "; status=$?; " ..
           "grep -v '^registered - Filter plug-in$' " .. quote(file .. ".raw") .. "; exit $status"
  end,
  cpp = function(file, text)
    local exe = file .. ".exe"
    local pc = "PKG_CONFIG_PATH=" .. quote(prefix .. "/lib/pkgconfig") .. " pkg-config"
    local build_it = "c++ -std=c++17 -Wall -Werror " ..
                     (text:match("int main%(") and ("-o " .. quote(exe)) or "-c -o /dev/null") ..
                     " " .. quote(file) .. " $(" .. pc .. " --cflags --libs filter_plugin lua5.1)" ..
                     " -Wl,-rpath," .. quote(prefix .. "/lib")
    if text:match("int main%(") then return build_it .. " && " .. quote(exe) end
    return build_it
  end,
}
local EXTENSIONS = { sh = ".sh", lua = ".lua", cpp = ".cpp" }

local failures, ran = 0, 0
for i, block in ipairs(blocks) do
  local lang = block.info:match("^(%S+)") or ""
  local norun = (" " .. block.info .. " "):find(" norun ", 1, true)
  if RUNNERS[lang] and not norun then
    ran = ran + 1
    local file = ("%s/%s-block-%d%s"):format(work, (page:gsub("%W", "_")), block.line, EXTENSIONS[lang])
    write(file, block.text)
    local command = RUNNERS[lang](file, block.text)
    local out, err = file .. ".out", file .. ".err"
    local ok = sh("cd " .. quote(work) .. " && (" .. command .. ") >" .. quote(out) .. " 2>" .. quote(err))
    local expected = blocks[i + 1] and blocks[i + 1].info == "text output" and blocks[i + 1].text
    local got = read(out)
    if not ok then
      failures = failures + 1
      io.write(("%s line %d (%s): failed\n%s%s\n"):format(page, block.line, lang, got, read(err)))
    elseif expected and got ~= expected then
      failures = failures + 1
      io.write(("%s line %d (%s): the output differs from the text\n--- the text\n%s--- the run\n%s")
        :format(page, block.line, lang, expected, got))
    else
      io.write(("%s line %d (%s): OK\n"):format(page, block.line, lang))
    end
  end
end
if ran == 0 then
  io.write("no runnable block found\n")
  os.exit(1)
end
os.exit(failures == 0 and 0 or 1)
