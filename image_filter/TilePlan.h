// SPDX-License-Identifier: MIT
// The split of one job's output over threads, as a pure function of its
// rows, columns and work: how many row slices and column strips, and the
// rows and columns of each tile. Posting and joining the tiles is the worker
// pool's. Invariants: the tiles of a plan cover every cell exactly once, meet
// exactly, and every strip but the last is a multiple of the unit wide.
#ifndef IMAGE_FILTER_TILEPLAN_H
#define IMAGE_FILTER_TILEPLAN_H

#include <cstdint>

namespace image_filter {

// How a job may be cut. TILE_AUTO chooses (see PlanTiles); the others force
// one shape, for tests and for the benchmark that measures them.
enum TileShape : uint8_t {
  TILE_AUTO,    // the engine's choice: TILE_ROWS where slices are tall, else TILE_BLOCKS
  TILE_STRIPS,  // column strips of all the rows (row slices only past the strips)
  TILE_ROWS,    // full-width row slices
  TILE_BLOCKS   // one strip per thread of all the rows, at least TILE_MIN_STRIP_BYTES
                // wide, cut into row slices where there are fewer strips than threads
};

// Least bytes of each row a strip spans where the rows allow (TILE_BLOCKS,
// and TILE_AUTO where it takes it). A strip of all a band's rows pays the
// kernel's vertical start-up (2 * half rows) once per band, a row slice once
// per slice: in the plug-in's bands of 30 or 60 rows, one strip per thread of
// 750 or 1500 bytes ran faster than strips of 4 KB cut into slices of a few
// rows (see the Threads section of bench/RESULTS.md). Narrower strips than
// this cost each thread more per row than the start-up saves.
const uint64_t TILE_MIN_STRIP_BYTES = 512;
// TILE_AUTO takes full-width row slices when every slice has at least this
// many rows per row of the kernel's half: a slice pays 2 * half rows of
// vertical start-up, a third of its rows or less then, and full rows run
// fastest (3 x 3 kernels in the plug-in's bands, tall bands of any kernel).
const uint32_t TILE_SLICE_ROWS_PER_HALF = 6;

// One job's geometry and work: what is to be cut.
struct TileJob {
  uint32_t rows;
  uint32_t columns;
  uint32_t unit;         // strips are multiples of this many columns wide
  uint32_t columnBytes;  // bytes of one column of one row (the pixel's bytes)
  uint32_t half;         // the kernel's half: a row slice reads 2 * half rows more
  uint64_t work;         // samples times taps of the whole job
  // The shape this job asks for and, with it, TILE_BLOCKS' least strip (0:
  // the policy's), taken where the policy's shape is TILE_AUTO: a shape
  // forced for a test or a benchmark comes first.
  TileShape shape = TILE_AUTO;
  uint64_t minStripBytes = 0;
};

// How the pool may cut it: its settings, the same for every job.
struct TilePolicy {
  uint32_t threads;  // threads that may take tiles, the caller included
  uint64_t minWork;  // least work worth a tile of its own
  TileShape shape;
  uint32_t perThread = 0;      // strips per thread (0: 2 for TILE_STRIPS, 1 for TILE_BLOCKS)
  uint32_t minStripBytes = 0;  // TILE_BLOCKS' least strip (0: TILE_MIN_STRIP_BYTES)
};

struct TilePlan {
  uint32_t rowSlices;     // 1 or more
  uint32_t columnSlices;  // 1 or more
  uint32_t unit;          // strip width unit actually used (at least 1)
  uint32_t Tiles() const { return rowSlices * columnSlices; }
};

struct Tile {
  uint32_t row0, row1;        // rows [row0, row1)
  uint32_t column0, column1;  // columns [column0, column1)
};

// The plan for a job under a policy; one tile (run it inline) when the work
// or the threads do not pay for more.
TilePlan PlanTiles(const TileJob& job, const TilePolicy& policy);

// Chooses the tile shape of a stream's jobs by timing them. Which cut of a
// band runs fastest depends on the kernel's form, its size, the row length
// and the machine (full-width slices pay the kernel's vertical start-up per
// slice, strips pay for their narrow rows), with no rule that holds for
// all: so the first jobs of a row length try each candidate in turn, ROUNDS
// times, and the rest take the one that filtered an output row fastest. The
// tiles' bytes are the same whatever the shape.
class CShapeTuner {
 public:
  static constexpr unsigned CANDIDATES = 3;
  static constexpr unsigned ROUNDS = 2;
  static constexpr unsigned SETTLED = CANDIDATES;

  // Gives *job the shape it is to run with: a candidate being tried (its
  // number is returned, to Record its time) or the one chosen (SETTLED).
  // A job of another row length than the last starts the trials over.
  unsigned Choose(TileJob* job);
  // The time a job of candidate `candidate` took for its `rows` output rows
  // on more than one thread.
  void Record(unsigned candidate, uint64_t nanoseconds, uint32_t rows);
  // The candidate taken once the trials are over; SETTLED before.
  unsigned Chosen() const { return trials_ >= CANDIDATES * ROUNDS ? chosen_ : SETTLED; }

 private:
  uint64_t rowBytes_ = 0;
  unsigned trials_ = 0;
  unsigned chosen_ = 0;
  uint64_t best_[CANDIDATES] = {};  // least nanoseconds per output row, 0 for none yet
};

// Tile i (0 <= i < plan.Tiles()) of a job of `rows` rows and `columns`
// columns. Tiles are numbered so that the even strips of a row slice come
// before the odd ones: tiles taken at the same time are not neighbours.
Tile TileAt(const TilePlan& plan, uint32_t rows, uint32_t columns, uint32_t i);

}  // namespace image_filter

#endif
