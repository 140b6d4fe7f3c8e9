#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/distance_source.hpp"
#include "treerep/zone_set.hpp"

namespace kelvaran {

// The steps of a zoned run above the hand-off size, run over chunks of its points that live in
// different processes. A chunk holds its points' coordinates and, for each point, the cells it
// has with the vertices of its step's triple; the driver holds the triples, the cells among
// them and each list's order. A step's partition reads nothing but these (see
// classify_point), so each chunk classifies its own points.

// What a chunk holds for each of its m points: a label (8 * the step id + the zone the point
// was sorted into by that step; negative once it has left the steps run on chunks) and at most
// two cells: its cells with the triple vertices the next step keeps (the side, and the hub for
// a second-kind zone). A cell not held reads as the distance between two points, else 0.0.
constexpr std::size_t chunk_cells = 2;
struct ChunkPoints {
  std::int32_t m;
  std::int64_t* label;
  std::int32_t* vertex;  // m * chunk_cells, -1 where empty
  double* value;         // m * chunk_cells
};

// A step run on chunks: the label of the points of its list, its id, its triple with the cells
// among it (x, y), (y, z), (z, x), the id its partition records under, and the source row of
// each triple vertex that is a point (else -1).
struct ChunkStep {
  std::int64_t label;
  std::int64_t id;
  Triple triple;
  std::int32_t hub;
  std::array<double, 3> pair;
  std::array<std::int32_t, 3> row;
};

// What a chunk's partition tells the driver: each point's zone (no_zone when it is in no step
// of the call or joins no zone), the points that coincide with the hub with their cells with
// the triple, and per step and second-kind zone (2, 4, 6 as 0, 1, 2) the least cell with the
// hub and every point that has it.
constexpr std::uint8_t no_zone = 255;
struct HubCandidate {
  std::int32_t point;
  std::size_t step;
  std::array<double, 3> cells;
};
struct NearestTie {
  std::size_t step;
  std::size_t side;
  std::int32_t point;
};
struct ChunkPartition {
  std::vector<std::uint8_t> zone;
  std::vector<HubCandidate> candidates;
  std::vector<std::array<double, 3>> least;  // per step; +inf where a zone has no point
  std::vector<NearestTie> ties;
};

// Sorts the chunk's points of each step into zones, as the construction's partition does,
// storing each point's cell with the step's hub and keeping the cells its zone's step reads.
// `source` holds the chunk's points in rows 0..m-1 (ids first, first + 1, ...) and the rows
// ChunkStep::row names. Points named by two steps throw std::invalid_argument.
ChunkPartition partition_chunk(DistanceSource& source, ChunkPoints points, std::int32_t first,
                               double tol, const std::vector<ChunkStep>& steps);

// After a step's partition recorded under `steiner` and the point `into` (row `into_row` of
// source, -1 when not in it) took the hub's place: the chunk's points of step `id` recorded
// before `into` (ids ascending in `before`) lose their cell with `steiner`, the later ones have
// it as their cell with `into`, `into` leaves, and the least cells with the new hub come back
// as partition_chunk gives them, for one step.
ChunkPartition merge_chunk(DistanceSource& source, ChunkPoints points, std::int32_t first,
                           std::int64_t id, std::int32_t steiner, std::int32_t into,
                           std::int32_t into_row, const std::vector<std::int32_t>& before);

// A step's list split by the zones its chunks sorted it into: each zone's points in list
// order, and how many of each zone's points each chunk holds.
struct ListedZones {
  std::array<std::vector<std::int32_t>, zone_count> points;
  std::vector<std::int64_t> spans;  // zone_count rows of `chunks` counts
};

// Splits the list `points` (count ids below n) by zone[point], each point of chunk
// chunk_of[point], in two passes over the list (a count, then the copy). Throws
// std::invalid_argument
// for a point outside the run, in no zone or in a chunk past `chunks`, and std::length_error
// for more chunks than the counts can hold.
template <class Chunk>
ListedZones split_listed(const std::int32_t* points, std::size_t count, const std::uint8_t* zone,
                         const Chunk* chunk_of, std::size_t n, std::size_t chunks);
extern template ListedZones split_listed(const std::int32_t*, std::size_t, const std::uint8_t*,
                                         const std::uint8_t*, std::size_t, std::size_t);
extern template ListedZones split_listed(const std::int32_t*, std::size_t, const std::uint8_t*,
                                         const std::uint16_t*, std::size_t, std::size_t);
extern template ListedZones split_listed(const std::int32_t*, std::size_t, const std::uint8_t*,
                                         const std::uint32_t*, std::size_t, std::size_t);

}  // namespace kelvaran
