/*
 * Checks partition_chunk, merge_chunk and split_listed against the first step of a construction
 * run over the whole point set. Each round places the hub and partitions a shuffled list in one
 * run, then cuts the same points into chunks and partitions each by itself. When a point took the
 * hub's place, the chunks go through merge_chunk with the points listed before it. Zones, kept
 * cells, the split list and the nearest points are then compared exactly, so both sides must
 * compute distances alike.
 */
#include "treerep/chunk_step.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "fixtures.hpp"
#include "metric/distance_sources.hpp"
#include "treerep/construction.hpp"

namespace kelvaran {
namespace {

constexpr std::int32_t dim = 2;

// n points in the unit square, or on a grid of 3 values a side whose first three points
// (0, 0), (2, 0), (1, 2) have their manhattan median (1, 0) among the others: a point there
// takes the first step's hub's place.
std::vector<double> cloud(std::int32_t n, bool grid, unsigned seed) {
  std::vector<double> x = testing::point_cloud(n, dim, grid, seed);
  // Manhattan distances between the three are 2, 3 and 3, so their median lies at distances (2 + 3
  // - 3) / 2 = 1, 1 and 2 from them, which is the grid point (1, 0).
  if (grid) std::copy_n(std::begin({0.0, 0.0, 2.0, 0.0, 1.0, 2.0}), 6, x.begin());
  return x;
}

PointMetric metric_of(bool grid) { return grid ? PointMetric::manhattan : PointMetric::euclidean; }

// One chunk of the run's points: its rows, then the rows of the triple's points, and the
// state partition_chunk keeps.
struct Chunk {
  std::int32_t first;
  std::int32_t m;
  std::vector<double> rows;
  std::vector<std::int64_t> label;
  std::vector<std::int32_t> vertex;
  std::vector<double> value;
  PointMetric metric;

  Chunk(const std::vector<double>& x, std::int32_t begin, std::int32_t end,
        const std::vector<std::int32_t>& extra, PointMetric metric_)
      : first(begin), m(end - begin), metric(metric_) {
    const auto row = [&](std::int32_t id) {
      rows.insert(rows.end(), x.begin() + id * dim, x.begin() + (id + 1) * dim);
    };
    // The extra rows follow the chunk's own, so the first extra point is row m. The steps built in
    // the test rely on that.
    for (std::int32_t id = begin; id < end; ++id) row(id);
    for (const std::int32_t id : extra) row(id);
    // Every point starts with label 7, the one given to ChunkStep in the test. A cell's vertex
    // starts at -1, which matches no vertex, so the cell counts as empty.
    label.assign(static_cast<std::size_t>(m), 7);
    vertex.assign(static_cast<std::size_t>(m) * chunk_cells, -1);
    value.assign(static_cast<std::size_t>(m) * chunk_cells, 0.0);
  }
  CoordinateSource source() const {
    return CoordinateSource(rows.data(), static_cast<std::int32_t>(rows.size() / dim), dim, metric);
  }
  // Hands out pointers into this chunk's vectors, so what partition_chunk writes is still there
  // for merge_chunk and cell.
  ChunkPoints points() { return {m, label.data(), vertex.data(), value.data()}; }
  // The cell with v that the chunk holds for its point p, read as the construction reads it.
  double cell(CoordinateSource& whole, std::int32_t p, std::int32_t v, std::int32_t n) const {
    const auto at = static_cast<std::size_t>(p - first) * chunk_cells;
    for (std::size_t k = 0; k < chunk_cells; ++k) {
      if (vertex[at + k] == v) return value[at + k];
    }
    // No stored cell: a vertex that is a point has its distance computed from the whole source,
    // and one made by the construction reads as 0.
    return v < n ? whole.distance(p, v) : 0.0;
  }
};

struct ChunkCase {
  std::int32_t n;
  bool grid;
  std::int32_t chunk;
};

class ChunkStepTest : public ::testing::TestWithParam<ChunkCase> {};

// The first step of a zoned run over the whole source is the oracle: over chunks, each point
// gets the zone the construction's partition gives it and keeps the cells with the vertices
// its zone's step reads; the least cell with the hub in each second-kind zone, and the first
// point with it in list order, are those the attachment picks. When a point took the hub's
// place, merge_chunk brings the chunks to the same state.
TEST_P(ChunkStepTest, ChunksPartitionAsTheWholeRun) {
  const ChunkCase c = GetParam();
  int merges = 0;
  for (unsigned seed = 1; seed <= 6; ++seed) {
    const std::vector<double> x = cloud(c.n, c.grid, seed);
    CoordinateSource whole(x.data(), c.n, dim, metric_of(c.grid));
    const double tol = 1e-9;
    BasicConstruction<OnDemandCells> run(OnDemandCells(whole), c.n, tol, Partition::one_thread, {});
    const Triple t{0, 1, 2};
    std::vector<std::int32_t> list(static_cast<std::size_t>(c.n - 3));
    std::iota(list.begin(), list.end(), 3);
    // List order must differ from id order, or a tie broken by id instead of by list position
    // would go unnoticed.
    std::shuffle(list.begin(), list.end(), std::mt19937(seed));
    const std::array<double, 3> pair{run.W.get(0, 1), run.W.get(1, 2), run.W.get(2, 0)};
    Hub hub = *run.place_steiner(t);
    // Copied before the partition, which can replace the hub's id by that of a point that
    // coincides with it; merge_chunk needs both.
    const std::int32_t recorded = hub.id;
    const bool merged_before = hub.merged;
    ZoneSet zones;
    run.partition(list, t, hub, zones);

    std::vector<Chunk> chunks;
    // With 300 points and chunks of 64, the fifth and last chunk holds the 44 points from 256 on.
    for (std::int32_t a = 0; a < c.n; a += c.chunk) {
      chunks.emplace_back(x, a, std::min(c.n, a + c.chunk), std::vector<std::int32_t>{0, 1, 2},
                          metric_of(c.grid));
    }
    // The triple's points are in the first chunk and belong to no zone, so their label matches no
    // step.
    for (std::int32_t v = 0; v < 3; ++v) chunks[0].label[static_cast<std::size_t>(v)] = -1;
    std::vector<ChunkPartition> out;
    for (Chunk& chunk : chunks) {
      CoordinateSource source = chunk.source();
      const ChunkStep step{7, 0, t, recorded, pair, {chunk.m, chunk.m + 1, chunk.m + 2}};
      out.push_back(partition_chunk(source, chunk.points(), chunk.first, tol, {step}));
    }
    if (!merged_before && hub.merged) {
      ++merges;
      const auto at = std::find(list.begin(), list.end(), hub.id) - list.begin();
      // The points that the list puts ahead of the one that became the hub, in ascending order for
      // merge_chunk.
      std::vector<std::int32_t> before(list.begin(), list.begin() + at);
      std::sort(before.begin(), before.end());
      for (std::size_t k = 0; k < chunks.size(); ++k) {
        // Only the rows of `into` are used, with the new hub's point at row m. The state comes
        // from the chunk partitioned before.
        Chunk into(x, chunks[k].first, chunks[k].first + chunks[k].m, {hub.id}, metric_of(c.grid));
        CoordinateSource source = into.source();
        out[k] = merge_chunk(source, chunks[k].points(), chunks[k].first, 0, recorded, hub.id,
                             chunks[k].m, before);
      }
    }

    std::vector<std::uint8_t> zone_of(static_cast<std::size_t>(c.n), no_zone);
    for (std::size_t z = 0; z < zone_count; ++z) {
      for (const std::int32_t w : zones[z]) zone_of[static_cast<std::size_t>(w)] = z;
    }
    for (std::size_t k = 0; k < chunks.size(); ++k) {
      for (std::int32_t p = 0; p < chunks[k].m; ++p) {
        const std::int32_t w = chunks[k].first + p;
        const std::uint8_t z = zone_of[static_cast<std::size_t>(w)];
        ASSERT_EQ(out[k].zone[static_cast<std::size_t>(p)], z) << seed << " " << w;
        if (z == no_zone) continue;
        // The vertex each zone's step reads distances to: zone 0 the hub, 1 and 2 z, 3 and 4 x, 5
        // and 6 y. The even ones from 2 are second-kind zones and need the hub's cell too.
        const std::int32_t side = z == 0 ? hub.id : z <= 2 ? t.z : z <= 4 ? t.x : t.y;
        EXPECT_EQ(chunks[k].cell(whole, w, side, c.n), run.W.get(side, w));
        if (z == 2 || z == 4 || z == 6) {
          EXPECT_EQ(chunks[k].cell(whole, w, hub.id, c.n), run.W.get(hub.id, w));
        }
      }
    }
    // The driver's split of the list by the chunks' zones gives the construction's zones.
    std::vector<std::uint8_t> chunk_zone(static_cast<std::size_t>(c.n), no_zone);
    std::vector<std::uint16_t> chunk_of(static_cast<std::size_t>(c.n));
    for (std::size_t k = 0; k < chunks.size(); ++k) {
      for (std::int32_t p = 0; p < chunks[k].m; ++p) {
        const auto w = static_cast<std::size_t>(chunks[k].first + p);
        chunk_zone[w] = out[k].zone[static_cast<std::size_t>(p)];
        chunk_of[w] = static_cast<std::uint16_t>(k);
      }
    }
    std::vector<std::int32_t> listed;
    // split_listed refuses a point in no zone, so a point that became the hub is taken out first.
    std::copy_if(list.begin(), list.end(), std::back_inserter(listed), [&](std::int32_t w) {
      return chunk_zone[static_cast<std::size_t>(w)] != no_zone;
    });
    const ListedZones split = split_listed(listed.data(), listed.size(), chunk_zone.data(),
                                           chunk_of.data(), chunk_zone.size(), chunks.size());
    for (std::size_t z = 0; z < zone_count; ++z) {
      EXPECT_EQ(split.points[z], zones[z]) << seed << " zone " << z;
      for (std::size_t k = 0; k < chunks.size(); ++k) {
        const auto in_chunk = std::count_if(zones[z].begin(), zones[z].end(), [&](std::int32_t w) {
          return chunk_of[static_cast<std::size_t>(w)] == k;
        });
        EXPECT_EQ(split.spans[z * chunks.size() + k], in_chunk);
      }
    }
    for (std::size_t side = 0; side < 3; ++side) {
      const std::vector<std::int32_t>& zone = zones[2 + 2 * side];
      double least = std::numeric_limits<double>::infinity();
      std::vector<std::int32_t> ties;
      for (std::size_t k = 0; k < chunks.size(); ++k) {
        const double l = out[k].least[0][side];
        // Chunks report their least distance and its ties separately. Leasts of 0.3, 0.2 and 0.2
        // drop the first chunk's ties and pool those of the other two.
        if (l < least) ties.clear();
        least = std::min(least, l);
        for (const NearestTie& tie : out[k].ties) {
          if (tie.side == side && l == least) ties.push_back(tie.point);
        }
      }
      if (zone.empty()) {
        EXPECT_EQ(least, std::numeric_limits<double>::infinity());
        continue;
      }
      std::size_t chosen = 0;
      for (std::size_t k = 0; k < zone.size(); ++k) {
        if (run.W.get(hub.id, zone[chosen]) > run.W.get(hub.id, zone[k])) chosen = k;
      }
      EXPECT_EQ(least, run.W.get(hub.id, zone[chosen]));
      // Ties were gathered chunk by chunk, so the winner is found by walking the zone in list
      // order.
      const auto first_tie = std::find_if(zone.begin(), zone.end(), [&](std::int32_t w) {
        return std::find(ties.begin(), ties.end(), w) != ties.end();
      });
      EXPECT_EQ(*first_tie, zone[chosen]);
    }
  }
  // Coincident points make a point take the hub's place in some partition.
  EXPECT_EQ(merges > 0, c.grid);
}

TEST(SplitListed, RefusesWhatNoChunkHolds) {
  // Four points, of which 2 is in no zone. The chunk numbers are bytes here and 16 bits wide in
  // the test above, so both widths are used.
  const std::vector<std::uint8_t> zone{0, 3, no_zone, 6};
  const std::vector<std::uint8_t> chunk_of{0, 0, 1, 2};
  struct Fault {
    std::vector<std::int32_t> points;
    std::size_t chunks;
    const char* message;
  };
  for (const Fault& f : {Fault{{0, 4}, 3, "a listed point lies outside the run"},
                         Fault{{1, -1}, 3, "a listed point lies outside the run"},
                         Fault{{3, 2}, 3, "a listed point is in no zone"},
                         Fault{{0, 3}, 2, "a listed point's chunk is out of range"}}) {
    try {
      split_listed(f.points.data(), f.points.size(), zone.data(), chunk_of.data(), zone.size(),
                   f.chunks);
      ADD_FAILURE() << f.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), f.message);
    }
  }
  const std::int32_t one[] = {0};
  // The table of counts needs zones times chunks entries, a product too large for size_t.
  EXPECT_THROW(split_listed(one, 1, zone.data(), chunk_of.data(), zone.size(),
                            std::numeric_limits<std::size_t>::max()),
               std::length_error);
  const ListedZones split = split_listed(std::vector<std::int32_t>{3, 0, 1}.data(), 3, zone.data(),
                                         chunk_of.data(), zone.size(), 3);
  EXPECT_EQ(split.points[6], std::vector<std::int32_t>{3});
  // Point 3 is in zone 6 and chunk 2, so entry 6 * 3 + 2 = 20 counts it.
  EXPECT_EQ(split.spans[6 * 3 + 2], 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChunkStepTest,
                         ::testing::Values(ChunkCase{300, false, 64}, ChunkCase{300, true, 50},
                                           ChunkCase{200, true, 200}));

}  // namespace
}  // namespace kelvaran
