// The buffer that a child's standard output is read into.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarnel::git {

// Growable byte buffer for a child's output. A small output lives on the C
// library's heap, whose memory one query hands on to the next; one that
// outgrows 64 KiB moves once into a mapping of its own, which then grows by
// remapping its pages in place, so a large output is never copied while it
// grows and peak memory stays close to the output's own size. Where pages
// cannot be remapped (platform::remappable_memory), the mapping doubles by a
// copy, which copies each byte about once and holds the old mapping beside
// the new one while it does.
class OutputBuffer {
 public:
  OutputBuffer() noexcept = default;
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;
  OutputBuffer(OutputBuffer&& other) noexcept;
  OutputBuffer& operator=(OutputBuffer&& other) noexcept;
  ~OutputBuffer();

  char* data() noexcept { return data_; }
  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::string_view view() const noexcept { return {data_, size_}; }
  // Shrinks the logical size (after an in-place rewrite); never grows.
  void truncate(std::size_t size) noexcept;
  // Drops the first `n` bytes (all of them when `n` exceeds the size): the rest
  // moves to the front, and the memory stays for the bytes still to come, up to
  // a few MiB (memory that one long line needed is given back).
  void drop_front(std::size_t n) noexcept;

  // Room for at least `extra` more bytes at data() + size(); false when memory is
  // exhausted.
  bool reserve_more(std::size_t extra) noexcept;
  // Bytes of room at data() + size().
  std::size_t room() const noexcept { return capacity_ - size_; }
  // Counts `n` bytes written into the room given by reserve_more().
  void commit(std::size_t n) noexcept { size_ += n; }

 private:
  void release() noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;  // data_ is a mapping of its own, not heap memory
};

}  // namespace tarnel::git
