// The scanner's and the UTF-8 check's kernels on every path this CPU runs,
// against memcpy and memchr over the same bytes, in one process: the paths and
// the references alternate within every round, and medians are taken.
//
//   scanner_bench FILE [ROUNDS]
//
// FILE is a transcript (JSON Lines). Measured, per path:
//   utf8      text::is_valid_utf8 over the whole file at once
//   lines     the line splitter over the whole file (splits at line ends and
//             checks each line as UTF-8, as for git's output)
//   scan8     transcript::scan_utf8 on every line
//   scan      transcript::scan on every line in the narrowest host width
//             that holds it (Latin-1, UCS-2 or UCS-4), as the host keeps text
// and once: memcpy of the whole file, memchr over every line for a byte that
// is not there. GB/s are the file's bytes over the time.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <ios>
#include <iterator>
#include <map>
#include <ratio>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/line_splitter.h"
#include "adapter/simd/isa.h"
#include "adapter/tests/text_support.h"
#include "adapter/text.h"
#include "adapter/transcript_scanner.h"

namespace {

using namespace tarnel;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The file's lines as UTF-8, and each in the narrowest host width that holds it.
struct Lines {
  std::vector<std::string> utf8;
  std::vector<std::basic_string<std::uint8_t>> latin1;
  std::vector<std::u16string> ucs2;
  std::vector<std::u32string> ucs4;
};

Lines lines_of(const std::string& data) {
  Lines lines;
  for (const std::string_view line : text::split_lines(data)) {
    lines.utf8.emplace_back(line);
    const std::u32string points = text::decode_utf8(line);
    const char32_t widest = points.empty() ? 0 : *std::max_element(points.begin(), points.end());
    if (widest < 0x100) lines.latin1.emplace_back(points.begin(), points.end());
    else if (widest < 0x10000) lines.ucs2.emplace_back(points.begin(), points.end());
    else lines.ucs4.push_back(points);
  }
  return lines;
}

using Work = std::map<std::string, std::function<void()>>;

std::vector<simd::Isa> runnable_paths() {
  std::vector<simd::Isa> paths;
  for (const simd::Isa isa : simd::all_isas)
    if (simd::supported(isa)) paths.push_back(isa);
  return paths;
}

// The references, and the four measures on every path. `sink` keeps the work
// observable.
Work work_on(const std::string& data, const Lines& lines, const std::vector<simd::Isa>& paths,
             std::string& copy, std::size_t& sink) {
  Work work;
  work["memcpy"] = [&] { std::memcpy(copy.data(), data.data(), data.size()); };
  work["memchr"] = [&] {
    for (const std::string& l : lines.utf8) sink += std::memchr(l.data(), 1, l.size()) != nullptr;
  };
  for (const simd::Isa isa : paths) {
    const std::string name(simd::name(isa));
    work[name + " utf8"] = [&, isa] {
      simd::force(isa);
      sink += text::is_valid_utf8(data);
    };
    work[name + " lines"] = [&, isa] {
      simd::force(isa);
      text::LineSplitter splitter;
      sink += splitter.finish(data, [&](std::string_view line) { sink += line.size(); });
    };
    work[name + " scan8"] = [&, isa] {
      simd::force(isa);
      transcript::ToolUse use;
      for (const std::string& l : lines.utf8) sink += int(transcript::scan_utf8(l, use));
    };
    work[name + " scan"] = [&, isa] {
      simd::force(isa);
      transcript::ToolUse use;
      for (const auto& l : lines.latin1) sink += int(transcript::scan(l, use));
      for (const auto& l : lines.ucs2) sink += int(transcript::scan(l, use));
      for (const auto& l : lines.ucs4) sink += int(transcript::scan(l, use));
    };
  }
  return work;
}

// Every piece of work once per round, the order rotating; milliseconds of each.
std::map<std::string, std::vector<double>> timings(Work& work, int rounds) {
  std::vector<std::string> names;
  for (const auto& [name, fn] : work) names.push_back(name);
  std::map<std::string, std::vector<double>> ms;
  for (int r = 0; r < rounds; ++r) {
    std::rotate(names.begin(), names.begin() + 1, names.end());
    for (const std::string& name : names) {
      const auto t0 = std::chrono::steady_clock::now();
      work[name]();
      const auto t1 = std::chrono::steady_clock::now();
      ms[name].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
  }
  return ms;
}

void print_table(const std::map<std::string, std::vector<double>>& ms,
                 const std::vector<simd::Isa>& paths, std::size_t bytes) {
  const double mb = double(bytes) / 1e6;
  for (const char* name : {"memcpy", "memchr"}) {
    const double t = median(ms.at(name));
    std::printf("%-8s %8.2f ms %6.2f GB/s\n", name, t, mb / t);
  }
  std::printf("%-9s %15s %15s %15s %15s\n", "path", "utf8", "lines", "scan8", "scan");
  for (const simd::Isa isa : paths) {
    const std::string name(simd::name(isa));
    std::printf("%-9s", name.c_str());
    for (const char* what : {" utf8", " lines", " scan8", " scan"}) {
      const double t = median(ms.at(name + what));
      std::printf(" %6.2f ms %5.2f", t, mb / t);
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [ROUNDS]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;

  const Lines lines = lines_of(data);
  const std::vector<simd::Isa> paths = runnable_paths();
  std::string copy(data.size(), '\0');
  std::size_t sink = 0;
  Work work = work_on(data, lines, paths, copy, sink);
  const std::map<std::string, std::vector<double>> ms = timings(work, rounds);
  std::printf("%zu bytes, %zu lines (%zu Latin-1, %zu UCS-2, %zu UCS-4), %d rounds, medians\n",
              data.size(), lines.utf8.size(), lines.latin1.size(), lines.ucs2.size(),
              lines.ucs4.size(), rounds);
  print_table(ms, paths, data.size());
  return sink == 42 ? 1 : 0;
}
