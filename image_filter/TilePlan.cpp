// SPDX-License-Identifier: MIT
// The tile planner: a pure function from a job's size and work to its split
// (see TilePlan.h); nothing here touches threads or memory.
#include "TilePlan.h"

namespace image_filter {
namespace {

// Strips a thread's share of a TILE_STRIPS job is cut into (where the
// columns allow): a thread held up by other work then delays only a part.
// TILE_BLOCKS takes one per thread: more, narrower strips measured no faster.
const uint32_t STRIPS_PER_THREAD = 2;
const uint32_t BLOCKS_PER_THREAD = 1;

inline uint64_t Min(uint64_t a, uint64_t b) { return b < a ? b : a; }

// Start of part `i` of `parts` of `count` units of `unit`; the last part ends
// at `total`.
inline uint32_t PartStart(uint32_t i, uint32_t parts, uint32_t count, uint32_t unit,
                          uint32_t total) {
  return i == parts ? total : static_cast<uint32_t>(uint64_t(count) * i / parts * unit);
}

}  // namespace

TilePlan PlanTiles(const TileJob& q, const TilePolicy& p) {
  TilePlan plan = {1, 1, q.unit != 0 ? q.unit : 1};
  if (q.columns < plan.unit) plan.unit = q.columns > 0 ? q.columns : 1;
  const uint64_t units = q.columns / plan.unit > 0 ? q.columns / plan.unit : 1;
  const uint64_t pieces = q.work / (p.minWork != 0 ? p.minWork : 1);
  const uint64_t slices = Min(Min(pieces, p.threads), uint64_t(q.rows) * units);
  if (slices <= 1 || q.rows == 0) return plan;

  // A shape the policy forces, else the one the job asks for, else the rule.
  const bool jobsShape = p.shape == TILE_AUTO && q.shape != TILE_AUTO;
  TileShape shape = jobsShape ? q.shape : p.shape;
  if (shape == TILE_AUTO)
    shape = q.rows / slices >= uint64_t(TILE_SLICE_ROWS_PER_HALF) * (q.half != 0 ? q.half : 1)
                ? TILE_ROWS
                : TILE_BLOCKS;
  if (shape == TILE_ROWS) {
    plan.rowSlices = static_cast<uint32_t>(Min(slices, q.rows));
    return plan;
  }
  const uint32_t perThread = p.perThread != 0       ? p.perThread
                             : shape == TILE_BLOCKS ? BLOCKS_PER_THREAD
                                                    : STRIPS_PER_THREAD;
  uint64_t strips = Min(slices * perThread, pieces > slices ? pieces : slices);
  if (shape == TILE_BLOCKS) {
    // Strips as many as the rows hold at TILE_MIN_STRIP_BYTES each, at most
    // one per thread; row slices of them make up for the threads.
    const uint64_t rowBytes = uint64_t(q.columns) * (q.columnBytes != 0 ? q.columnBytes : 1);
    const uint64_t asked = jobsShape && q.minStripBytes != 0 ? q.minStripBytes : p.minStripBytes;
    const uint64_t least = asked != 0 ? asked : TILE_MIN_STRIP_BYTES;
    strips = Min(strips, rowBytes / least > 0 ? rowBytes / least : 1);
  }
  if (strips > units) strips = units;
  // Row slices where the strips are fewer than the threads, no more tiles
  // than threads: one tile more would make some thread run two.
  uint64_t rowSlices = 1;
  if (strips < slices)
    rowSlices = shape == TILE_BLOCKS ? slices / strips : (slices + strips - 1) / strips;
  if (rowSlices > q.rows) rowSlices = q.rows;
  plan.columnSlices = static_cast<uint32_t>(strips);
  plan.rowSlices = static_cast<uint32_t>(rowSlices);
  return plan;
}

unsigned CShapeTuner::Choose(TileJob* job) {
  const uint64_t rowBytes = uint64_t(job->columns) * (job->columnBytes != 0 ? job->columnBytes : 1);
  if (rowBytes != rowBytes_) {
    rowBytes_ = rowBytes;
    trials_ = 0;
    for (uint64_t& b : best_) b = 0;
  }
  const unsigned candidate = Chosen() != SETTLED ? chosen_ : trials_ % CANDIDATES;
  // Full-width row slices; one strip per thread; two strips, each cut into
  // row slices.
  switch (candidate) {
    case 0:
      job->shape = TILE_ROWS;
      break;
    case 1:
      job->shape = TILE_BLOCKS;
      break;
    default:
      job->shape = TILE_BLOCKS;
      job->minStripBytes = rowBytes / 2 != 0 ? rowBytes / 2 : 1;
      break;
  }
  return Chosen() != SETTLED ? SETTLED : candidate;
}

void CShapeTuner::Record(unsigned candidate, uint64_t nanoseconds, uint32_t rows) {
  if (candidate >= CANDIDATES || rows == 0 || Chosen() != SETTLED) return;
  const uint64_t perRow = nanoseconds / rows + 1;
  if (best_[candidate] == 0 || perRow < best_[candidate]) best_[candidate] = perRow;
  if (++trials_ < CANDIDATES * ROUNDS) return;
  chosen_ = 0;
  for (unsigned c = 1; c < CANDIDATES; ++c)
    if (best_[c] != 0 && (best_[chosen_] == 0 || best_[c] < best_[chosen_])) chosen_ = c;
}

Tile TileAt(const TilePlan& plan, uint32_t rows, uint32_t columns, uint32_t i) {
  const uint32_t r = i / plan.columnSlices, order = i % plan.columnSlices;
  const uint32_t evens = (plan.columnSlices + 1) / 2;
  const uint32_t c = order < evens ? 2 * order : 2 * (order - evens) + 1;
  const uint32_t unit = columns < plan.unit ? (columns > 0 ? columns : 1) : plan.unit;
  const uint32_t units = columns / unit;
  Tile t;
  t.row0 = PartStart(r, plan.rowSlices, rows, 1, rows);
  t.row1 = PartStart(r + 1, plan.rowSlices, rows, 1, rows);
  t.column0 = PartStart(c, plan.columnSlices, units, unit, columns);
  t.column1 = PartStart(c + 1, plan.columnSlices, units, unit, columns);
  return t;
}

}  // namespace image_filter
