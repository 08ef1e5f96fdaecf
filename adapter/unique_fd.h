// An owned file descriptor, closed when it goes out of scope.
#pragma once

#include <utility>

#include <unistd.h>

namespace tarnel::git {

// Holds one descriptor or -1 for none; a move leaves the source at -1, so the number is closed by
// its last holder alone.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    // On self-move, reset() would close the very descriptor being kept.
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  void reset() noexcept {
    if (fd_ >= 0) close(fd_);
    // Makes a repeated reset() or the destructor a no-op, since the system may already have reused
    // the number.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace tarnel::git
