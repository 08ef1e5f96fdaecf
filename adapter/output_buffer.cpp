#include "adapter/output_buffer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <sys/mman.h>

#include "adapter/runner_platform.h"

namespace tarnel::git {

namespace {

// Twice the room the runner asks for before each read (16 KiB), so that a
// small output and the read after it that finds its end fit without growing.
constexpr std::size_t heap_first_capacity = std::size_t{32} * 1024;
constexpr std::size_t heap_largest_capacity = std::size_t{64} * 1024;
constexpr std::size_t mapped_first_capacity = std::size_t{256} * 1024;
// What a buffer whose front is dropped keeps at most once its content is small
// again: room for several reads of a large pipe.
constexpr std::size_t window_kept_capacity = std::size_t{4} * 1024 * 1024;

// The mapping at `data` (`capacity` bytes, the first `size` in use) grown to
// `grown_capacity`: its pages moved where the system can remap them, else its
// bytes in use copied into a new mapping (the old one is then unmapped). The
// new address, or MAP_FAILED with the old mapping intact.
void* grow_mapping(char* data, std::size_t size, std::size_t capacity,
                   std::size_t grown_capacity) noexcept {
  if constexpr (platform::remappable_memory)
    return platform::remap(data, capacity, grown_capacity, true);
  void* grown =
      mmap(nullptr, grown_capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (grown == MAP_FAILED) return MAP_FAILED;
  std::memcpy(grown, data, size);
  munmap(data, capacity);
  return grown;
}

// Shrinks the mapping at `data` in place, from `capacity` to `kept` bytes (a
// multiple of the page size); whether it did.
bool shrink_mapping(char* data, std::size_t capacity, std::size_t kept) noexcept {
  if constexpr (platform::remappable_memory)
    return platform::remap(data, capacity, kept, false) != MAP_FAILED;
  return munmap(data + kept, capacity - kept) == 0;
}

}  // namespace

OutputBuffer::OutputBuffer(OutputBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

OutputBuffer& OutputBuffer::operator=(OutputBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

OutputBuffer::~OutputBuffer() { release(); }

void OutputBuffer::release() noexcept {
  if (mapped_) {
    munmap(data_, capacity_);
  } else {
    std::free(data_);
  }
}

void OutputBuffer::truncate(std::size_t size) noexcept {
  if (size < size_) size_ = size;
}

void OutputBuffer::drop_front(std::size_t n) noexcept {
  if (n >= size_) {
    size_ = 0;
  } else {
    std::memmove(data_, data_ + n, size_ - n);
    size_ -= n;
  }
  // A window that grew for one long line gives that memory back once the line
  // is gone; one of the usual size keeps its memory for the next read.
  if (!mapped_ || capacity_ <= window_kept_capacity) return;
  std::size_t capacity = capacity_;
  while (capacity / 2 >= window_kept_capacity && size_ <= capacity / 8) capacity /= 2;
  if (capacity == capacity_) return;
  // Shrinking in place: the mapping keeps its address.
  if (shrink_mapping(data_, capacity_, capacity)) capacity_ = capacity;
}

bool OutputBuffer::reserve_more(std::size_t extra) noexcept {
  if (extra > SIZE_MAX - size_) return false;
  const std::size_t needed = size_ + extra;
  if (needed <= capacity_) return true;

  if (!mapped_ && needed <= heap_largest_capacity) {
    std::size_t capacity = capacity_ == 0 ? heap_first_capacity : capacity_;
    while (capacity < needed) capacity *= 2;
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) return false;
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
    return true;
  }

  std::size_t capacity = mapped_ ? capacity_ : mapped_first_capacity;
  while (capacity < needed) {
    if (capacity > SIZE_MAX / 2) return false;
    capacity *= 2;
  }
  void* grown;
  if (mapped_) {
    grown = grow_mapping(data_, size_, capacity_, capacity);
    if (grown == MAP_FAILED) return false;
  } else {
    grown = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (grown == MAP_FAILED) return false;
    if (size_ > 0) std::memcpy(grown, data_, size_);
    std::free(data_);
    mapped_ = true;
  }
  data_ = static_cast<char*>(grown);
  capacity_ = capacity;
  return true;
}

}  // namespace tarnel::git
