-- SPDX-License-Identifier: MIT
-- Filters image files with a built-in kernel or a kernel of your own: one file
-- (IN OUT SPEC, '-' for a pipe), or a batch spread over worker processes that
-- each keep the plug-in loaded across files, optionally one shard of a batch
-- that a scheduler spreads over machines. Runs the same under the host program,
-- stock lua5.1 and LuaJIT: it requires what it uses. An output is written only
-- by a complete, successful run; every refusal names the fault and the fix.
local VERSION = "2.0.0"
local PROGRAM = "filter.lua"

-- One table of exit statuses (the host program adds 128 + the signal after
-- SIGINT, SIGTERM or SIGHUP).
local EXIT = { done = 0, failed = 1, usage = 2, cancelled = 3 }

local USAGE = [[
usage: filter.lua [OPTION...] IN OUT SPEC
       filter.lua [OPTION...] -o DIR|PATTERN SPEC INPUT...
       filter.lua --list | --help | --version
Filters the image IN into OUT (.png, .jpg, .jpeg, .bmp; .pgm for gray, .ppm for
RGB), or every INPUT (a file, a folder, or '-' for a list of names on standard
input) into DIR or PATTERN. IN '-' reads an image from standard input, OUT '-'
writes one to standard output (in the --format given, PNG by default).
SPEC: a built-in kernel by number (0-49) or name (MASK_BLUR1_3X3 or blur1_3x3),
      or size,divisor,w1,...,wn with the weights row by row from the top left.
  -o, --output DIR|PATTERN  a batch: write into folder DIR (made if missing), or
                     to PATTERN, where {name} is an input's name without its
                     extension and {ext} its extension
  -j, --jobs N       worker processes for a batch (default: the cores this
                     process may use; each Filter call gets its share of them)
  --shard I/N        filter only share I (0 to N-1) of N disjoint shares of the batch
  --shard auto[/N]   take I and N from SLURM_ARRAY_TASK_ID and SLURM_ARRAY_TASK_COUNT,
                     or from JOB_COMPLETION_INDEX and N
  --from FILE        add the inputs named in FILE, one a line ('-': standard input)
  --keep             skip an input whose output exists already
  --format FORMAT    png, jpeg, bmp, pgm or ppm: the format of OUT '-', or of a
                     batch's outputs in DIR
  --bias N           a bias added to every sum of a kernel of your own
  --spill DIR        keep images in files under DIR, not in memory
  --memory           keep every image in memory
  --progress         draw the progress bar even when standard error is not a terminal
  -q, --quiet        draw no progress bar and name no process id
  --list             print the built-in kernels
  -h, --help         print this text
  --version          print the version
Exit status: 0 done, 1 failed, 2 usage error, 3 cancelled; under the host program
129, 130, 143 after SIGHUP, SIGINT, SIGTERM.
]]

local function quote(text) return "'" .. text:gsub("'", "'\\''") .. "'" end

local function usageError(...)
  io.stderr:write(PROGRAM, ": ", ...)
  io.stderr:write("\n(see ", PROGRAM, " --help)\n")
  os.exit(EXIT.usage)
end

-- The modules. Under the host program, its global Bitmap goes with its global
-- Filter; elsewhere the plug-in's own module names, then the host's old ones.
local function try(name)
  local ok, module = pcall(require, name)
  if ok and type(module) == "table" then return module end
  return nil
end
local Bitmap = rawget(_G, "Bitmap") or try "filter_plugin.bitmap" or try "bitmap"
local kernels = try "filter_plugin.kernels" or try "kernels"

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

local function isWhole(n) return n and n == math.floor(n) and n > -2 ^ 31 and n < 2 ^ 31 end

-- Kernels larger than this cannot be held (size * size + 3 words in 32 bits).
local MAX_KERNEL_SIZE = 65535

-- SPEC as a built-in number, or a kernel {size, divisor, weights row by row};
-- nil and the fault with its fix when it makes no filter.
local function parseSpec(text)
  if text:match("^%s*[-+]?%d+%s*$") then
    local n = tonumber(text)
    local count = #catalogue()
    if count == 0 then count = 50 end
    if n < 0 or n >= count then
      return nil, ("kernel %s does not exist: built-ins are 0 to %d (see --list)"):format(text, count - 1)
    end
    return n
  end
  if text:match("^[%a_][%w_]*$") then
    local wanted = text:upper():gsub("^MASK_", "")
    for _, k in ipairs(catalogue()) do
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
  if size > MAX_KERNEL_SIZE then
    return nil, ("a kernel of size %d is too large: at most %d"):format(size, MAX_KERNEL_SIZE)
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

-- The formats Bitmap:save writes, by extension, and the images each holds.
local EXTENSION_FORMAT = { png = "png", jpg = "jpeg", jpeg = "jpeg", bmp = "bmp", pgm = "pgm", ppm = "ppm" }
local FORMAT_EXTENSION = { png = "png", jpeg = "jpg", jpg = "jpg", bmp = "bmp", pgm = "pgm", ppm = "ppm" }
local FORMAT_HOLDS = { pgm = "gray", ppm = "rgb" }

local function extensionOf(path) return path:match("%.([%w]+)$") end

local function formatOf(path)
  local extension = extensionOf(path)
  return extension and EXTENSION_FORMAT[extension:lower()]
end

-- ---------------------------------------------------------------- options
local o = {
  jobs = nil, shard = nil, keep = false, from = {}, format = nil, bias = nil, spill = nil,
  memory = false, progress = nil, quiet = false, output = nil, worker = nil,
}
local positional = {}
local args = { ... }
local TAKES_VALUE = {
  ["-o"] = "output", ["--output"] = "output", ["-j"] = "jobs", ["--jobs"] = "jobs",
  ["--shard"] = "shard", ["--from"] = "from", ["--format"] = "format", ["--bias"] = "bias",
  ["--spill"] = "spill", ["--worker"] = "worker",
}
do
  local i = 1
  while i <= #args do
    local a = args[i]
    local key = TAKES_VALUE[a]
    if key then
      local value = args[i + 1]
      if value == nil then usageError("option '", a, "' needs a value") end
      if key == "from" then o.from[#o.from + 1] = value else o[key] = value end
      i = i + 1
    elseif a == "--help" or a == "-h" then
      io.stdout:write(USAGE)
      os.exit(EXIT.done)
    elseif a == "--version" then
      print(PROGRAM .. " " .. VERSION)
      os.exit(EXIT.done)
    elseif a == "--list" then
      local list = catalogue()
      if #list == 0 then
        io.stderr:write(PROGRAM, ": no kernel module: put the plug-in's Lua modules on LUA_CPATH\n")
        os.exit(EXIT.failed)
      end
      print(" No.  Size  Divisor  Bias  Kernel")
      for _, k in ipairs(list) do
        print(("%4d  %2dx%-2d  %7d  %4d  %s"):format(k.number, k.size, k.size, k.divisor, k.bias, k.name))
      end
      os.exit(EXIT.done)
    elseif a == "--keep" then
      o.keep = true
    elseif a == "--memory" then
      o.memory = true
    elseif a == "--progress" then
      o.progress = true
    elseif a == "--quiet" or a == "-q" then
      o.quiet = true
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
end

if o.format then
  o.format = o.format:lower()
  if not FORMAT_EXTENSION[o.format] then
    usageError("--format '", o.format, "' is not one of png, jpeg, bmp, pgm, ppm")
  end
  if o.format == "jpg" then o.format = "jpeg" end
end
local bias = 0
if o.bias then
  bias = tonumber(o.bias)
  if not isWhole(bias) then usageError("--bias '", o.bias, "' is not a whole number") end
end
if o.jobs and not (isWhole(tonumber(o.jobs)) and tonumber(o.jobs) >= 1) then
  usageError("-j '", o.jobs, "' is not a number of 1 or more")
end
if o.spill and o.memory then usageError("--spill and --memory exclude each other: give one") end
if o.spill or o.memory then
  if type(Bitmap.spill) ~= "function" then
    usageError(o.spill and "--spill" or "--memory",
      ": this build cannot spill images to files (its bitmap module has no Bitmap.spill),",
      " so every image is kept in memory: leave the option out")
  end
  local ok, why
  if o.memory then ok, why = pcall(Bitmap.spill, "never") else ok, why = pcall(Bitmap.spill, "always", o.spill) end
  if not ok then usageError(o.spill and "--spill" or "--memory", ": ", tostring(why)) end
end

-- Whether file descriptor fd is a terminal (through the shell: Lua has no isatty).
local function isTerminal(fd) return os.execute("test -t " .. fd) == 0 end

local drawProgress
local function wantProgress()
  if drawProgress == nil then
    if o.quiet then drawProgress = false
    elseif o.progress then drawProgress = true
    else drawProgress = isTerminal(2) end
  end
  return drawProgress
end

-- This process's id: /proc/self is the process that opens it.
local function processId()
  local f = io.open("/proc/self/stat", "r")
  if not f then return nil end
  local line = f:read("*l") or ""
  f:close()
  return line:match("^(%d+)")
end

-- A folder only this user can enter, for files that pass through a path; nil
-- and the reason when none can be made.
local function privateFolder()
  local name = os.tmpname() -- made by mkstemp: a name nobody else holds
  os.remove(name)
  if os.execute("mkdir -m 700 " .. quote(name) .. " 2>/dev/null") ~= 0 then
    return nil, "cannot make a private temporary folder " .. name
  end
  return name
end

-- ---------------------------------------------------------------- one file
local barWidth = 40
local function bar(percent)
  local filled = math.floor(barWidth * percent / 100)
  io.stderr:write(("\r[%s%s] %3d%%"):format(("#"):rep(filled), ("."):rep(barWidth - filled), percent))
end

-- Runs the kernel over image: the new bitmap, or nil, the outcome ("failed" or
-- "cancelled") and the reason.
local function runFilter(image, spec, showBar)
  local api = findFilter(type(spec) == "table" and bias ~= 0)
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

-- Loads path, '-' for standard input: the bitmap, or nil and the reason.
local function loadImage(path)
  if path ~= "-" then
    local ok, image = pcall(Bitmap.load, path)
    if ok then return image end
    return nil, tostring(image)
  end
  local ok, image = pcall(Bitmap.load, io.stdin)
  if ok then return image end
  local text = tostring(image)
  if text:find("empty file", 1, true) then return nil, "standard input holds no image" end
  return nil, (text:gsub("the stream", "standard input"))
end

-- Saves image to path, '-' for standard output in format: true, or nil and the reason.
local function saveImage(image, path, format)
  if path ~= "-" then
    local ok, why = pcall(image.save, image, path)
    if ok then return true end
    return nil, tostring(why)
  end
  local ok, why = pcall(image.save, image, io.stdout, { format = format })
  if ok then
    io.stdout:flush()
    return true
  end
  return nil, (tostring(why):gsub("'the stream'", "standard output"))
end

-- What path is: "none", "file" (a regular file or a link to one), "folder",
-- "dangling" (a link to nothing) or "other" (a FIFO, a device, a socket). Asked
-- of the shell: Lua cannot tell, and opening a FIFO blocks until a peer comes.
local function pathKind(path)
  local q = quote(path)
  local p = io.popen("if [ -f " .. q .. " ]; then echo file; elif [ -d " .. q .. " ]; then echo folder; "
    .. "elif [ -h " .. q .. " ] && [ ! -e " .. q .. " ]; then echo dangling; elif [ -e " .. q
    .. " ]; then echo other; else echo none; fi")
  local kind = p and p:read("*l")
  if p then p:close() end
  return kind or "none"
end

-- Checks that output (of kind, from pathKind) can be written as format before
-- anything is filtered: nil and the reason when not.
local function checkOutput(output, format, kind)
  if output == "-" then return true end
  if not format then
    return nil, ("cannot write '%s': the name must end in .png, .jpg, .jpeg, .bmp, .pgm or .ppm"):format(output)
  end
  kind = kind or pathKind(output)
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
  local kind = output ~= "-" and pathKind(output) or nil
  if o.keep and kind == "file" then return "kept", "the output exists" end
  local fine, why = checkOutput(output, format, kind)
  if not fine then return "failed", why end
  local image, problem = loadImage(input)
  -- A stop request reaches a load as well as a run.
  if not image then return problem == "cancelled" and "cancelled" or "failed", problem end
  local name = input == "-" and "standard input" or "'" .. input .. "'"
  local kind = image:format()
  if kind ~= Bitmap.RGB24 and kind ~= Bitmap.GRAY8 then
    return "failed", ("%s has an alpha channel, which the filter does not carry: save it as RGB or gray "
      .. "without alpha first"):format(name)
  end
  if FORMAT_HOLDS[format] == "gray" and kind ~= Bitmap.GRAY8 then
    return "refused", ("cannot write '%s': a .pgm file holds a gray image and %s is in colour (use .png)"):format(
      output, name)
  elseif FORMAT_HOLDS[format] == "rgb" and kind ~= Bitmap.RGB24 then
    return "refused", ("cannot write '%s': a .ppm file holds an RGB image and %s is gray (use .pgm or .png)"):format(
      output, name)
  end
  local result, outcome, reason = runFilter(image, spec, showBar)
  image = nil
  if not result then return outcome, reason end
  local saved, whyNot = saveImage(result, output, format)
  if not saved then return whyNot == "cancelled" and "cancelled" or "failed", whyNot end
  return "done", ("%dx%d"):format(result:width(), result:height())
end

-- ---------------------------------------------------------------- batches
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
  local status = EXIT.done
  for k, job in ipairs(jobs) do
    if os.rename(folder .. "/queue/" .. k, folder .. "/taken/" .. k) then
      local outcome, reason = filterOne(job.input, job.output, spec, job.format, false)
      if outcome == "refused" then outcome = "failed" end
      io.stdout:write(k, "\t", outcome, "\t", (tostring(reason):gsub("[\t\n]", " ")), "\n")
      if outcome == "cancelled" then
        status = EXIT.cancelled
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
  os.exit(status)
end

-- The cores this process may use (nproc honours the affinity mask).
local function cores()
  local p = io.popen("nproc 2>/dev/null")
  local n = p and tonumber(p:read("*l") or "")
  if p then p:close() end
  return n and n > 0 and n or 1
end

-- Files of a folder that the loader may read, found recursively; a folder
-- named through a symbolic link is followed (-H), links inside it are not.
local INPUT_PATTERN = "\\( -iname '*.png' -o -iname '*.jpg' -o -iname '*.jpeg' -o -iname '*.bmp' "
  .. "-o -iname '*.pgm' -o -iname '*.ppm' -o -iname '*.pnm' \\)"
local function folderFiles(folder, into)
  local p = io.popen("find -H " .. quote(folder) .. " -type f " .. INPUT_PATTERN .. " -print")
  for name in p:lines() do into[#into + 1] = name end
  p:close()
end

local function isFolder(path)
  return os.execute("test -d " .. quote(path)) == 0
end

-- I and N of --shard: 0 <= I < N; or nil and the reason.
local function parseShard(text)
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
  local id, taskCount = os.getenv("SLURM_ARRAY_TASK_ID"), os.getenv("SLURM_ARRAY_TASK_COUNT")
  if id and tonumber(id) then
    local first = tonumber(os.getenv("SLURM_ARRAY_TASK_MIN") or "0") or 0
    local step = tonumber(os.getenv("SLURM_ARRAY_TASK_STEP") or "1") or 1
    index = (tonumber(id) - first) / step
    local last = tonumber(os.getenv("SLURM_ARRAY_TASK_MAX") or "")
    count = tonumber(given or taskCount or "") or last and math.floor((last - first) / step) + 1
    if not count then
      return nil, "--shard auto: SLURM_ARRAY_TASK_ID is set but SLURM_ARRAY_TASK_COUNT is not: give --shard auto/N"
    end
  elseif os.getenv("JOB_COMPLETION_INDEX") and tonumber(os.getenv("JOB_COMPLETION_INDEX")) then
    index = tonumber(os.getenv("JOB_COMPLETION_INDEX"))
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

-- The output of input: in folder DIR, or by PATTERN.
local function outputName(input, target, isPattern)
  local base = input:match("([^/]*)$")
  local name, extension = base:match("^(.*)%.([^.]*)$")
  if not name then name, extension = base, "" end
  if isPattern then
    return (target:gsub("{name}", function() return name end):gsub("{ext}", function() return extension end))
  end
  if o.format then return target .. "/" .. name .. "." .. FORMAT_EXTENSION[o.format] end
  return target .. "/" .. base
end

local function batch(specText, spec, inputs)
  -- The list: files as named, folders walked, lists read; sorted and without
  -- repeats, so that every machine sees the same order and the same shares.
  local names = {}
  for _, input in ipairs(inputs) do
    if input == "-" then
      for line in io.stdin:lines() do if line ~= "" then names[#names + 1] = line end end
    elseif isFolder(input) then
      folderFiles(input, names)
    else
      names[#names + 1] = input
    end
  end
  for _, list in ipairs(o.from) do
    local lines = list == "-" and io.stdin:lines() or nil
    if not lines then
      local f, why = io.open(list, "r")
      if not f then usageError("--from: cannot read '", list, "': ", (tostring(why):gsub("^.-: ", ""))) end
      f:close()
      lines = io.lines(list)
    end
    for line in lines do if line ~= "" then names[#names + 1] = line end end
  end
  table.sort(names)
  local files, seen = {}, {}
  for _, name in ipairs(names) do
    if name:find("[\t\n]") then usageError("cannot take the name '", name, "': it holds a tab or a new line") end
    if not seen[name] then
      seen[name] = true
      files[#files + 1] = name
    end
  end
  if o.shard then
    local index, count = parseShard(o.shard)
    if not index then usageError(count) end
    local share = {}
    for i, name in ipairs(files) do
      if (i - 1) % count == index then share[#share + 1] = name end
    end
    files = share
  end

  local target = o.output
  local isPattern = target:find("{name}", 1, true) ~= nil
  if isPattern then
    local folder = target:match("^(.*)/[^/]*$")
    if folder and folder ~= "" and not folder:find("{", 1, true) and not isFolder(folder) then
      usageError("-o '", target, "': the folder '", folder, "' does not exist")
    end
  else
    target = target:gsub("/+$", "")
    if target == "" then target = "/" end
  end

  local jobs, outputs = {}, {}
  local kept = 0
  for _, input in ipairs(files) do
    local output = outputName(input, target, isPattern)
    if outputs[output] then
      usageError("'", outputs[output], "' and '", input, "' would both write '", output,
        "': rename one, or run them as separate batches")
    end
    outputs[output] = input
    local format = formatOf(output) or ""
    if o.keep and pathKind(output) == "file" then
      kept = kept + 1
    else
      jobs[#jobs + 1] = { input = input, output = output, format = format }
    end
  end

  if not isPattern and #jobs > 0 and not isFolder(target)
      and os.execute("mkdir -p " .. quote(target)) ~= 0 then
    usageError("-o '", o.output, "': cannot make the folder")
  end

  local ncores = cores()
  local workers = o.jobs and tonumber(o.jobs) or ncores
  if workers > #jobs then workers = math.max(#jobs, 1) end
  local threads = os.getenv("FILTER_THREADS") or tostring(math.max(1, math.floor(ncores / workers)))

  local showBar = wantProgress()
  if not o.quiet and isTerminal(2) then
    local pid = processId() or "PID"
    io.stderr:write(("%s: process %s filters %d files with %d workers (cancel with: filter-cancel %s)\n"):format(
      PROGRAM, pid, #jobs, workers, pid))
  end

  local counts = { done = 0, failed = 0, cancelled = 0, kept = kept }
  local failures = {}
  local peak = 0
  if #jobs > 0 then
    local folder, why = privateFolder()
    if not folder then
      io.stderr:write(PROGRAM, ": ", why, "\n")
      os.exit(EXIT.failed)
    end
    os.execute("mkdir " .. quote(folder .. "/queue") .. " " .. quote(folder .. "/taken"))
    local list = io.open(folder .. "/jobs", "w")
    for k, job in ipairs(jobs) do
      list:write(job.input, "\t", job.output, "\t", job.format, "\n")
      local entry = io.open(folder .. "/queue/" .. k, "w")
      entry:close()
    end
    list:close()
    -- A request to stop the batch (filter-cancel on this process, or a stop
    -- signal under the host program) is seen by filtering a 1 x 1 image, which
    -- probes this process's cancellation set, after each file.
    local probe = Bitmap.new(1, 1, Bitmap.GRAY8)
    local function stopAsked()
      local _, outcome = runFilter(probe, 0, false)
      return outcome == "cancelled"
    end
    -- The command that started this script, which runs the workers too.
    local command = {}
    local first = 0
    while arg and arg[first - 1] do first = first - 1 end
    -- Without the host's --quiet: a worker's registration line goes to the pipe,
    -- where it is skipped, rather than to the terminal.
    for i = first, 0 do
      if i == 0 or (arg[i] ~= "-q" and arg[i] ~= "--quiet") then command[#command + 1] = quote(arg[i]) end
    end
    command[#command + 1] = "--worker " .. quote(folder)
    if o.bias then command[#command + 1] = "--bias " .. quote(o.bias) end
    if o.spill then command[#command + 1] = "--spill " .. quote(o.spill) end
    if o.memory then command[#command + 1] = "--memory" end
    command[#command + 1] = "-- " .. quote(specText)
    -- Each worker runs in a session of its own, so that a terminal's Ctrl-C
    -- reaches this process alone, which then stops the workers once.
    local session = os.execute("command -v setsid >/dev/null 2>&1") == 0 and "setsid " or ""
    local line = "FILTER_THREADS=" .. quote(threads) .. " " .. session .. table.concat(command, " ")
      .. " </dev/null"
    local shell = {}
    for _ = 1, workers do shell[#shell + 1] = line .. " &" end
    shell[#shell + 1] = "wait"
    -- The first probe makes this process's set, so that a canceller reaches it
    -- from the start.
    local pipe = not stopAsked() and io.popen(table.concat(shell, "\n"), "r")
    local pids, finished, stopped = {}, 0, false
    local total = #jobs
    local function stopWorkers()
      if stopped then return end
      stopped = true
      local list = {}
      for pid in pairs(pids) do list[#list + 1] = pid end
      if #list > 0 then os.execute("kill -TERM " .. table.concat(list, " ") .. " 2>/dev/null") end
    end
    while pipe do
      local text, problem = pipe:read("*l")
      if not text then
        -- An interrupted read: the host program caught a stop signal.
        if problem and not stopped then stopWorkers() else break end
      else
        local k, outcome, reason = text:match("^(%d+)\t(%a+)\t(.*)$")
        local pid = text:match("^pid\t(%d+)$")
        local ended = text:match("^end\t(%d+)$")
        if pid then
          pids[pid] = true
        elseif ended then
          peak = math.max(peak, tonumber(ended))
        elseif k then
          counts[outcome] = (counts[outcome] or 0) + 1
          finished = finished + 1
          if outcome == "failed" then
            local input = jobs[tonumber(k)] and jobs[tonumber(k)].input or "?"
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
    for k = 1, #jobs do
      os.remove(folder .. "/queue/" .. k)
      os.remove(folder .. "/taken/" .. k)
    end
    os.remove(folder .. "/queue")
    os.remove(folder .. "/taken")
    os.remove(folder .. "/jobs")
    os.remove(folder)
    -- Files never reported: cancelled when the batch was stopped, else lost
    -- with a worker that ended before it reported them.
    if stopped then
      counts.cancelled = counts.cancelled + (total - finished)
    elseif finished < total then
      counts.failed = counts.failed + (total - finished)
      failures[#failures + 1] = ("%d file%s not reported: a worker ended before it finished them"):format(
        total - finished, total - finished == 1 and "" or "s")
    end
  end
  for _, reason in ipairs(failures) do io.stderr:write(PROGRAM, ": failed: ", reason, "\n") end
  local summary = ("%s: %d file%s: %d done, %d failed, %d cancelled, %d kept"):format(
    PROGRAM, #files, #files == 1 and "" or "s", counts.done, counts.failed, counts.cancelled, counts.kept)
  if peak > 0 then
    summary = summary .. (" (%d worker%s, peak memory of a worker %d MB)"):format(
      workers, workers == 1 and "" or "s", math.ceil(peak / 1024))
  end
  io.stderr:write(summary, "\n")
  if counts.failed > 0 then os.exit(EXIT.failed) end
  if counts.cancelled > 0 then os.exit(EXIT.cancelled) end
  os.exit(EXIT.done)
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

-- ---------------------------------------------------------------- main
if not Bitmap then
  io.stderr:write(PROGRAM, ": no bitmap module: put the plug-in's Lua modules on LUA_CPATH\n")
  os.exit(EXIT.failed)
end

if o.worker then
  local spec, problem = parseSpec(positional[1] or "")
  if not spec then usageError("bad SPEC: ", problem) end
  worker(o.worker, spec)
end

if o.output then
  local specText = positional[1]
  if not specText or #positional < 2 and #o.from == 0 then
    usageError("a batch needs a SPEC and at least one INPUT (a file, a folder, '-' or --from FILE)")
  end
  local spec, problem = parseSpec(specText)
  if not spec then usageError("bad SPEC '", specText, "': ", problem) end
  checkBias(spec)
  local inputs = {}
  for i = 2, #positional do inputs[#inputs + 1] = positional[i] end
  batch(specText, spec, inputs)
end

for _, name in ipairs { "jobs", "shard" } do
  if o[name] then usageError("--", name, " belongs to a batch: give the outputs with -o DIR|PATTERN") end
end
if #o.from > 0 then usageError("--from belongs to a batch: give the outputs with -o DIR|PATTERN") end

local input, output, specText = positional[1], positional[2], positional[3]
if not (input and output and specText) or positional[4] then
  io.stderr:write(USAGE)
  os.exit(EXIT.usage)
end
local spec, problem = parseSpec(specText)
if not spec then usageError("bad SPEC '", specText, "': ", problem) end
checkBias(spec)

local format
if output == "-" then
  format = o.format or "png"
else
  format = formatOf(output)
  if not format then
    usageError("cannot write '", output, "': the name must end in .png, .jpg, .jpeg, .bmp, .pgm or .ppm")
  end
  if o.format and o.format ~= format then
    usageError("--format ", o.format, " does not match the name '", output, "': leave --format out or rename")
  end
end
local fine, why = checkOutput(output, format)
if not fine then usageError(why) end

-- With the image on standard output, the messages go to standard error.
local say = output == "-" and io.stderr or io.stdout
local showBar = wantProgress()
if showBar and not o.quiet and isTerminal(2) then
  local pid = processId()
  if pid then io.stderr:write(("%s: process %s (cancel with: filter-cancel %s)\n"):format(PROGRAM, pid, pid)) end
end
local outcome, reason = filterOne(input, output, spec, format, showBar)
if outcome == "done" then
  say:write("Filter:OK\n")
  if output ~= "-" then say:write(("wrote %s (%s)\n"):format(output, reason)) end
  os.exit(EXIT.done)
elseif outcome == "kept" then
  say:write(("kept %s: it exists (--keep)\n"):format(output))
  os.exit(EXIT.done)
elseif outcome == "cancelled" then
  say:write("Filter:FALSE\n")
  io.stderr:write(PROGRAM, ": cancelled: nothing was written\n")
  os.exit(EXIT.cancelled)
end
io.stderr:write(PROGRAM, ": ", reason, "\n")
os.exit(outcome == "refused" and EXIT.usage or EXIT.failed)
