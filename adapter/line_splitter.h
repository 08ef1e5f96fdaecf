// Transcript lines from output that arrives piece by piece, as reading the
// whole output would give them: translate CR LF and lone CR to LF, trim the
// whole text of host whitespace, split at LF.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace tarnel::text {

// Splits a growing output into lines and checks it as strict UTF-8 on the way.
//
// Only lines that hold something other than host whitespace are handed on: an
// empty or whitespace-only line can never hold a record. Splitting at every CR
// and every LF gives the lines of the translated text plus an empty line inside
// each CR LF, so no byte needs to wait for the next one. A line is handed on
// once a later line holds something, because only the last line of the trimmed
// text loses its trailing whitespace; finish() hands on the last one trimmed.
// The first line loses its leading whitespace as the whole text's start does.
class LineSplitter {
 public:
  // Receives a line; the view is valid during the call only.
  using OnLine = std::function<void(std::string_view line)>;

  // `output` is the output so far: what an earlier call saw (less what was
  // released since), with more bytes after it. Returns false once the output is known not to be
  // valid UTF-8; later calls then do nothing and return false.
  bool feed(std::string_view output, const OnLine& on_line);

  // How many bytes at the front of the output no later call needs (the lines
  // handed on already). The output passed to the next call must be without
  // them: what an earlier call saw, less what was released, with more bytes
  // after it.
  std::size_t release() noexcept;

  // The output is complete: hands on the last line. False when the output is
  // not valid UTF-8.
  bool finish(std::string_view output, const OnLine& on_line);

 private:
  // A line between line ends: [begin, end) of the output.
  bool take_line(std::string_view output, std::size_t begin, std::size_t end,
                 const OnLine& on_line);

  std::size_t line_begin_ = 0;  // where the line being read starts
  std::size_t searched_ = 0;    // the line being read holds no line end before this
  bool holding_ = false;        // a line with content waits for what follows it
  std::size_t held_begin_ = 0, held_end_ = 0;
  bool valid_ = true;
};

}  // namespace tarnel::text
