/*
 * Cuts a growing output at every CR and LF and hands on a line with content once a later one turns
 * up. feed() passes each finished piece to take_line(), which checks it and holds the newest line
 * as offsets, so the bytes may move between calls. release() shifts those offsets to match a
 * dropped front, and finish() takes the unterminated tail.
 */
#include "adapter/line_splitter.h"

#include <cstddef>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "adapter/text.h"

namespace tarnel::text {

namespace {

// The first CR or LF in [p, end), or end.
const char* find_line_end(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  for (; end - p >= 16; p += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int hits =
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, lf), _mm_cmpeq_epi8(bytes, cr)));
    // Bit i stands for p[i], so the lowest set bit is the first line end: hits 0b1000 gives p + 3.
    if (hits != 0) return p + __builtin_ctz(static_cast<unsigned>(hits));
  }
#endif
  for (; p < end; ++p)
    if (*p == '\n' || *p == '\r') return p;
  return end;
}

}  // namespace

bool LineSplitter::take_line(std::string_view output, std::size_t begin, std::size_t end,
                             const OnLine& on_line) {
  std::string_view line = output.substr(begin, end - begin);
  // CR and LF never occur inside a multibyte sequence, so checking piece by piece splits no valid
  // character.
  if (!is_valid_utf8(line)) {
    valid_ = false;
    return false;
  }
  const std::string_view content = trim_start(line);
  if (content.empty()) return true;  // nothing but whitespace: never a record
  if (holding_) {
    on_line(output.substr(held_begin_, held_end_ - held_begin_));
  } else {
    begin += line.size() - content.size();  // the start of the whole text is trimmed
  }
  holding_ = true;
  held_begin_ = begin;
  held_end_ = end;
  return true;
}

bool LineSplitter::feed(std::string_view output, const OnLine& on_line) {
  if (!valid_) return false;
  const char* data = output.data();
  for (;;) {
    const char* at = find_line_end(data + searched_, data + output.size());
    if (at == data + output.size()) {
      // The next call resumes here, so a long line arriving in pieces is not scanned again.
      searched_ = output.size();
      return true;
    }
    const std::size_t end = std::size_t(at - data);
    if (!take_line(output, line_begin_, end, on_line)) return false;
    line_begin_ = searched_ = end + 1;
  }
}

std::size_t LineSplitter::release() noexcept {
  // A held line still waits for what follows it; everything before it is done.
  const std::size_t done = holding_ ? held_begin_ : line_begin_;
  // Neither offset lies before done, so nothing wraps: held 10 to 14 with line_begin_ 15 becomes 0
  // to 4 and 5.
  line_begin_ -= done;
  searched_ -= done;
  if (holding_) {
    held_begin_ -= done;
    held_end_ -= done;
  }
  return done;
}

bool LineSplitter::finish(std::string_view output, const OnLine& on_line) {
  if (!feed(output, on_line) || !take_line(output, line_begin_, output.size(), on_line))
    return false;
  if (holding_) on_line(trim_end(output.substr(held_begin_, held_end_ - held_begin_)));
  holding_ = false;
  line_begin_ = searched_ = output.size();
  return true;
}

}  // namespace tarnel::text
