#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace kelvaran {

// A tree vertex's neighbours, strictly ascending, the first four held inline. A construction's
// vertices end with one to three neighbours and rarely hold more meanwhile, so the millions of
// lists of a large run are neither allocated nor freed one by one.
class NeighbourList {
 public:
  NeighbourList() = default;
  NeighbourList(const NeighbourList& other) { assign(other.begin(), other.end()); }
  NeighbourList(NeighbourList&& other) noexcept { take(other); }
  NeighbourList& operator=(const NeighbourList& other) {
    if (this != &other) {
      NeighbourList copy(other);
      release();
      take(copy);
    }
    return *this;
  }
  NeighbourList& operator=(NeighbourList&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~NeighbourList() { release(); }

  const std::int32_t* begin() const { return data(); }
  const std::int32_t* end() const { return data() + size_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool contains(std::int32_t v) const { return std::binary_search(begin(), end(), v); }

  // Adds v at its place unless the list holds it.
  void insert(std::int32_t v) {
    const std::int32_t* at = std::lower_bound(begin(), end(), v);
    if (at != end() && *at == v) return;
    const auto k = static_cast<std::size_t>(at - begin());
    if (size_ == capacity_) grow();
    std::int32_t* d = data();
    std::copy_backward(d + k, d + size_, d + size_ + 1);
    d[k] = v;
    ++size_;
  }
  // Removes v if the list holds it.
  void erase(std::int32_t v) {
    const std::int32_t* at = std::lower_bound(begin(), end(), v);
    if (at == end() || *at != v) return;
    std::int32_t* d = data();
    const auto k = static_cast<std::size_t>(at - begin());
    std::copy(d + k + 1, d + size_, d + k);
    --size_;
  }

 private:
  static constexpr std::uint32_t inline_capacity = 4;

  bool on_heap() const { return capacity_ > inline_capacity; }
  const std::int32_t* data() const { return on_heap() ? heap_ : inline_; }
  std::int32_t* data() { return on_heap() ? heap_ : inline_; }
  void grow() {
    const std::uint32_t capacity = 2 * capacity_;
    std::int32_t* block = new std::int32_t[capacity];
    std::copy(begin(), end(), block);
    release_heap();
    heap_ = block;
    capacity_ = capacity;
  }
  void assign(const std::int32_t* first, const std::int32_t* last) {
    const auto count = static_cast<std::uint32_t>(last - first);
    if (count > inline_capacity) {
      heap_ = new std::int32_t[count];
      capacity_ = count;
    }
    std::copy(first, last, data());
    size_ = count;
  }
  // Takes other's list, leaving it empty and inline.
  void take(NeighbourList& other) {
    size_ = other.size_;
    capacity_ = other.capacity_;
    if (other.on_heap()) {
      heap_ = other.heap_;
    } else {
      std::copy(other.inline_, other.inline_ + other.size_, inline_);
    }
    other.size_ = 0;
    other.capacity_ = inline_capacity;
  }
  void release_heap() {
    if (on_heap()) delete[] heap_;
  }
  void release() {
    release_heap();
    size_ = 0;
    capacity_ = inline_capacity;
  }

  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = inline_capacity;
  union {
    std::int32_t inline_[inline_capacity];
    std::int32_t* heap_;
  };
};

}  // namespace kelvaran
