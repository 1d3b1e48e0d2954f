-- SPDX-License-Identifier: MIT
-- The small functions of filter_plugin.cli, the filter-image command's module,
-- each called on its own over a table of cases with the expected results
-- written from the rules: shares, output names and placeholders, the output
-- folder, lists with CR LF and NUL-separated names, escapes, inputs as outputs.
local cli = require "filter_plugin.cli"
local failures = 0
local function check(what, got, want)
  if got ~= want then
    failures = failures + 1
    io.stderr:write(("FAIL: %s: got %s, want %s\n"):format(what, tostring(got), tostring(want)))
  end
end
local function join(list, field)
  local parts = {}
  for i, v in ipairs(list) do parts[i] = field and v[field] or v end
  return table.concat(parts, " ")
end
local function entries(names)
  local list = {}
  for i, name in ipairs(names) do list[i] = { path = name, dir = "", base = name:match("([^/]*)$") } end
  return list
end

-- Shares: the names sorted byte by byte, repeats dropped, then every N-th from
-- the I-th; the same members whatever order the names come in.
local names = { "b/2.png", "a/10.png", "c.png", "a/2.png", "B.png", "a/1.png", "b/1.png", "c.png" }
local reversed = {}
for i = #names, 1, -1 do reversed[#reversed + 1] = names[i] end
for _, c in ipairs {
  { 0, 3, "B.png a/2.png c.png" },
  { 1, 3, "a/1.png b/1.png" },
  { 2, 3, "a/10.png b/2.png" },
  { 0, 1, "B.png a/1.png a/10.png a/2.png b/1.png b/2.png c.png" },
  { 4, 5, "b/1.png" },
  { 3, 9, "a/2.png" },
} do
  for order, list in pairs { given = names, reversed = reversed } do
    check(("share %d/%d of the %s names"):format(c[1], c[2], order),
      join(cli.share(cli.sortEntries(entries(list)), c[1], c[2]), "path"), c[3])
  end
end

-- --shard: I/N, and auto from a scheduler's variables.
local function env(t) return function(name) return t[name] end end
for _, c in ipairs {
  { "2/4", {}, "2 4" },
  { "4/4", {}, "nil --shard 4/4: I must be 0 to N-1 and N 1 or more" },
  { "auto", { SLURM_ARRAY_TASK_ID = "7", SLURM_ARRAY_TASK_MIN = "5", SLURM_ARRAY_TASK_COUNT = "4" }, "2 4" },
  { "auto", { SLURM_ARRAY_TASK_ID = "9", SLURM_ARRAY_TASK_MIN = "1", SLURM_ARRAY_TASK_STEP = "2",
              SLURM_ARRAY_TASK_MAX = "9" }, "4 5" },
  { "auto/16", { JOB_COMPLETION_INDEX = "15" }, "15 16" },
  { "auto", { JOB_COMPLETION_INDEX = "3" }, "nil --shard auto: JOB_COMPLETION_INDEX gives the index only: "
    .. "give the Job's completions as --shard auto/N" },
} do
  local a, b = cli.parseShard(c[1], env(c[2]))
  check("--shard " .. c[1], tostring(a) .. " " .. tostring(b), c[3])
end

-- Output names: -o DIR keeps the path below the folder searched; a PATTERN's
-- {dir}, {name} and {ext}; --format sets a folder output's extension.
local photo = { path = "photos/2019/p1.png", dir = "2019", base = "p1.png" }
local deep = { path = "photos/2019/x/p.1.jpg", dir = "2019/x", base = "p.1.jpg" }
local named = { path = "p1.png", dir = "", base = "p1.png" }
for _, c in ipairs {
  { photo, "out", "folder", nil, "out/2019/p1.png" },
  { photo, "out/", "folder", "jpeg", "out/2019/p1.jpg" },
  { deep, "out", "folder", nil, "out/2019/x/p.1.jpg" },
  { named, "out", "folder", nil, "out/p1.png" },
  { named, "/", "folder", nil, "/p1.png" },
  { photo, "out/{dir}/{name}-5.{ext}", "pattern", nil, "out/2019/p1-5.png" },
  { deep, "{dir}/{name}.{ext}", "pattern", nil, "2019/x/p.1.jpg" },
  { named, "out/{dir}/{name}-5.{ext}", "pattern", nil, "out/p1-5.png" },
  { named, "{dir}/{name}.bmp", "pattern", nil, "p1.bmp" },
  { photo, "out/{name}_{dir}.{ext}", "pattern", nil, "out/p1_2019.png" },
  { named, "out/{name}_{dir}.{ext}", "pattern", nil, "out/p1_..png" },
} do
  check(("output of %s by %s"):format(c[1].path, c[2]), cli.outputName(c[1], c[2], c[3], c[4]), c[5])
end

-- What -o names, and the folder every output goes under.
for _, c in ipairs {
  { "out", "folder", "out" },
  { "out///", "folder", "out" },
  { "/", "folder", "/" },
  { "a/b/{dir}/{name}.{ext}", "pattern", "a/b" },
  { "a/b-{name}.png", "pattern", "a" },
  { "{name}.png", "pattern", nil },
  { "x/{base}.png", nil, "-o 'x/{base}.png': {base} is no placeholder: a PATTERN takes {dir}, {name} and {ext}" },
  { "x/{}.png", nil, "-o 'x/{}.png': {} is no placeholder: a PATTERN takes {dir}, {name} and {ext}" },
} do
  local kind, why = cli.targetKind(c[1])
  check("kind of -o " .. c[1], kind, c[2])
  if kind then check("folder of -o " .. c[1], cli.outputRoot(c[1], kind), c[3]) else check("refusal", why, c[3]) end
end
for _, c in ipairs {
  { "/a/out", "/a/out", true }, { "/a/out/x.png", "/a/out", true }, { "/a/outside.png", "/a/out", false },
  { "/a", "/a/out", false }, { "/anything", "/", true },
} do
  check(("%s under %s"):format(c[1], c[2]), cli.isUnder(c[1], c[2]), c[3])
end

-- Two inputs onto one output; an output that is an input (by identity).
local jobs, why = cli.planOutputs(entries { "a/x.png", "b/x.png" }, "out", "folder")
check("two inputs, one output", jobs, nil)
check("the reason", why, "'a/x.png' and 'b/x.png' would both write 'out/x.png': rename one, or run them as "
  .. "separate batches")
jobs = assert(cli.planOutputs(entries { "a/x.png", "a/y.png" }, "out", "folder"))
check("formats", join(jobs, "format"), "png png")
check("no identities", cli.overInput(jobs, {}), nil)
local over, input = cli.overInput(jobs, { ["a/x.png"] = "1:10", ["a/y.png"] = "1:11", ["out/y.png"] = "1:10" })
check("an output that is an input", over and over.output, "out/y.png")
check("the input it is", input, "a/x.png")
check("another device", cli.overInput(jobs, { ["a/x.png"] = "1:10", ["out/y.png"] = "2:10" }), nil)

-- Lists: one name a line, CR LF taken, blank lines skipped; NUL-separated names
-- keep their new lines and tabs; a name the queue cannot carry; escapes.
check("a CR LF list", join(cli.listLines("a.png\r\nb c.png\r\n\r\nd.png")), "a.png b c.png d.png")
check("a LF list", join(cli.listLines("a.png\n\nb.png\n")), "a.png b.png")
check("NUL names", table.concat(cli.splitNul("x\nb.png\0tab\tx.png\0plain.png\0"), "|"), "x\nb.png|tab\tx.png|plain.png")
check("a new line", cli.badName("x\nb.png") ~= nil, true)
check("a tab", cli.badName("t\tx.png") ~= nil, true)
check("a blank and a CR", cli.badName("a b\r.png"), nil)
check("escape", cli.escape("x\nb\t'c'\\\1.png"), "'x\\nb\\t\\'c\\'\\\\\\001.png'")

-- The workers' reports, and the script that runs them and then removes the
-- private folder (here one whose name holds a quote and a blank).
for _, c in ipairs {
  { "pid\t4242", "pid 4242" },
  { "end\t10240", "end 10240" },
  { "7\tfailed\tcannot load 'x.png': no such file", "job 7 failed cannot load 'x.png': no such file" },
  { "7\tdone\t", "job 7 done " },
  { "registered - Filter plug-in", "" },
} do
  local parts = { cli.parseReport(c[1]) }
  for i = 1, #parts do parts[i] = tostring(parts[i]) end
  check("report " .. c[1], table.concat(parts, " "), c[2])
end
local folder = os.tmpname() -- a name nobody else holds: made as a file, then a folder beside it
os.remove(folder)
folder = folder .. " it's"
assert(os.execute("mkdir " .. cli.quote(folder)) == 0)
local script = cli.workersScript(folder, "test -d " .. cli.quote(folder) .. " && echo ran", 2)
local p = io.popen(script, "r")
local ran = p:read("*a")
p:close()
check("the workers ran", ran, "ran\nran\n")
check("the folder after the workers", os.execute("test -e " .. cli.quote(folder)) == 0, false)

-- SPEC: built-ins by number and name, kernels of one's own.
local list = { { number = 0, name = "MASK_BLUR1_3X3" }, { number = 1, name = "MASK_SHARP2_3X3" } }
check("by number", cli.parseSpec("1", list), 1)
check("by name", cli.parseSpec("sharp2_3x3", list), 1)
check("out of range", select(2, cli.parseSpec("2", list)), "kernel 2 does not exist: built-ins are 0 to 1 (see --list)")
check("a kernel", cli.parseSpec("3,1,0,0,0,0,1,0,0,0,0").size, 3)

if failures > 0 then os.exit(1) end
print("cli functions: all OK")
