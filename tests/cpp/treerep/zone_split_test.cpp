/*
 * Checks that a tree built in pieces equals the tree built in one run. split_zoned works on a
 * source of all points and gives a top part plus zones; the zones then run over sources holding
 * just the rows they need, singly through run_handed_zone or in groups through run_handed_zones.
 * The parts, top first, go to stitch_zones, and the edges are compared with those of
 * run_on_demand. Two further tests look at how the size limit moves the handoff and at which
 * malformed zones are refused.
 */
#include "treerep/zone_split.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <vector>

#include "fixtures.hpp"
#include "metric/distance_sources.hpp"

namespace kelvaran {
namespace {

constexpr std::int32_t dim = 3;

std::vector<double> cloud(std::int32_t n, bool grid, unsigned seed) {
  return testing::point_cloud(n, dim, grid, seed);
}

// Every handed zone run over a source of its own rows, as another process would run it.
std::vector<ZonePart> run_split(const std::vector<double>& x, std::int32_t n, double tol,
                                unsigned seed, std::size_t zone_points, int threads) {
  CoordinateSource source(x.data(), n, dim, PointMetric::euclidean);
  SplitRun split = split_zoned(source, tol, seed, zone_points, threads);
  std::vector<ZonePart> parts{split.top};
  for (const HandedZone& zone : split.zones) {
    EXPECT_LE(zone.points.size(), zone_points);
    std::vector<double> rows;
    // Row k of the local source is point zone.ids[k] of the whole, so rows must be copied in the
    // order of ids. The n passed on stays the whole count.
    for (const std::int32_t id : zone.ids) {
      const double* row = x.data() + static_cast<std::size_t>(id) * dim;
      rows.insert(rows.end(), row, row + dim);
    }
    CoordinateSource local(rows.data(), static_cast<std::int32_t>(zone.ids.size()), dim,
                           PointMetric::euclidean);
    parts.push_back(run_handed_zone(local, n, zone, tol));
  }
  return parts;
}

// The handed zones run in `groups` groups, each on `threads` workers over a source of the
// rows of all its zones, as a worker's task runs several.
std::vector<ZonePart> run_grouped(const std::vector<double>& x, std::int32_t n, double tol,
                                  unsigned seed, std::size_t zone_points, std::size_t groups,
                                  int threads) {
  CoordinateSource source(x.data(), n, dim, PointMetric::euclidean);
  SplitRun split = split_zoned(source, tol, seed, zone_points);
  std::vector<ZonePart> parts{split.top};
  for (std::size_t g = 0; g < groups; ++g) {
    std::vector<HandedZone> zones;
    std::vector<std::int32_t> ids;
    std::vector<HandedCell> cells;
    // Zones are dealt out in turn: 7 zones in 3 groups give 0, 3, 6, then 1, 4, then 2, 5. With
    // fewer zones than groups, the last groups are empty and still make the call.
    for (std::size_t k = g; k < split.zones.size(); k += groups) {
      const HandedZone& zone = zones.emplace_back(split.zones[k]);
      ids.insert(ids.end(), zone.ids.begin(), zone.ids.end());
      cells.insert(cells.end(), zone.cells.begin(), zone.cells.end());
    }
    // Zones of one step share the points their triples name.
    std::sort(ids.begin(), ids.end());
    // std::unique drops only neighbouring repeats, hence the sort. Rows are then copied in this
    // order, so row k belongs to ids[k] for the whole group.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<double> rows;
    for (const std::int32_t id : ids) {
      const double* row = x.data() + static_cast<std::size_t>(id) * dim;
      rows.insert(rows.end(), row, row + dim);
    }
    CoordinateSource local(rows.data(), static_cast<std::int32_t>(ids.size()), dim,
                           PointMetric::euclidean);
    for (ZonePart& part : run_handed_zones(local, n, ids, cells, zones, tol, threads)) {
      parts.push_back(std::move(part));
    }
  }
  return parts;
}

struct SplitCase {
  std::int32_t n;
  bool grid;
  double tol;
  std::size_t zone_points;
};

class SplitRunTest : public ::testing::TestWithParam<SplitCase> {};

// The whole run on one source is the oracle: the stitched parts must give its edges and
// lengths bit for bit, whether zones are handed off near the root or near the leaves, and
// whatever order the parts come in after the top.
TEST_P(SplitRunTest, StitchedZonesGiveTheWholeRunsTree) {
  const SplitCase c = GetParam();
  for (unsigned seed = 1; seed <= 3; ++seed) {
    const std::vector<double> x = cloud(c.n, c.grid, seed);
    CoordinateSource whole(x.data(), c.n, dim, PointMetric::euclidean);
    // The whole run and the splits get the same tolerance and seed; without that an exact
    // comparison would mean nothing.
    const EdgeList expected = run_on_demand(whole, c.tol, seed).edges;
    for (const int threads : {1, 4}) {
      std::vector<ZonePart> parts = run_split(x, c.n, c.tol, seed, c.zone_points, threads);
      ASSERT_EQ(stitch_zones(c.n, parts, threads), expected) << "seed " << seed;
      // The top part stays in front; only the zone parts behind it are turned round.
      std::reverse(parts.begin() + 1, parts.end());
      ASSERT_EQ(stitch_zones(c.n, parts, threads), expected) << "seed " << seed << ", reversed";
      for (const std::size_t groups : {1, 3}) {
        const std::vector<ZonePart> grouped =
            run_grouped(x, c.n, c.tol, seed, c.zone_points, groups, threads);
        ASSERT_EQ(stitch_zones(c.n, grouped, 1), expected)
            << "seed " << seed << ", " << groups << " groups on " << threads << " threads";
      }
    }
  }
}

// For 400 points the limit runs from 2, which pushes the handoff down to tiny zones, to 400, which
// no zone can exceed.
INSTANTIATE_TEST_SUITE_P(
    Inputs, SplitRunTest,
    ::testing::Values(SplitCase{2, false, 1e-9, 2}, SplitCase{3, false, 1e-9, 2},
                      SplitCase{400, false, 1e-9, 2}, SplitCase{400, false, 1e-9, 40},
                      SplitCase{400, false, 1e-9, 400}, SplitCase{600, true, 1e-9, 8},
                      SplitCase{600, true, 0.3, 60}, SplitCase{5000, false, 1e-9, 600}));

TEST(SplitRun, LargeZonesStayAboveAndSmallOnesAreHanded) {
  const std::vector<double> x = cloud(2000, false, 5);
  CoordinateSource source(x.data(), 2000, dim, PointMetric::euclidean);
  const SplitRun split = split_zoned(source, 1e-9, 5, 100);
  ASSERT_FALSE(split.zones.empty());
  EXPECT_GT(split.top_steps, 1u);
  EXPECT_EQ(split_zoned(source, 1e-9, 5, 2000).top_steps, 1u) << "the root step alone";
  std::size_t handed = 0;
  for (const HandedZone& zone : split.zones) {
    handed += zone.points.size();
    // Its points, then the points its triple needs.
    EXPECT_TRUE(std::equal(zone.points.begin(), zone.points.end(), zone.ids.begin()));
    EXPECT_LE(zone.ids.size(), zone.points.size() + 3);
  }
  // Over half of the 2000 points must land in handed zones, so a split that kept nearly all the
  // work above would fail here.
  EXPECT_GT(handed, 1000u);
}

// Each case breaks one thing: a row too few for the ids, a repeated id with the count unchanged,
// or a triple naming a point the zone has no row for.
TEST(SplitRun, AZoneRefusesIdsThatDoNotMatchItsRowsOrItsVertices) {
  const std::vector<double> x = cloud(300, false, 2);
  CoordinateSource source(x.data(), 300, dim, PointMetric::euclidean);
  const SplitRun split = split_zoned(source, 1e-9, 2, 50);
  ASSERT_FALSE(split.zones.empty());
  const HandedZone& zone = split.zones.front();
  // These are the first rows of x, not the zone's own; the refusals turn on counts and ids, not on
  // coordinates.
  const auto rows_for = [&](std::size_t rows) {
    return CoordinateSource(x.data(), static_cast<std::int32_t>(rows), dim, PointMetric::euclidean);
  };
  CoordinateSource fewer = rows_for(zone.ids.size() - 1);
  EXPECT_THROW(run_handed_zone(fewer, 300, zone, 1e-9), std::invalid_argument);
  HandedZone twice = zone;
  twice.ids.back() = twice.ids.front();
  CoordinateSource same = rows_for(twice.ids.size());
  EXPECT_THROW(run_handed_zone(same, 300, twice, 1e-9), std::invalid_argument);
  HandedZone stranger = zone;
  // Finds the lowest point number the zone lacks, so the triple names a real point of the whole
  // run that has no local row.
  std::int32_t outside = 0;
  while (std::find(zone.ids.begin(), zone.ids.end(), outside) != zone.ids.end()) ++outside;
  stranger.triple.x = outside;
  CoordinateSource rows = rows_for(stranger.ids.size());
  EXPECT_THROW(run_handed_zone(rows, 300, stranger, 1e-9), std::invalid_argument);
}

}  // namespace
}  // namespace kelvaran
