#include "transcript_stream.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "adapter/checkpoint_layout.h"
#include "adapter/git_query.h"
#include "adapter/line_splitter.h"
#include "adapter/transcript_scanner.h"
#include "adapter/transcript_usage.h"

#include "checkpoint_store.h"
#include "git_bridge.h"
#include "host_calls.h"
#include "interpreter_lock.h"
#include "module_state.h"
#include "ref.h"
#include "usage_lists.h"

namespace tarnel::binding {

namespace {

// The scan of one transcript read, done while git still writes it: lines are
// split, checked and scanned as they arrive, with the interpreter lock
// released, and the bytes of a line are let go once it has been scanned. What
// the scan finds stays here, in order, until the read is known good (exit
// status 0, all of the output valid UTF-8); only then does it count. Each name
// is kept once: a name seen again adds nothing to lists that keep the order of
// first appearance.
class StreamedScan {
 public:
  // Sees the output held so far after each read; false once the output is known not to be
  // valid UTF-8, after which nothing more of it is read.
  bool observe(const git::OutputBuffer& out) { return splitter_.feed(out.view(), on_line_); }
  // How many bytes at the front of the output are no longer needed; the output
  // seen next must be without them.
  std::size_t release() { return splitter_.release(); }
  // The output is complete; false when it is not valid UTF-8.
  bool finish(const git::OutputBuffer& out) { return splitter_.finish(out.view(), on_line_); }

  // Adds what was found to `lists`, as the scan of each line in turn would.
  bool replay(const ModuleState& state, UsageLists& lists) const {
    Pacer pacer;
    for (const Found& found : found_) {
      if (!pacer.step()) return false;
      if (const auto* use = std::get_if<FoundUse>(&found)) {
        if (!lists.add(use->kind, *use->name, use->tarnel_skill)) return false;
        continue;
      }
      const std::string& line = std::get<std::string>(found);
      Ref text = Ref::steal(PyUnicode_DecodeUTF8(line.data(), Py_ssize_t(line.size()), "strict"));
      if (!text || !lists.add_hosted_line(state, text.get())) return false;
    }
    return true;
  }

 private:
  // The first use of a name; the name lives in `seen_`, whose elements stay put.
  struct FoundUse {
    transcript::Use::Kind kind;
    const std::string* name;
    bool tarnel_skill;
  };
  // A use, or a line only `json.loads` can settle (copied: the output
  // buffer is reused).
  using Found = std::variant<FoundUse, std::string>;

  void scan(std::string_view bytes) {
    const transcript::Line line = transcript::Line::utf8(bytes);
    transcript::ToolUse record;
    switch (transcript::scan(line, record)) {
      case transcript::Verdict::skip:
        return;
      case transcript::Verdict::tool_use:
        if (std::optional<transcript::Use> use = transcript::use_of(record, line)) {
          auto& seen = seen_[static_cast<std::size_t>(use->kind)];
          const auto [at, first] = seen.insert(std::move(use->utf8));
          if (first) found_.emplace_back(FoundUse{use->kind, &*at, use->tarnel_skill});
        }
        return;
      case transcript::Verdict::ask_host:
        found_.emplace_back(std::string(bytes));
        return;
    }
  }

  text::LineSplitter splitter_;
  std::unordered_set<std::string> seen_[3];  // the names found so far, by kind of use
  std::vector<Found> found_;
  const text::LineSplitter::OnLine on_line_ = [this](std::string_view line) { scan(line); };
};

}  // namespace

int scan_transcript_in_place(const ModuleState& state, PyObject* checkpoint_id, PyObject* repo_root,
                             UsageLists& lists) {
  if (holds_nul(checkpoint_id)) return 0;
  for (std::size_t i = 0; i < transcript_candidates; ++i) {
    Ref name = transcript_object_name(state, checkpoint_id, i);
    if (!name) return -1;
    PyObject* argv[] = {state.names.git, state.names.show, name.get()};
    StreamedScan scan;
    git::Outcome outcome;
    // Only a window of the output is held: what the scan is done with is let go, and all of it
    // once the output is known not to be valid UTF-8 (the read is then no result).
    const auto observe = [&scan](const git::OutputBuffer& out) {
      return scan.observe(out) ? scan.release() : out.size();
    };
    if (!run_git_raw(state, argv, repo_root, checkpoint::transcript_timeout, outcome, observe))
      return -1;
    if (outcome.ending != git::Ending::completed || outcome.exit_status != 0) continue;
    // Output that the text capture could not decode is no result for this index.
    if (!scan.finish(outcome.out)) continue;
    return scan.replay(state, lists) ? 1 : -1;
  }
  return 0;
}

}  // namespace tarnel::binding
