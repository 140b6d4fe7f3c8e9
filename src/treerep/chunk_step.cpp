/*
 * Runs partition steps on one chunk of points and splits a step's list by the resulting zones.
 * partition_chunk matches points to steps by label, classifies them from their cells, then
 * rewrites both label and cells for the following step. merge_chunk works on the labels that
 * partition left, replacing the step's hub with a point and finding the least cells afresh. Labels
 * and cells are updated in place in the caller's arrays, so a step must be partitioned before it
 * is merged. split_listed works from the list, the zones and the chunk numbers alone.
 */
#include "treerep/chunk_step.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "treerep/partition.hpp"

namespace kelvaran {
namespace {

// The side vertex of a zone other than zone 0, and the slot of a second-kind zone.
std::int32_t side_of(const Triple& t, std::size_t zone) {
  return zone <= z_second ? t.z : zone <= x_second ? t.x : t.y;
}
// Takes second-kind zones only: 2, 4 and 6 give 0, 1 and 2, while a zone below z_second would wrap
// around.
std::size_t side_slot(std::size_t zone) { return (zone - z_second) / 2; }

// One point's cells, as the chunk holds them.
struct HeldCells {
  std::int32_t* vertex;
  double* value;

  // Returns a pointer into the chunk's own storage, or null when no cell is held. Asking for -1
  // would match an empty slot.
  const double* find(std::int32_t v) const {
    for (std::size_t k = 0; k < chunk_cells; ++k) {
      if (vertex[k] == v) return value + k;
    }
    return nullptr;
  }
  // Resetting the ids is enough, since a value is found only through its id.
  void clear() { std::fill_n(vertex, chunk_cells, -1); }
};

HeldCells held(ChunkPoints points, std::int32_t p) {
  const auto at = static_cast<std::size_t>(p) * chunk_cells;
  return {points.vertex + at, points.value + at};
}

// The cell of chunk point p (source row p) with v, read as the construction reads it.
double cell_with(DistanceSource& source, const HeldCells& cells, std::int32_t p, std::int32_t v,
                 std::int32_t v_row) {
  if (const double* stored = cells.find(v)) return *stored;
  return v_row >= 0 ? source.distance(p, v_row) : 0.0;
}

// The cells classify_point reads for point w of a step: w's with the triple, and the triple's.
struct PointReads {
  const ChunkStep* step;
  std::int32_t w;
  std::array<double, 3> cell;

  double get(std::int32_t i, std::int32_t j) const {
    if (i == j) return 0.0;
    const Triple& t = step->triple;
    const std::array<std::int32_t, 3> vertex{t.x, t.y, t.z};
    // Gives 3 for a vertex outside the triple, which no array here can be indexed with, so callers
    // may ask only about w and the triple's vertices.
    const auto at = [&vertex](std::int32_t v) {
      return static_cast<std::size_t>(std::find(vertex.begin(), vertex.end(), v) - vertex.begin());
    };
    if (i == w || j == w) return cell[at(i == w ? j : i)];
    const std::size_t a = at(i);
    const std::size_t b = at(j);
    // Entry k of pair joins vertices k and k + 1, wrapping round. For x and z the indices are 0
    // and 2; 0 + 1 is not 2, so b is used and entry 2, the (z, x) cell, is read.
    return step->pair[(a + 1) % 3 == b ? a : b];
  }
};

void keep_least(ChunkPartition& out, std::size_t step, std::size_t side, std::int32_t point,
                double value) {
  // A smaller value discards the ties of this step and side, then joins the list as their first.
  // Values 3, 2, 2 leave the two points with 2.
  double& least = out.least[step][side];
  if (value < least) {
    least = value;
    out.ties.erase(
        std::remove_if(out.ties.begin(), out.ties.end(),
                       [&](const NearestTie& t) { return t.step == step && t.side == side; }),
        out.ties.end());
  }
  if (value == least) out.ties.push_back({step, side, point});
}

ChunkPartition empty_partition(std::int32_t m, std::size_t steps) {
  ChunkPartition out;
  out.zone.assign(static_cast<std::size_t>(m), no_zone);
  const double none = std::numeric_limits<double>::infinity();
  out.least.assign(steps, {none, none, none});
  return out;
}

}  // namespace

ChunkPartition partition_chunk(DistanceSource& source, ChunkPoints points, std::int32_t first,
                               double tol, const std::vector<ChunkStep>& steps) {
  // Sorting by label allows a binary search per point and puts equal labels side by side for the
  // duplicate check.
  std::vector<std::pair<std::int64_t, std::size_t>> by_label;
  for (std::size_t s = 0; s < steps.size(); ++s) by_label.emplace_back(steps[s].label, s);
  std::sort(by_label.begin(), by_label.end());
  for (std::size_t s = 1; s < by_label.size(); ++s) {
    if (by_label[s].first == by_label[s - 1].first) {
      throw std::invalid_argument("two steps of a chunk partition share a label");
    }
  }
  ChunkPartition out = empty_partition(points.m, steps.size());
  for (std::int32_t p = 0; p < points.m; ++p) {
    const std::int64_t label = points.label[p];
    // Index 0 is the smallest possible second member, so the search lands on the label's entry
    // whatever its step index.
    const auto found =
        std::lower_bound(by_label.begin(), by_label.end(), std::make_pair(label, std::size_t{0}));
    if (found == by_label.end() || found->first != label) continue;
    const std::size_t s = found->second;
    const ChunkStep& step = steps[s];
    const Triple& t = step.triple;
    HeldCells cells = held(points, p);
    const std::int32_t w = first + p;
    PointReads reads{&step, w, {}};
    const std::int32_t vertex[3] = {t.x, t.y, t.z};
    // All three cells are read before the point's storage is rewritten further down.
    for (std::size_t k = 0; k < 3; ++k) {
      reads.cell[k] = cell_with(source, cells, p, vertex[k], step.row[k]);
    }
    const PointPlacement placement = classify_point(reads, t, triple_pairs(reads, t), tol, w);
    if (placement.kind == PointPlacement::unplaced) {
      points.label[p] = -1;
      cells.clear();
      continue;
    }
    const std::size_t zone = zone_of(placement);
    if (placement.kind == PointPlacement::hub_candidate)
      out.candidates.push_back({p, s, reads.cell});
    // The vertices whose cells the zone's step reads: the side's and, past a second-kind
    // zone's attachment, the hub's; the hub's cell is the one just recorded.
    const std::int32_t side = zone == at_hub ? step.hub : side_of(t, zone);
    const bool second = zone != at_hub && !first_kind_zone(zone);
    std::int32_t kept_vertex[chunk_cells] = {-1, -1};
    double kept_value[chunk_cells] = {0.0, 0.0};
    std::size_t kept = 0;
    // If the side is the hub, its cell is the distance just computed, which is not in storage yet.
    // Otherwise the held cell is used, and if there is none the slot stays empty and later reads
    // fall back to cell_with's rule.
    const double* side_cell = side == step.hub ? &placement.distance : cells.find(side);
    if (side_cell) {
      kept_vertex[kept] = side;
      kept_value[kept++] = *side_cell;
    }
    if (second && step.hub != side) {
      kept_vertex[kept] = step.hub;
      kept_value[kept++] = placement.distance;
    }
    // Both slots are overwritten, so cells with vertices no longer needed disappear and unused
    // slots become -1.
    std::copy_n(kept_vertex, chunk_cells, cells.vertex);
    std::copy_n(kept_value, chunk_cells, cells.value);
    // Step 5 and zone 2 give label 42; merge_chunk subtracts 40 and gets the zone back.
    points.label[p] = 8 * step.id + static_cast<std::int64_t>(zone);
    out.zone[static_cast<std::size_t>(p)] = static_cast<std::uint8_t>(zone);
    if (second) keep_least(out, s, side_slot(zone), w, placement.distance);
  }
  return out;
}

ChunkPartition merge_chunk(DistanceSource& source, ChunkPoints points, std::int32_t first,
                           std::int64_t id, std::int32_t steiner, std::int32_t into,
                           std::int32_t into_row, const std::vector<std::int32_t>& before) {
  ChunkPartition out = empty_partition(points.m, 1);
  for (std::int32_t p = 0; p < points.m; ++p) {
    const std::int64_t zone = points.label[p] - 8 * id;
    // Points of other steps, and those with a negative label, fall outside the range and are left
    // alone.
    if (zone < 0 || zone >= static_cast<std::int64_t>(zone_count)) continue;
    HeldCells cells = held(points, p);
    const std::int32_t w = first + p;
    if (w == into) {
      points.label[p] = -1;
      cells.clear();
      continue;
    }
    const bool earlier = std::binary_search(before.begin(), before.end(), w);
    for (std::size_t k = 0; k < chunk_cells; ++k) {
      if (cells.vertex[k] == steiner) cells.vertex[k] = earlier ? -1 : into;
    }
    out.zone[static_cast<std::size_t>(p)] = static_cast<std::uint8_t>(zone);
    const auto z = static_cast<std::size_t>(zone);
    if (z != at_hub && !first_kind_zone(z)) {
      // Found afresh because the hub has changed. A point that lost its cell above is measured
      // against into's source row, or reads 0.0 without one; a later point uses its renamed cell.
      keep_least(out, 0, side_slot(z), w, cell_with(source, cells, p, into, into_row));
    }
  }
  return out;
}

template <class Chunk>
ListedZones split_listed(const std::int32_t* points, std::size_t count, const std::uint8_t* zone,
                         const Chunk* chunk_of, std::size_t n, std::size_t chunks) {
  // Guards the product that sizes spans against overflow.
  if (chunks > std::numeric_limits<std::size_t>::max() / zone_count) {
    throw std::length_error("too many chunks");
  }
  ListedZones out;
  out.spans.assign(zone_count * chunks, 0);
  std::array<std::size_t, zone_count> size{};
  // The first pass checks each point, zone and chunk, so the second can index without tests.
  // Counts are stored row by row: with 3 chunks, zone 2 and chunk 1 share entry 7.
  for (std::size_t k = 0; k < count; ++k) {
    const std::int32_t p = points[k];
    if (p < 0 || static_cast<std::size_t>(p) >= n) {
      throw std::invalid_argument("a listed point lies outside the run");
    }
    const std::size_t z = zone[p];
    const std::size_t c = chunk_of[p];
    if (z >= zone_count) throw std::invalid_argument("a listed point is in no zone");
    if (c >= chunks) throw std::invalid_argument("a listed point's chunk is out of range");
    ++size[z];
    ++out.spans[z * chunks + c];
  }
  for (std::size_t z = 0; z < zone_count; ++z) out.points[z].reserve(size[z]);
  for (std::size_t k = 0; k < count; ++k) out.points[zone[points[k]]].push_back(points[k]);
  return out;
}

// The template body lives in this source file, so other sources can link only against the chunk
// number types instantiated here.
template ListedZones split_listed(const std::int32_t*, std::size_t, const std::uint8_t*,
                                  const std::uint8_t*, std::size_t, std::size_t);
template ListedZones split_listed(const std::int32_t*, std::size_t, const std::uint8_t*,
                                  const std::uint16_t*, std::size_t, std::size_t);
template ListedZones split_listed(const std::int32_t*, std::size_t, const std::uint8_t*,
                                  const std::uint32_t*, std::size_t, std::size_t);

}  // namespace kelvaran
