-- SPDX-License-Identifier: MIT
-- filter_plugin.cli: the logic of the filter-image command. One image (IN OUT
-- SPEC, '-' for a pipe), or a batch spread over worker processes that keep the
-- plug-in loaded across files, optionally one shard of it. Outputs never go over
-- an input (unless --in-place), never into a folder the batch reads from, and
-- are written only by a complete, successful run. Standard output carries only
-- what was asked for; status goes to standard error, none on success under -q.
-- Runs under the host program, stock lua5.1 and LuaJIT. The small functions are
-- the module's interface for tests; main(args) runs the command.
local M = { _VERSION = "2.0.0" }

M.PROGRAM = "filter-image"

-- One table of exit statuses (the host program adds 128 + the signal after
-- SIGINT, SIGTERM or SIGHUP).
M.EXIT = { done = 0, failed = 1, usage = 2, cancelled = 3 }

M.USAGE = [[
usage: filter-image [OPTION...] IN OUT SPEC
       filter-image [OPTION...] -o DIR|PATTERN SPEC INPUT...
       filter-image --list | --help | --version
Filters the image IN into OUT (.png, .jpg, .jpeg, .bmp; .pgm for gray, .ppm for
RGB), or every INPUT (a file, a folder, or '-' for a list of names on standard
input) into DIR or PATTERN. IN '-' reads an image from standard input, OUT '-'
writes one to standard output (in the --format given, PNG by default).
SPEC: a built-in kernel by number (0-49) or name (MASK_BLUR1_3X3 or blur1_3x3),
      or size,divisor,w1,...,wn with the weights row by row from the top left.
  -o, --output DIR|PATTERN  a batch: write into folder DIR, each input at its
                     path below the folder it was found in, or to PATTERN, where
                     {dir} is that path's folder, {name} an input's name without
                     its extension and {ext} its extension (folders are made)
  -j, --jobs N       worker processes for a batch (default: the cores this
                     process may use; each Filter call gets its share of them)
  --shard I/N        filter only share I (0 to N-1) of N disjoint shares of the batch
  --shard auto[/N]   take I and N from SLURM_ARRAY_TASK_ID and SLURM_ARRAY_TASK_COUNT,
                     or from JOB_COMPLETION_INDEX and N
  --from FILE        add the inputs named in FILE, one a line ('-': standard input)
  --keep             skip an input whose output exists already
  --in-place         let an output be one of the inputs (replaced atomically)
  --format FORMAT    png, jpeg, bmp, pgm or ppm: the format of OUT '-', or of a
                     batch's outputs in DIR
  --bias N           a bias added to every sum of a kernel of your own
  --spill DIR        keep images in files under DIR, not in memory
  --memory           keep every image in memory
  --progress         draw the progress bar even when standard error is not a terminal
  -q, --quiet        print nothing on success: no status, bar or process id
  --list             print the built-in kernels
  -h, --help         print this text
  --version          print the version
Exit status: 0 done, 1 failed, 2 usage error, 3 cancelled; under the host program
129, 130, 143 after SIGHUP, SIGINT, SIGTERM.
]]

-- ---------------------------------------------------------------- texts
function M.quote(text) return "'" .. text:gsub("'", "'\\''") .. "'" end

local ESCAPES = { ["\n"] = "\\n", ["\t"] = "\\t", ["\r"] = "\\r", ["\\"] = "\\\\", ["'"] = "\\'" }
-- A name for a message, in single quotes, with control characters escaped.
function M.escape(name)
  return "'" .. name:gsub("[%c\\']", function(ch) return ESCAPES[ch] or ("\\%03d"):format(ch:byte()) end) .. "'"
end

-- A refusal that ends the command with the usage status.
local Usage = {}
local function usageError(...)
  error(setmetatable({ text = table.concat({ ... }) }, Usage), 0)
end

local function isWhole(n) return n and n == math.floor(n) and n > -2 ^ 31 and n < 2 ^ 31 end
M.isWhole = isWhole

-- ---------------------------------------------------------------- kernels
-- Kernels larger than this cannot be held (size * size + 3 words in 32 bits).
M.MAX_KERNEL_SIZE = 65535

-- SPEC as a built-in number, or a kernel {size, divisor, weights row by row};
-- nil and the fault with its fix when it makes no filter. list is the catalogue
-- ({number, name} each); an empty one stands for the 50 built-ins.
function M.parseSpec(text, list)
  list = list or {}
  if text:match("^%s*[-+]?%d+%s*$") then
    local n = tonumber(text)
    local count = #list
    if count == 0 then count = 50 end
    if n < 0 or n >= count then
      return nil, ("kernel %s does not exist: built-ins are 0 to %d (see --list)"):format(text, count - 1)
    end
    return n
  end
  if text:match("^[%a_][%w_]*$") then
    local wanted = text:upper():gsub("^MASK_", "")
    for _, k in ipairs(list) do
      if k.name:upper():gsub("^MASK_", "") == wanted then return k.number end
    end
    return nil, ("no built-in kernel is called '%s' (see --list for the names)"):format(text)
  end
  local numbers = {}
  for field in (text .. ","):gmatch("([^,]*),") do
    local n = tonumber(field)
    if not n then
      return nil, ("'%s' is not a number: give size,divisor,w1,...,wn with whole numbers"):format(field)
    end
    numbers[#numbers + 1] = n
  end
  local size, divisor = numbers[1], numbers[2]
  if #numbers < 3 then
    return nil, "a kernel needs a size, a divisor and the weights: size,divisor,w1,...,wn"
  end
  for i, n in ipairs(numbers) do
    if not isWhole(n) then
      return nil, ("'%s' (number %d) is not a whole number: sizes, divisors and weights are integers"):format(
        tostring(n), i)
    end
  end
  if size < 3 then
    return nil, ("a kernel of size %d is too small: the size is an odd number from 3 up"):format(size)
  end
  if size % 2 == 0 then
    return nil, ("a kernel of size %d has no centre: the size must be odd (%d or %d)"):format(size, size - 1, size + 1)
  end
  if size > M.MAX_KERNEL_SIZE then
    return nil, ("a kernel of size %d is too large: at most %d"):format(size, M.MAX_KERNEL_SIZE)
  end
  if divisor < 1 then
    return nil, ("the divisor %d cannot divide: give 1 or more (the sum of the weights keeps the brightness)"):format(divisor)
  end
  local given, needed = #numbers - 2, size * size
  if given ~= needed then
    local hint = ""
    if given == needed + 1 then hint = " (a bias goes in --bias, not in SPEC)" end
    return nil, ("a %dx%d kernel needs %d weights after the size and the divisor, %d given%s"):format(
      size, size, needed, given, hint)
  end
  local weights = {}
  for i = 3, #numbers do weights[#weights + 1] = numbers[i] end
  return { size = size, divisor = divisor, weights = weights }
end

-- ---------------------------------------------------------------- names
-- The formats Bitmap:save writes, by extension, and the images each holds.
M.EXTENSION_FORMAT = { png = "png", jpg = "jpeg", jpeg = "jpeg", bmp = "bmp", pgm = "pgm", ppm = "ppm" }
M.FORMAT_EXTENSION = { png = "png", jpeg = "jpg", jpg = "jpg", bmp = "bmp", pgm = "pgm", ppm = "ppm" }
local FORMAT_HOLDS = { pgm = "gray", ppm = "rgb" }

function M.formatOf(path)
  local extension = path:match("%.([%w]+)$")
  return extension and M.EXTENSION_FORMAT[extension:lower()]
end

-- The names of a list, one a line; a line may end in CR LF, blank lines are skipped.
function M.listLines(text)
  local names = {}
  for line in (text .. "\n"):gmatch("([^\n]*)\n") do
    line = line:gsub("\r$", "")
    if line ~= "" then names[#names + 1] = line end
  end
  return names
end

-- The names of a NUL-separated list (find -print0).
function M.splitNul(text)
  local names = {}
  for name in text:gmatch("([^%z]+)%z") do names[#names + 1] = name end
  return names
end

-- Why a name cannot go through the batch's queue (its lines are tab-separated),
-- or nil.
function M.badName(name)
  if name:find("[\t\n]") then return "a name with a tab or a new line cannot be queued" end
  return nil
end

-- The batch's entries ({path, dir, base}) sorted by path, byte by byte, with
-- repeats dropped, so that every machine sees the same order and the same shares.
function M.sortEntries(entries)
  local sorted, seen = {}, {}
  for _, e in ipairs(entries) do
    if not seen[e.path] then
      seen[e.path] = true
      sorted[#sorted + 1] = e
    end
  end
  table.sort(sorted, function(a, b) return a.path < b.path end)
  return sorted
end

-- Share index (0 to count - 1) of list: every count-th from the index-th on.
function M.share(list, index, count)
  local members = {}
  for i, item in ipairs(list) do
    if (i - 1) % count == index then members[#members + 1] = item end
  end
  return members
end

-- I and N of --shard: 0 <= I < N; or nil and the reason. getenv reads the
-- scheduler's variables (os.getenv by default).
function M.parseShard(text, getenv)
  getenv = getenv or os.getenv
  local index, count = text:match("^(%d+)/(%d+)$")
  if index then
    index, count = tonumber(index), tonumber(count)
    if count < 1 or index >= count then
      return nil, ("--shard %s: I must be 0 to N-1 and N 1 or more"):format(text)
    end
    return index, count
  end
  local given = text:match("^auto/(%d+)$")
  if text ~= "auto" and not given then
    return nil, ("--shard '%s' is neither I/N nor auto nor auto/N"):format(text)
  end
  local id, taskCount = getenv("SLURM_ARRAY_TASK_ID"), getenv("SLURM_ARRAY_TASK_COUNT")
  if id and tonumber(id) then
    local first = tonumber(getenv("SLURM_ARRAY_TASK_MIN") or "0") or 0
    local step = tonumber(getenv("SLURM_ARRAY_TASK_STEP") or "1") or 1
    index = (tonumber(id) - first) / step
    local last = tonumber(getenv("SLURM_ARRAY_TASK_MAX") or "")
    count = tonumber(given or taskCount or "") or last and math.floor((last - first) / step) + 1
    if not count then
      return nil, "--shard auto: SLURM_ARRAY_TASK_ID is set but SLURM_ARRAY_TASK_COUNT is not: give --shard auto/N"
    end
  elseif getenv("JOB_COMPLETION_INDEX") and tonumber(getenv("JOB_COMPLETION_INDEX")) then
    index = tonumber(getenv("JOB_COMPLETION_INDEX"))
    count = tonumber(given or "")
    if not count then
      return nil, "--shard auto: JOB_COMPLETION_INDEX gives the index only: give the Job's completions as --shard auto/N"
    end
  else
    return nil, "--shard auto: neither SLURM_ARRAY_TASK_ID nor JOB_COMPLETION_INDEX is set"
  end
  if not isWhole(index) or index < 0 or count < 1 or index >= count then
    return nil, ("--shard auto: index %s is not 0 to %d"):format(tostring(index), count - 1)
  end
  return index, count
end

-- The placeholders a PATTERN may hold.
M.PLACEHOLDERS = { dir = true, name = true, ext = true }

-- What -o names: "pattern" or "folder"; nil and the reason for an unknown placeholder.
function M.targetKind(target)
  for key in target:gmatch("{([^}]*)}") do
    if not M.PLACEHOLDERS[key] then
      return nil, ("-o '%s': {%s} is no placeholder: a PATTERN takes {dir}, {name} and {ext}"):format(target, key)
    end
  end
  return target:find("{%a+}") and "pattern" or "folder"
end

-- The folder every output goes under: DIR, or a PATTERN's folders before its
-- first placeholder; nil for a pattern that starts with one.
function M.outputRoot(target, kind)
  if kind == "folder" then
    local root = target:gsub("/+$", "")
    return root == "" and "/" or root
  end
  local root = target:match("^(.-)/[^/]*{")
  if root == nil or root == "" then return nil end
  return root
end

-- The output of entry ({dir = its folder below the one it was found in, "" for
-- a file named as such; base = its file name}): into folder target, or by
-- pattern target; format, when given, sets a folder output's extension.
function M.outputName(entry, target, kind, format)
  local base, dir = entry.base, entry.dir or ""
  local name, extension = base:match("^(.*)%.([^.]*)$")
  if not name then name, extension = base, "" end
  if kind == "pattern" then
    local out = target:gsub("{dir}/", function() return dir == "" and "" or dir .. "/" end)
    out = out:gsub("{(%a+)}", function(key)
      if key == "dir" then return dir == "" and "." or dir end
      if key == "name" then return name end
      return extension
    end)
    return out
  end
  local root = M.outputRoot(target, "folder")
  local folder = root == "/" and "/" or root .. "/"
  if dir ~= "" then folder = folder .. dir .. "/" end
  if format then return folder .. name .. "." .. M.FORMAT_EXTENSION[format] end
  return folder .. base
end

-- Whether canonical path is root or below it (both canonical).
function M.isUnder(path, root)
  if root == "/" then return true end
  return path == root or path:sub(1, #root + 1) == root .. "/"
end

-- The batch's plan: one job {input, output, format} for each entry, or nil and
-- the reason when two inputs would write one output.
function M.planOutputs(entries, target, kind, format)
  local jobs, outputs = {}, {}
  for _, e in ipairs(entries) do
    local output = M.outputName(e, target, kind, format)
    if outputs[output] then
      return nil, ("%s and %s would both write %s: rename one, or run them as separate batches"):format(
        M.escape(outputs[output]), M.escape(e.path), M.escape(output))
    end
    outputs[output] = e.path
    jobs[#jobs + 1] = { input = e.path, output = output, format = M.formatOf(output) or "" }
  end
  return jobs
end

-- The first job whose output is one of the inputs (ids: path -> "dev:inode"), or nil.
function M.overInput(jobs, ids)
  local inputs = {}
  for _, job in ipairs(jobs) do
    local id = ids[job.input]
    if id then inputs[id] = job.input end
  end
  for _, job in ipairs(jobs) do
    local id = ids[job.output]
    if id and inputs[id] then return job, inputs[id] end
  end
  return nil
end

-- ---------------------------------------------------------------- the system
-- Lua has no stat or directory walk: these ask the shell and find, with every
-- name passed NUL-separated through a file so that no name is split or read as
-- an option.
local function readCommand(command)
  local p = io.popen(command, "r")
  if not p then return "" end
  local text = p:read("*a") or ""
  p:close()
  return text
end

local function writeNul(file, paths)
  local f = assert(io.open(file, "wb"))
  for _, path in ipairs(paths) do f:write(path, "\0") end
  f:close()
end

-- A folder only this user can enter, under TMPDIR; nil and the reason when none
-- can be made.
function M.privateFolder()
  local name = readCommand("mktemp -d \"${TMPDIR:-/tmp}/filter-image.XXXXXX\" 2>/dev/null"):gsub("\n$", "")
  if name == "" then return nil, "cannot make a private temporary folder in " .. (os.getenv("TMPDIR") or "/tmp") end
  return name
end

function M.removeTree(folder)
  if folder then os.execute("rm -rf -- " .. M.quote(folder)) end
end

-- The identity ("dev:inode") of each path that exists, links followed, and
-- whether it is a regular file: ids[path], regular[path]. scratch is a file
-- name to pass a long list through (nil: the paths go on the command line).
function M.identities(paths, scratch)
  local ids, regular = {}, {}
  if #paths == 0 then return ids, regular end
  local format = "--printf '%d:%i %F\\t%n\\0' -- "
  local command
  if scratch then
    writeNul(scratch, paths)
    command = "xargs -0 stat -L " .. format .. "<" .. M.quote(scratch)
  else
    local quoted = {}
    for i, path in ipairs(paths) do quoted[i] = M.quote(path) end
    command = "stat -L " .. format .. table.concat(quoted, " ")
  end
  local text = readCommand(command .. " 2>/dev/null")
  for record in text:gmatch("([^%z]+)%z") do
    local id, kind, path = record:match("^(%d+:%d+) ([^\t]*)\t(.*)$")
    if id then
      ids[path] = id
      regular[path] = kind:find("regular", 1, true) ~= nil
    end
  end
  return ids, regular
end

-- The canonical form of each path (realpath -m: links resolved, missing parts kept).
function M.canonical(paths, scratch)
  if #paths == 0 then return {} end
  writeNul(scratch, paths)
  local names = M.splitNul(readCommand("xargs -0 realpath -m -z -- <" .. M.quote(scratch) .. " 2>/dev/null"))
  local canonical = {}
  for i, path in ipairs(paths) do canonical[path] = names[i] end
  return canonical
end

function M.makeFolders(folders, scratch)
  if #folders == 0 then return true end
  writeNul(scratch, folders)
  return os.execute("xargs -0 mkdir -p -- <" .. M.quote(scratch)) == 0
end

function M.isFolder(path) return os.execute("test -d " .. M.quote(path)) == 0 end

-- The files a folder holds that the loader may read, with their paths below
-- the folder; a folder named through a symbolic link is followed (-H), links
-- inside it are not; folder prune (the output folder, when it is inside) is skipped.
local INPUT_PATTERN = "\\( -iname '*.png' -o -iname '*.jpg' -o -iname '*.jpeg' -o -iname '*.bmp' "
  .. "-o -iname '*.pgm' -o -iname '*.ppm' -o -iname '*.pnm' \\)"
function M.walk(folder, prune)
  local start = folder:sub(1, 1) == "-" and "./" .. folder or folder
  local skip = prune and ("\\( -samefile " .. M.quote(prune) .. " -prune \\) -o ") or ""
  return M.splitNul(readCommand("find -H " .. M.quote(start) .. " " .. skip .. "-type f " .. INPUT_PATTERN
    .. " -printf '%P\\0'"))
end

-- The cores this process may use (nproc honours the affinity mask).
function M.cores()
  local n = tonumber((readCommand("nproc 2>/dev/null"):match("%d+")))
  return n and n > 0 and n or 1
end

-- Whether file descriptor fd is a terminal (through the shell: Lua has no isatty).
local function isTerminal(fd) return os.execute("test -t " .. fd) == 0 end

-- This process's id: /proc/self is the process that opens it.
local function processId()
  local f = io.open("/proc/self/stat", "r")
  if not f then return nil end
  local line = f:read("*l") or ""
  f:close()
  return line:match("^(%d+)")
end

-- What path is: "none", "file" (a regular file or a link to one), "folder",
-- "dangling" (a link to nothing) or "other" (a FIFO, a device, a socket). Asked
-- of the shell: Lua cannot tell, and opening a FIFO blocks until a peer comes.
function M.pathKind(path)
  local q = M.quote(path)
  local kind = readCommand("if [ -f " .. q .. " ]; then echo file; elif [ -d " .. q .. " ]; then echo folder; "
    .. "elif [ -h " .. q .. " ] && [ ! -e " .. q .. " ]; then echo dangling; elif [ -e " .. q
    .. " ]; then echo other; else echo none; fi"):match("%a+")
  return kind or "none"
end

-- ---------------------------------------------------------------- the plug-in
-- The modules. Under the host program, its global Bitmap goes with its global
-- Filter; elsewhere the plug-in's own module names, then the host's old ones.
local function try(name)
  local ok, module = pcall(require, name)
  if ok and type(module) == "table" then return module end
  return nil
end

local Bitmap, kernels
local function loadModules()
  Bitmap = rawget(_G, "Bitmap") or try "filter_plugin.bitmap" or try "bitmap"
  kernels = try "filter_plugin.kernels" or try "kernels"
end

-- Filtering: the global Filter that the host program (or an older module)
-- defines, else fp.filter when the plug-in's module has it; fp.filter first
-- when a bias is needed, which only it takes. Looked up on first use.
local filterApi, filterModule
local function findFilter(needBias)
  if filterApi and not (needBias and filterApi == "global") then return filterApi end
  if type(rawget(_G, "Filter")) == "function" and not needBias then
    filterApi = "global"
  else
    filterModule = try "filter_plugin"
    if filterModule and type(filterModule.filter) == "function" then
      filterApi = "module"
    elseif type(rawget(_G, "Filter")) == "function" then
      filterApi = "global"
    else
      filterApi = "none"
    end
  end
  return filterApi
end

-- The built-in kernels: number (0-49), name, size, divisor, bias.
local function catalogue()
  local list = {}
  if kernels and kernels.count and kernels.get then
    for n = 0, kernels.count - 1 do
      local size, divisor, bias = kernels.get(n)
      list[#list + 1] = { number = n, name = kernels.names[n], size = size, divisor = divisor, bias = bias }
    end
  elseif findFilter() == "module" and filterModule.kernels then
    for _, k in ipairs(filterModule.kernels) do list[#list + 1] = k end
  end
  return list
end

-- ---------------------------------------------------------------- one file
local o -- the options of this run
local bias = 0

local barWidth = 40
local function bar(percent)
  local filled = math.floor(barWidth * percent / 100)
  io.stderr:write(("\r[%s%s] %3d%%"):format(("#"):rep(filled), ("."):rep(barWidth - filled), percent))
end

-- Runs the kernel over image: the new bitmap, or nil, the outcome ("failed" or
-- "cancelled") and the reason.
local function runFilter(image, spec, showBar)
  -- An image with alpha, like a bias, needs fp.filter: the global Filter takes
  -- RGB and gray alone.
  local alpha = image:format() == Bitmap.RGBA32 or image:format() == Bitmap.GRAYA16
  local api = findFilter((type(spec) == "table" and bias ~= 0) or alpha)
  if api == "none" then
    return nil, "failed", "no Filter: load the plug-in (run under the host program, or put it on LUA_CPATH)"
  end
  if api == "module" then
    local kernel = spec
    if type(spec) == "table" then
      kernel = { spec.size, spec.divisor }
      for _, w in ipairs(spec.weights) do kernel[#kernel + 1] = w end
    end
    local options = { order = "rows" }
    if type(spec) == "table" and bias ~= 0 then options.bias = bias end
    if showBar then options.progress = function(percent) bar(percent) end end
    local result, reason = filterModule.filter(image, kernel, options)
    if showBar then io.stderr:write(result and ("\r[%s] 100%%\n"):format(("#"):rep(barWidth)) or "\n") end
    if result then return result end
    if reason == "cancelled" then return nil, "cancelled", "cancelled" end
    return nil, "failed", tostring(reason)
  end
  -- The global Filter reads a table as size, divisor, then the weights last
  -- first, closed by an entry that is not a number.
  local kernel = spec
  if type(spec) == "table" then
    kernel = { spec.size, spec.divisor }
    for i = #spec.weights, 1, -1 do kernel[#kernel + 1] = spec.weights[i] end
    kernel[#kernel + 1] = "end"
  end
  local final
  -- Filter reports through the global CallBack, which returns a function that
  -- runs once as a coroutine.
  CallBack = function(status)
    local percent = status:match("^Filter:%%(%d+)$")
    if percent then
      if showBar then bar(tonumber(percent)) end
    else
      final = status
      if showBar then
        io.stderr:write(status == "Filter:OK" and ("\r[%s] 100%%\n"):format(("#"):rep(barWidth)) or "\n")
      end
    end
    return function() end
  end
  local result = Filter(image, kernel)
  CallBack = nil
  if final == "Filter:OK" and result then return result end
  if final == "Filter:FALSE" then return nil, "cancelled", "cancelled" end
  local reason = final and final:match("^Filter:FAIL%s*%-?%s*(.*)$") or final or "Filter gave no status"
  if reason == "" then reason = "the filter failed" end
  return nil, "failed", reason
end

-- Loads path, '-' for standard input: the bitmap, or nil and the reason (the
-- bitmap module's, which names the file or standard input).
local function loadImage(path)
  local image, why = Bitmap.load(path == "-" and io.stdin or path)
  if image then return image end
  if path == "-" and tostring(why):find("empty file", 1, true) then return nil, "standard input holds no image" end
  return nil, tostring(why)
end

-- Saves image to path, '-' for standard output in format: true, or nil and the reason.
local function saveImage(image, path, format)
  local saved, why = image:save(path == "-" and io.stdout or path, path == "-" and { format = format } or nil)
  if not saved then return nil, tostring(why) end
  if path == "-" then io.stdout:flush() end
  return true
end

-- Checks that output (of kind, from pathKind) can be written as format before
-- anything is filtered: nil and the reason when not.
local function checkOutput(output, format, kind)
  if output == "-" then return true end
  if not format then
    return nil, ("cannot write '%s': the name must end in .png, .jpg, .jpeg, .bmp, .pgm or .ppm"):format(output)
  end
  kind = kind or M.pathKind(output)
  if kind == "other" then return nil, ("cannot write '%s': not a regular file"):format(output) end
  -- The save creates a dangling link's target; a probe here would replace the link.
  if kind == "dangling" then return true end
  local existed = kind ~= "none"
  local probe, why = io.open(output, "ab")
  if not probe then
    -- io.open's reason starts with the path: name it once.
    why = tostring(why)
    if why:sub(1, #output + 2) == output .. ": " then why = why:sub(#output + 3) end
    return nil, ("cannot write '%s': %s"):format(output, why)
  end
  probe:close()
  if not existed then os.remove(output) end
  return true
end

-- Filters input into output: "done", "kept", "failed", "refused" (the output
-- named cannot hold the image) or "cancelled", and the reason.
local function filterOne(input, output, spec, format, showBar)
  local kind = output ~= "-" and M.pathKind(output) or nil
  if o.keep and kind == "file" then return "kept", "the output exists" end
  local fine, why = checkOutput(output, format, kind)
  if not fine then return "failed", why end
  local image, problem = loadImage(input)
  -- A stop request reaches a load as well as a run.
  if not image then return problem == "cancelled" and "cancelled" or "failed", problem end
  local name = input == "-" and "standard input" or "'" .. input .. "'"
  local holds = image:format()
  -- The alpha is kept, so the output must be able to hold it.
  if (holds == Bitmap.RGBA32 or holds == Bitmap.GRAYA16) and format ~= "png" then
    return "refused", ("cannot write %s: a .%s file has no alpha channel and %s has one (use .png to keep it)"):format(
      output == "-" and "standard output" or "'" .. output .. "'", M.FORMAT_EXTENSION[format] or format, name)
  end
  if FORMAT_HOLDS[format] == "gray" and holds ~= Bitmap.GRAY8 then
    return "refused", ("cannot write '%s': a .pgm file holds a gray image and %s is in colour (use .png)"):format(
      output, name)
  elseif FORMAT_HOLDS[format] == "rgb" and holds ~= Bitmap.RGB24 then
    return "refused", ("cannot write '%s': a .ppm file holds an RGB image and %s is gray (use .pgm or .png)"):format(
      output, name)
  end
  -- A result large enough for a file is made as the output file itself (a
  -- PPM or PGM), so that its save is only a sync and a rename; a PNG or JPEG
  -- output is encoded as the filter writes the rows.
  if output ~= "-" and image.output then image:output(output) end
  local result, outcome, reason = runFilter(image, spec, showBar)
  image = nil
  if not result then return outcome, reason end
  local saved, whyNot = saveImage(result, output, format)
  if not saved then return whyNot == "cancelled" and "cancelled" or "failed", whyNot end
  return "done", ("%dx%d"):format(result:width(), result:height())
end

-- ---------------------------------------------------------------- workers
-- A worker: claims jobs of the batch in folder by renaming their queue entries
-- (a rename succeeds for one process only), filters them with the plug-in and
-- its pool loaded once, and reports each on standard output in one line.
local function worker(folder, spec)
  local jobs = {}
  for line in io.lines(folder .. "/jobs") do
    local input, output, format = line:match("^([^\t]*)\t([^\t]*)\t([^\t]*)$")
    jobs[#jobs + 1] = { input = input, output = output, format = format }
  end
  io.stdout:setvbuf("line")
  io.stdout:write("pid\t", processId() or "0", "\n")
  local status = M.EXIT.done
  for k, job in ipairs(jobs) do
    if os.rename(folder .. "/queue/" .. k, folder .. "/taken/" .. k) then
      local outcome, reason = filterOne(job.input, job.output, spec, job.format, false)
      if outcome == "refused" then outcome = "failed" end
      io.stdout:write(k, "\t", outcome, "\t", (tostring(reason):gsub("[\t\n]", " ")), "\n")
      if outcome == "cancelled" then
        status = M.EXIT.cancelled
        break
      end
    end
    if k % 64 == 0 then collectgarbage("step") end
  end
  local peak = 0
  local f = io.open("/proc/self/status", "r")
  if f then
    peak = tonumber(f:read("*a"):match("VmHWM:%s*(%d+)")) or 0
    f:close()
  end
  io.stdout:write("end\t", peak, "\n")
  return status
end

-- The shell line that starts one worker: the command that started this run
-- (the host program with --quiet, so that its registration line is dropped),
-- with --worker and the options a worker needs.
local function workerCommand(folder, specText, threads)
  local command = {}
  local first = 0
  while arg and arg[first - 1] do first = first - 1 end
  local underHost = type(rawget(_G, "Filter")) == "function"
  for i = first, 0 do
    command[#command + 1] = M.quote(arg[i])
    if i == first and i < 0 and underHost then command[#command + 1] = "--quiet" end
  end
  command[#command + 1] = "--worker " .. M.quote(folder)
  if o.bias then command[#command + 1] = "--bias " .. M.quote(o.bias) end
  if o.spill then command[#command + 1] = "--spill " .. M.quote(o.spill) end
  if o.memory then command[#command + 1] = "--memory" end
  command[#command + 1] = "-- " .. M.quote(specText)
  -- Each worker runs in a session of its own, so that a terminal's Ctrl-C
  -- reaches this process alone, which then stops the workers once.
  local session = os.execute("command -v setsid >/dev/null 2>&1") == 0 and "setsid " or ""
  return "FILTER_THREADS=" .. M.quote(threads) .. " " .. session .. table.concat(command, " ") .. " </dev/null"
end

-- ---------------------------------------------------------------- batches
-- The entries of the inputs: files as named, folders walked, lists read. root
-- is the output folder (canonical), never read from. Returns the entries, or
-- raises a usage error.
local function gatherEntries(inputs, target, kind, scratch)
  local entries, named, folders = {}, {}, {}
  local function addNamed(name) named[#named + 1] = name end
  for _, input in ipairs(inputs) do
    if input == "-" then
      for _, name in ipairs(M.listLines(io.stdin:read("*a") or "")) do addNamed(name) end
    elseif M.isFolder(input) then
      folders[#folders + 1] = input
    else
      addNamed(input)
    end
  end
  for _, list in ipairs(o.from) do
    local text
    if list == "-" then
      text = io.stdin:read("*a") or ""
    else
      local f, why = io.open(list, "rb")
      if not f then usageError("--from: cannot read '", list, "': ", (tostring(why):gsub("^.-: ", ""))) end
      text = f:read("*a") or ""
      f:close()
    end
    for _, name in ipairs(M.listLines(text)) do addNamed(name) end
  end

  local root = M.outputRoot(target, kind)
  local canon = {}
  if root and not o.inPlace then
    local asked = { root }
    for _, f in ipairs(folders) do asked[#asked + 1] = f end
    for _, f in ipairs(named) do asked[#asked + 1] = f end
    canon = M.canonical(asked, scratch)
  end
  local rootCanon = root and canon[root]
  local prune = rootCanon and M.isFolder(root) and root or nil
  for _, folder in ipairs(folders) do
    if rootCanon and canon[folder] and M.isUnder(canon[folder], rootCanon) then
      usageError("-o '", target, "': the input folder ", M.escape(folder), " is in the output folder ",
        M.escape(root), ": its outputs would go over its inputs (choose another output folder, or --in-place)")
    end
    local base = folder:gsub("/+$", "")
    if base == "" then base = "/" end
    local prefix = base == "/" and "/" or base .. "/"
    for _, rel in ipairs(M.walk(folder, prune)) do
      entries[#entries + 1] = { path = prefix .. rel, dir = rel:match("^(.*)/[^/]*$") or "",
                                base = rel:match("([^/]*)$") }
    end
  end
  for _, name in ipairs(named) do
    if rootCanon and canon[name] and M.isUnder(canon[name], rootCanon) then
      io.stderr:write(M.PROGRAM, ": skipped ", M.escape(name), ": it is in the output folder ", M.escape(root), "\n")
    else
      entries[#entries + 1] = { path = name, dir = "", base = name:match("([^/]*)$") }
    end
  end
  return entries
end

-- The entries the queue can carry, and the number skipped (each named, escaped).
local function usableEntries(entries)
  local usable = {}
  for _, e in ipairs(entries) do
    local why = M.badName(e.path)
    if why then
      io.stderr:write(M.PROGRAM, ": skipped ", M.escape(e.path), ": ", why, "\n")
    else
      usable[#usable + 1] = e
    end
  end
  return usable, #entries - #usable
end

-- The folders that the outputs of jobs go in, each once.
local function outputFolders(jobs)
  local folders, seen = {}, {}
  for _, job in ipairs(jobs) do
    local folder = job.output:match("^(.*)/[^/]*$")
    if folder and folder ~= "" and not seen[folder] then
      seen[folder] = true
      folders[#folders + 1] = folder
    end
  end
  return folders
end

-- Runs jobs in workers, with the private folder folder: the counts, the
-- failures' reasons and the peak memory of a worker (KiB).
-- The queue in folder: the jobs file (one job a line) and one entry per job in
-- queue/, which a worker claims by renaming it into taken/.
local function writeQueue(folder, jobs)
  os.execute("mkdir " .. M.quote(folder .. "/queue") .. " " .. M.quote(folder .. "/taken"))
  local list = assert(io.open(folder .. "/jobs", "w"))
  for k, job in ipairs(jobs) do
    list:write(job.input, "\t", job.output, "\t", job.format, "\n")
    local entry = assert(io.open(folder .. "/queue/" .. k, "w"))
    entry:close()
  end
  list:close()
end

-- The shell script that runs workers copies of line and waits for them; it
-- removes the private folder when they are done, even if this process was
-- killed meanwhile.
function M.workersScript(folder, line, workers)
  local shell = { "trap " .. M.quote("rm -rf -- " .. M.quote(folder)) .. " EXIT" }
  for _ = 1, workers do shell[#shell + 1] = line .. " &" end
  shell[#shell + 1] = "wait"
  return table.concat(shell, "\n")
end

-- A worker's report line: "pid", pid; "end", peak memory (KiB); "job", its
-- number, outcome and reason; or nil.
function M.parseReport(text)
  local pid = text:match("^pid\t(%d+)$")
  if pid then return "pid", pid end
  local ended = text:match("^end\t(%d+)$")
  if ended then return "end", tonumber(ended) end
  local k, outcome, reason = text:match("^(%d+)\t(%a+)\t(.*)$")
  if k then return "job", tonumber(k), outcome, reason end
  return nil
end

local function runWorkers(jobs, folder, specText, workers, threads, showBar)
  local counts = { done = 0, failed = 0, cancelled = 0 }
  local failures = {}
  local peak = 0
  writeQueue(folder, jobs)
  -- A request to stop the batch (filter-cancel on this process, or a stop
  -- signal under the host program) is seen by filtering a 1 x 1 image, which
  -- probes this process's cancellation set, after each file.
  local probe = Bitmap.new(1, 1, Bitmap.GRAY8)
  local function stopAsked()
    local _, outcome = runFilter(probe, 0, false)
    return outcome == "cancelled"
  end
  local script = M.workersScript(folder, workerCommand(folder, specText, threads), workers)
  -- The first probe makes this process's set, so that a canceller reaches it
  -- from the start.
  local pipe = not stopAsked() and io.popen(script, "r")
  local pids, finished, stopped = {}, 0, false
  local total = #jobs
  local function stopWorkers()
    if stopped then return end
    stopped = true
    local ids = {}
    for pid in pairs(pids) do ids[#ids + 1] = pid end
    if #ids > 0 then os.execute("kill -TERM " .. table.concat(ids, " ") .. " 2>/dev/null") end
  end
  while pipe do
    local text, problem = pipe:read("*l")
    if not text then
      -- An interrupted read: the host program caught a stop signal.
      if problem and not stopped then stopWorkers() else break end
    else
      local kind, k, outcome, reason = M.parseReport(text)
      if kind == "pid" then
        pids[k] = true
      elseif kind == "end" then
        peak = math.max(peak, k)
      elseif kind == "job" then
        counts[outcome] = (counts[outcome] or 0) + 1
        finished = finished + 1
        if outcome == "failed" then
          local input = jobs[k] and jobs[k].input or "?"
          if not reason:find(input, 1, true) then reason = input .. ": " .. reason end
          failures[#failures + 1] = reason
        end
        if outcome == "cancelled" or not stopped and stopAsked() then stopWorkers() end
        if showBar then
          local filled = math.floor(barWidth * finished / total)
          io.stderr:write(("\r[%s%s] %d/%d files"):format(("#"):rep(filled), ("."):rep(barWidth - filled),
            finished, total))
        end
      end
    end
  end
  if pipe then pipe:close() end
  if showBar then io.stderr:write("\n") end
  -- Files never reported: cancelled when the batch was stopped, else lost
  -- with a worker that ended before it reported them.
  if stopped then
    counts.cancelled = counts.cancelled + (total - finished)
  elseif finished < total then
    counts.failed = counts.failed + (total - finished)
    failures[#failures + 1] = ("%d file%s not reported: a worker ended before it finished them"):format(
      total - finished, total - finished == 1 and "" or "s")
  end
  return counts, failures, peak
end

-- The batch, with its private folder (removed on every way out by the caller).
local function batch(specText, inputs, folder)
  local target = o.output
  local kind, why = M.targetKind(target)
  if not kind then usageError(why) end
  local existing = kind == "folder" and M.pathKind(target)
  if existing and existing ~= "none" and existing ~= "folder" then
    usageError("-o '", target, "': not a folder: a batch writes into a folder or by a PATTERN",
      " (to filter one file, give IN OUT SPEC)")
  end
  local scratch = folder .. "/names"
  local entries = M.sortEntries(gatherEntries(inputs, target, kind, scratch))
  local total = #entries
  if o.shard then
    local index, count = M.parseShard(o.shard)
    if not index then usageError(count) end
    entries = M.share(entries, index, count)
  end
  -- A name the queue cannot carry fails alone, not the batch.
  local skipped
  entries, skipped = usableEntries(entries)
  local jobs, clash = M.planOutputs(entries, target, kind, kind == "folder" and o.format or nil)
  if not jobs then usageError(clash) end

  local asked = {}
  for _, job in ipairs(jobs) do
    asked[#asked + 1] = job.input
    asked[#asked + 1] = job.output
  end
  local ids, regular = M.identities(asked, scratch)
  if not o.inPlace then
    local job, input = M.overInput(jobs, ids)
    if job then
      usageError("the output ", M.escape(job.output), " is the input ", M.escape(input),
        ": choose another output, or give --in-place to replace the inputs")
    end
  end
  local todo, kept = {}, 0
  for _, job in ipairs(jobs) do
    if o.keep and regular[job.output] then kept = kept + 1 else todo[#todo + 1] = job end
  end
  if not M.makeFolders(outputFolders(todo), scratch) then
    usageError("-o '", target, "': cannot make the output folders")
  end

  local ncores = M.cores()
  local workers = o.jobs and tonumber(o.jobs) or ncores
  if workers > #todo then workers = math.max(#todo, 1) end
  local threads = os.getenv("FILTER_THREADS") or tostring(math.max(1, math.floor(ncores / workers)))
  local showBar = not o.quiet and (o.progress or isTerminal(2))
  if not o.quiet and isTerminal(2) then
    local pid = processId() or "PID"
    io.stderr:write(("%s: process %s filters %d files with %d workers (cancel with: filter-cancel %s)\n"):format(
      M.PROGRAM, pid, #todo, workers, pid))
  end
  local counts, failures, peak = { done = 0, failed = 0, cancelled = 0 }, {}, 0
  if #todo > 0 then counts, failures, peak = runWorkers(todo, folder, specText, workers, threads, showBar) end
  counts.failed = counts.failed + skipped
  for _, reason in ipairs(failures) do io.stderr:write(M.PROGRAM, ": failed: ", reason, "\n") end
  local status = M.EXIT.done
  if counts.failed > 0 then status = M.EXIT.failed elseif counts.cancelled > 0 then status = M.EXIT.cancelled end
  if status ~= M.EXIT.done or not o.quiet then
    local summary = ("%s: %d file%s: %d done, %d failed, %d cancelled, %d kept"):format(
      M.PROGRAM, #jobs + skipped, #jobs + skipped == 1 and "" or "s", counts.done, counts.failed, counts.cancelled, kept)
    if peak > 0 then
      summary = summary .. (" (%d worker%s, peak memory of a worker %d MB)"):format(
        workers, workers == 1 and "" or "s", math.ceil(peak / 1024))
    end
    if o.shard then summary = summary .. (" (a share of %d)"):format(total) end
    io.stderr:write(summary, "\n")
  end
  return status
end

-- ---------------------------------------------------------------- options
local TAKES_VALUE = {
  ["-o"] = "output", ["--output"] = "output", ["-j"] = "jobs", ["--jobs"] = "jobs",
  ["--shard"] = "shard", ["--from"] = "from", ["--format"] = "format", ["--bias"] = "bias",
  ["--spill"] = "spill", ["--worker"] = "worker",
}
local FLAGS = { ["--keep"] = "keep", ["--in-place"] = "inPlace", ["--memory"] = "memory",
                ["--progress"] = "progress", ["--quiet"] = "quiet", ["-q"] = "quiet" }

-- The options and the positional arguments of args; raises a usage error, or
-- returns the word of an option that ends the run at once (help, version, list).
function M.parseOptions(args)
  local opts = { from = {} }
  local positional = {}
  local i = 1
  while i <= #args do
    local a = args[i]
    local key = TAKES_VALUE[a]
    if key then
      local value = args[i + 1]
      if value == nil then usageError("option '", a, "' needs a value") end
      if key == "from" then opts.from[#opts.from + 1] = value else opts[key] = value end
      i = i + 1
    elseif a == "--help" or a == "-h" then
      return opts, positional, "help"
    elseif a == "--version" then
      return opts, positional, "version"
    elseif a == "--list" then
      return opts, positional, "list"
    elseif FLAGS[a] then
      opts[FLAGS[a]] = true
    elseif a == "--" then
      for j = i + 1, #args do positional[#positional + 1] = args[j] end
      break
    elseif a:sub(1, 1) == "-" and a ~= "-" and not a:match("^%-%d") then
      usageError("unknown option '", a, "'")
    else
      positional[#positional + 1] = a
    end
    i = i + 1
  end
  return opts, positional
end

-- Checks the option values that need no plug-in; raises a usage error.
local function checkSettings()
  if o.format then
    o.format = o.format:lower()
    if not M.FORMAT_EXTENSION[o.format] then
      usageError("--format '", o.format, "' is not one of png, jpeg, bmp, pgm, ppm")
    end
    if o.format == "jpg" then o.format = "jpeg" end
  end
  if o.bias then
    bias = tonumber(o.bias)
    if not isWhole(bias) then usageError("--bias '", o.bias, "' is not a whole number") end
  end
  if o.jobs and not (isWhole(tonumber(o.jobs)) and tonumber(o.jobs) >= 1) then
    usageError("-j '", o.jobs, "' is not a number of 1 or more")
  end
  local threads = os.getenv("FILTER_THREADS")
  if threads and threads ~= "" and not threads:match("^[1-9]%d*$") then
    usageError("FILTER_THREADS '", threads, "' is not a number of 1 or more: set a count or unset it")
  end
  if o.spill and o.memory then usageError("--spill and --memory exclude each other: give one") end
  if o.spill or o.memory then
    if type(Bitmap.spill) ~= "function" then
      usageError(o.spill and "--spill" or "--memory",
        ": this build cannot spill images to files (its bitmap module has no Bitmap.spill),",
        " so every image is kept in memory: leave the option out")
    end
    local ok, why
    if o.memory then ok, why = Bitmap.spill("never") else ok, why = Bitmap.spill("always", o.spill) end
    if not ok then usageError(o.spill and "--spill" or "--memory", ": ", tostring(why)) end
  end
end

-- A bias is refused before anything runs where it cannot apply.
local function checkBias(spec)
  if bias == 0 then return end
  if type(spec) == "number" then
    usageError("--bias applies to a kernel of your own: built-in ", spec, " has its own (see --list)")
  end
  if findFilter(true) ~= "module" then
    usageError("--bias: this build's Filter takes no bias for a kernel of your own (it needs the ",
      "filter_plugin module's fp.filter): leave --bias out")
  end
end

local function parseSpecOrRefuse(specText)
  local spec, problem = M.parseSpec(specText, catalogue())
  if not spec then usageError("bad SPEC '", specText, "': ", problem) end
  checkBias(spec)
  return spec
end

local function listKernels()
  local list = catalogue()
  if #list == 0 then
    io.stderr:write(M.PROGRAM, ": no kernel module: put the plug-in's Lua modules on LUA_CPATH\n")
    return M.EXIT.failed
  end
  io.stdout:write(" No.  Size  Divisor  Bias  Kernel\n")
  for _, k in ipairs(list) do
    io.stdout:write(("%4d  %2dx%-2d  %7d  %4d  %s\n"):format(k.number, k.size, k.size, k.divisor, k.bias, k.name))
  end
  return M.EXIT.done
end

-- One file: IN OUT SPEC.
local function single(positional)
  local input, output, specText = positional[1], positional[2], positional[3]
  if not (input and output and specText) or positional[4] then
    io.stderr:write(M.USAGE)
    return M.EXIT.usage
  end
  local spec = parseSpecOrRefuse(specText)
  local format
  if output == "-" then
    format = o.format or "png"
  else
    format = M.formatOf(output)
    if not format then
      usageError("cannot write '", output, "': the name must end in .png, .jpg, .jpeg, .bmp, .pgm or .ppm")
    end
    if o.format and o.format ~= format then
      usageError("--format ", o.format, " does not match the name '", output, "': leave --format out or rename")
    end
    if not o.inPlace then
      -- Standard input is compared through /dev/stdin, the file it is open on.
      local inputPath = input == "-" and "/dev/stdin" or input
      local ids = M.identities({ inputPath, output }, nil)
      if ids[output] and ids[output] == ids[inputPath] then
        usageError("the output '", output, "' is the input", input == "-" and " (standard input)" or "",
          ": choose another output, or give --in-place to replace it")
      end
    end
  end
  local fine, why = checkOutput(output, format)
  if not fine then usageError(why) end

  local showBar = not o.quiet and (o.progress or isTerminal(2))
  if showBar and isTerminal(2) then
    local pid = processId()
    if pid then io.stderr:write(("%s: process %s (cancel with: filter-cancel %s)\n"):format(M.PROGRAM, pid, pid)) end
  end
  local outcome, reason = filterOne(input, output, spec, format, showBar)
  if outcome == "done" then
    if not o.quiet then
      io.stderr:write("Filter:OK\n")
      if output ~= "-" then io.stderr:write(("wrote %s (%s)\n"):format(output, reason)) end
    end
    return M.EXIT.done
  elseif outcome == "kept" then
    if not o.quiet then io.stderr:write(("kept %s: it exists (--keep)\n"):format(output)) end
    return M.EXIT.done
  elseif outcome == "cancelled" then
    io.stderr:write("Filter:FALSE\n", M.PROGRAM, ": cancelled: nothing was written\n")
    return M.EXIT.cancelled
  end
  io.stderr:write(M.PROGRAM, ": ", reason, "\n")
  return outcome == "refused" and M.EXIT.usage or M.EXIT.failed
end

local function run(args)
  local positional, word
  o, positional, word = M.parseOptions(args)
  if word == "help" then
    io.stdout:write(M.USAGE)
    return M.EXIT.done
  elseif word == "version" then
    io.stdout:write(M.PROGRAM, " ", M._VERSION, "\n")
    return M.EXIT.done
  end
  loadModules()
  if word == "list" then return listKernels() end
  if not Bitmap then
    io.stderr:write(M.PROGRAM, ": no bitmap module: put the plug-in's Lua modules on LUA_CPATH\n")
    return M.EXIT.failed
  end
  checkSettings()
  if o.worker then
    return worker(o.worker, parseSpecOrRefuse(positional[1] or ""))
  end
  if o.output then
    local specText = positional[1]
    if not specText or #positional < 2 and #o.from == 0 then
      usageError("a batch needs a SPEC and at least one INPUT (a file, a folder, '-' or --from FILE)")
    end
    parseSpecOrRefuse(specText)
    local inputs = {}
    for i = 2, #positional do inputs[#inputs + 1] = positional[i] end
    local folder, why = M.privateFolder()
    if not folder then
      io.stderr:write(M.PROGRAM, ": ", why, "\n")
      return M.EXIT.failed
    end
    -- The private folder goes on every way out: a refusal, an error, a stop.
    local ok, status = pcall(batch, specText, inputs, folder)
    M.removeTree(folder)
    if not ok then error(status, 0) end
    return status
  end
  for _, name in ipairs { "jobs", "shard" } do
    if o[name] then usageError("--", name, " belongs to a batch: give the outputs with -o DIR|PATTERN") end
  end
  if #o.from > 0 then usageError("--from belongs to a batch: give the outputs with -o DIR|PATTERN") end
  return single(positional)
end

-- Runs the command with the argument list args: the exit status. A usage
-- error is printed with the pointer to --help; other errors propagate.
function M.main(args)
  local ok, status = pcall(run, args)
  if ok then return status end
  if getmetatable(status) == Usage then
    io.stderr:write(M.PROGRAM, ": ", status.text, "\n(see ", M.PROGRAM, " --help)\n")
    return M.EXIT.usage
  end
  error(status, 0)
end

return M
