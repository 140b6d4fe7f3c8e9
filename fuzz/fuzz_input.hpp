#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace kelvaran::fuzz {

// Reads the fuzzer's bytes front to back; past the end every read gives zeros.
class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return pos_ >= size_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  double raw_double() {
    std::uint64_t bits = 0;
    for (int k = 0; k < 8; ++k) bits = (bits << 8) | byte();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }

  // A vertex id from a small range, or one of the extremes of 32-bit ints.
  std::int32_t vertex_id() {
    const std::uint8_t b = byte();
    switch (b % 20) {
      case 16:
        return std::numeric_limits<std::int32_t>::min();
      case 17:
        return std::numeric_limits<std::int32_t>::min() + 1;
      case 18:
        return std::numeric_limits<std::int32_t>::max();
      case 19:
        return std::numeric_limits<std::int32_t>::max() - 1;
      default:
        return static_cast<std::int32_t>(b % 20) - 3;
    }
  }

  // A distance: mostly small multiples of 0.25, sometimes a special value.
  double distance() {
    const std::uint8_t b = byte();
    switch (b) {
      case 255:
        return std::numeric_limits<double>::quiet_NaN();
      case 254:
        return std::numeric_limits<double>::infinity();
      case 253:
        return -std::numeric_limits<double>::infinity();
      case 252:
        return std::numeric_limits<double>::max();
      case 251:
        return std::numeric_limits<double>::denorm_min();
      case 250:
        return -1.5;
      case 249:
        return raw_double();
      default:
        return 0.25 * b;
    }
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace kelvaran::fuzz
