// SPDX-License-Identifier: MIT
// The tile planner alone, a pure function: over a table of jobs and every
// shape, the tiles cover each cell exactly once, meet exactly (the strips of
// every row slice share their edges), are never empty, and strips are
// multiples of the unit wide but the last; and the plans of the jobs that
// matter are the ones chosen from the measurements.
#include "TilePlan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using image_filter::Tile;
using image_filter::TileAt;
using image_filter::TileJob;
using image_filter::TilePlan;
using image_filter::TilePolicy;
using image_filter::TileShape;

// A job and the policy it is planned under.
struct TileRequest {
  TileJob job;
  TilePolicy policy;
};

TileRequest Job(uint32_t rows, uint32_t columns, uint32_t unit, uint32_t columnBytes,
                uint32_t threads, TileShape shape, uint64_t work = uint64_t(1) << 40,
                uint32_t half = 4) {
  TileRequest q{{rows, columns, unit, columnBytes, half, work}, {}};
  q.policy.threads = threads;
  q.policy.minWork = 1;
  q.policy.shape = shape;
  return q;
}

TilePlan PlanTiles(const TileRequest& q) { return image_filter::PlanTiles(q.job, q.policy); }

std::string Name(const TileRequest& q) {
  return std::to_string(q.job.rows) + " rows, " + std::to_string(q.job.columns) + " columns of " +
         std::to_string(q.job.columnBytes) + " bytes, unit " + std::to_string(q.job.unit) + ", " +
         std::to_string(q.policy.threads) + " threads, shape " +
         std::to_string(int(q.policy.shape));
}

TEST(TilePlan, TilesCoverEveryCellOnceAndMeetExactly) {
  const TileShape shapes[] = {image_filter::TILE_AUTO, image_filter::TILE_STRIPS,
                              image_filter::TILE_ROWS, image_filter::TILE_BLOCKS};
  struct Size {
    uint32_t rows, columns, unit, columnBytes;
  };
  // 383, 384 and 385 columns sit just below, on and just above six units of 64; other entries have
  // a single row, a single column or less than one unit of columns.
  const Size sizes[] = {{60, 3992, 64, 3},       {60, 64 * 6 - 1, 64, 1}, {60, 64 * 6, 64, 1},
                        {60, 64 * 6 + 1, 64, 1}, {7, 63, 64, 3},          {7, 65, 64, 3},
                        {3, 129, 64, 1},         {1, 1000, 64, 3},        {300, 1, 1, 1},
                        {5, 10, 3, 1},           {11, 21837, 64, 3},      {240, 992, 64, 3},
                        {1, 1, 64, 3},           {2, 5000, 64, 3}};
  for (TileShape shape : shapes)
    for (const Size& s : sizes)
      for (uint32_t threads : {1u, 2u, 3u, 8u, 16u}) {
        const TileRequest q = Job(s.rows, s.columns, s.unit, s.columnBytes, threads, shape);
        SCOPED_TRACE(Name(q));
        const TilePlan plan = PlanTiles(q);
        // A failed ASSERT leaves the whole test, not just this job; columnSlices is a divisor
        // further down.
        ASSERT_GE(plan.rowSlices, 1u);
        ASSERT_GE(plan.columnSlices, 1u);
        EXPECT_LE(plan.Tiles(), 2 * threads) << "more tiles than the threads take";
        // Widening to size_t before multiplying keeps the cell count out of 32-bit arithmetic.
        std::vector<int> cells(size_t(s.rows) * s.columns);
        std::vector<std::vector<uint32_t>> edges(plan.rowSlices);
        for (uint32_t i = 0; i < plan.Tiles(); ++i) {
          const Tile t = TileAt(plan, s.rows, s.columns, i);
          EXPECT_LT(t.row0, t.row1) << "an empty tile";
          EXPECT_LT(t.column0, t.column1) << "an empty tile";
          EXPECT_LE(t.row1, s.rows);
          EXPECT_LE(t.column1, s.columns);
          // With 63 columns and a unit of 64 this becomes 63, so a strip may start only at column
          // 0.
          const uint32_t unit = s.columns < s.unit ? s.columns : s.unit;
          EXPECT_EQ(0u, t.column0 % unit) << "a strip that starts inside a unit";
          // The last strip ends where the row does: 385 columns leave 1 past the sixth unit.
          if (t.column1 != s.columns) {
            EXPECT_EQ(0u, t.column1 % unit);
          }
          // The EXPECTs above do not stop the test, so the extra bounds keep a bad tile from
          // writing outside cells.
          for (uint32_t r = t.row0; r < t.row1 && r < s.rows; ++r)
            for (uint32_t c = t.column0; c < t.column1 && c < s.columns; ++c)
              ++cells[size_t(r) * s.columns + c];
          // Relies on tiles being numbered slice by slice: in a plan of 2 by 3, tiles 0 to 2
          // belong to the first row slice and 3 to 5 to the second.
          edges[i / plan.columnSlices].push_back(t.column0);
        }
        // Gaps (0) and overlaps (2 or more) both count, giving one failure per job instead of one
        // per cell.
        size_t wrong = 0;
        for (int n : cells) wrong += n != 1;
        EXPECT_EQ(0u, wrong) << "cells not covered exactly once";
        for (auto& e : edges) {
          // Strips do not come in left-to-right order, so the edges are sorted before slices are
          // compared.
          std::sort(e.begin(), e.end());
          EXPECT_TRUE(e == edges[0]) << "row slices whose strips do not meet";
        }
      }
}

// Neighbouring strips are not taken at the same time: the even ones first.
TEST(TilePlan, EvenStripsComeFirst) {
  const TilePlan plan = PlanTiles(Job(60, 64 * 40, 64, 3, 4, image_filter::TILE_STRIPS));
  // The division by 64 * 5 below holds only for eight equal strips: 40 units / 8 = 5 units, or 320
  // columns, so a strip starting at 640 is number 2.
  ASSERT_EQ(8u, plan.columnSlices);
  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < plan.columnSlices; ++i)
    order.push_back(TileAt(plan, 60, 64 * 40, i).column0 / (64 * 5));
  EXPECT_EQ((std::vector<uint32_t>{0, 2, 4, 6, 1, 3, 5, 7}), order);
}

// The plans of the shapes that matter (8 threads and a 9 x 9 kernel unless
// said).
TEST(TilePlan, ChosenShapes) {
  struct Case {
    const char* what;
    TileRequest request;
    uint32_t rowSlices, columnSlices;
  };
  // Columns are the row's pixels less half on both sides: 4000 gives 3992 at half 4 and 3998 at
  // half 1. The 512-byte floor shows in the gray rows: 1992 bytes make three strips of about 664,
  // as four would be 498; 3992 make seven of about 570, as eight would be 499.
  const Case cases[] = {
      {"a band of 4000 RGB pixels, 9 x 9: one strip of all the rows per thread",
       Job(60, 3992, 64, 3, 8, image_filter::TILE_AUTO), 1, 8},
      {"a band of 2000 RGB pixels, 9 x 9: one strip of 750 bytes per thread",
       Job(30, 1992, 64, 3, 8, image_filter::TILE_AUTO), 1, 8},
      {"a band of 2000 gray pixels, 9 x 9: three strips of 512 bytes or more, two slices each",
       Job(30, 1992, 64, 1, 8, image_filter::TILE_AUTO), 2, 3},
      {"a band of 4000 gray pixels, 9 x 9: seven strips, no thread runs two",
       Job(60, 3992, 64, 1, 8, image_filter::TILE_AUTO), 1, 7},
      {"a band of 4000 RGB pixels, 3 x 3: row slices",
       Job(60, 3998, 64, 3, 8, image_filter::TILE_AUTO, uint64_t(1) << 40, 1), 8, 1},
      {"a tall job, 9 x 9: row slices", Job(3000, 3992, 64, 3, 8, image_filter::TILE_AUTO), 8, 1},
      {"a band of 21845 RGB pixels: one strip per thread",
       Job(11, 21837, 64, 3, 8, image_filter::TILE_AUTO), 1, 8},
      {"rows of 3000 bytes: row slices", Job(240, 992, 64, 3, 8, image_filter::TILE_AUTO), 8, 1},
      {"column strips as asked", Job(60, 3992, 64, 3, 8, image_filter::TILE_STRIPS), 1, 16},
      {"row slices as asked", Job(60, 3992, 64, 3, 8, image_filter::TILE_ROWS), 8, 1},
      {"fewer rows than threads: strips of 512 bytes or more",
       Job(3, 992, 64, 3, 8, image_filter::TILE_AUTO), 1, 5},
      {"fewer rows than threads, narrow rows: row slices",
       Job(3, 300, 64, 1, 8, image_filter::TILE_AUTO), 3, 1},
      {"one thread", Job(60, 3992, 64, 3, 1, image_filter::TILE_AUTO), 1, 1},
      {"work for two tiles only: two row slices",
       Job(60, 3992, 64, 3, 8, image_filter::TILE_AUTO, 2), 2, 1},
      {"work for two tiles of few rows: two strips",
       Job(20, 3992, 64, 3, 8, image_filter::TILE_AUTO, 2), 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TilePlan plan = PlanTiles(c.request);
    // EXPECT rather than ASSERT, so a wrong plan reports both counts and the later cases still
    // run.
    EXPECT_EQ(c.rowSlices, plan.rowSlices);
    EXPECT_EQ(c.columnSlices, plan.columnSlices);
  }
}

// The tuner tries row slices, one strip per thread and two strips cut into
// row slices, ROUNDS times each, keeps the one with the least time per row
// over all its trials (times of jobs that ran on one thread are never
// given), and starts over for another row length. A shape forced by the
// policy still wins over the job's.
TEST(TilePlan, TunerTriesEachShapeThenKeepsTheFastest) {
  using image_filter::CShapeTuner;
  CShapeTuner tuner;
  const TileRequest band = Job(60, 3992, 64, 3, 8, image_filter::TILE_AUTO);
  // Nanoseconds per row of each trial: the two-strip shape is fastest in the
  // first round, one strip per thread in the second and overall.
  const uint64_t perRow[2][CShapeTuner::CANDIDATES] = {{900, 800, 700}, {950, 500, 750}};
  const uint32_t expected[CShapeTuner::CANDIDATES][2] = {{8, 1}, {1, 8}, {4, 2}};
  for (unsigned round = 0; round < CShapeTuner::ROUNDS; ++round) {
    for (unsigned c = 0; c < CShapeTuner::CANDIDATES; ++c) {
      TileRequest q = band;
      ASSERT_EQ(c, tuner.Choose(&q.job));
      const TilePlan plan = PlanTiles(q);
      EXPECT_EQ(expected[c][0], plan.rowSlices) << "candidate " << c;
      EXPECT_EQ(expected[c][1], plan.columnSlices) << "candidate " << c;
      EXPECT_EQ(CShapeTuner::SETTLED, tuner.Chosen());
      tuner.Record(c, perRow[round][c] * q.job.rows, q.job.rows);
    }
  }
  EXPECT_EQ(1u, tuner.Chosen());
  TileRequest q = band;
  EXPECT_EQ(CShapeTuner::SETTLED, tuner.Choose(&q.job));
  EXPECT_EQ(1u, PlanTiles(q).rowSlices);
  EXPECT_EQ(8u, PlanTiles(q).columnSlices);
  tuner.Record(0, 1, q.job.rows);  // ignored once settled
  EXPECT_EQ(1u, tuner.Chosen());
  q.policy.shape = image_filter::TILE_ROWS;
  EXPECT_EQ(8u, PlanTiles(q).rowSlices);
  // Another row length: the trials start over.
  TileRequest other = Job(60, 1992, 64, 3, 8, image_filter::TILE_AUTO);
  EXPECT_EQ(0u, tuner.Choose(&other.job));
  EXPECT_EQ(CShapeTuner::SETTLED, tuner.Chosen());
}

}  // namespace
