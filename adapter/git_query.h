// One run of `git` as a short-lived child process: spawned from PATH without a
// shell, both output streams drained while waiting, bounded by a time-out,
// killed and reaped when the time-out passes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel::git {

// Growable byte buffer for a child's output. A small output lives on the C
// library's heap, whose memory one query hands on to the next; one that
// outgrows 64 KiB moves once into a mapping of its own, which then grows by
// remapping its pages in place, so a large output is never copied while it
// grows and peak memory stays close to the output's own size.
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

// How a run ended.
enum class Ending {
  completed,      // the child ended; exit_status tells how
  no_result,      // the time-out passed, the child could not be started or served, or
                  // another waiter reaped it and its exit status is lost
  interrupted,    // the stop check asked to stop; the child was killed and reaped
  out_of_memory,  // an output buffer could not grow, or the observer threw
                  // std::bad_alloc; the child was killed and reaped
};

struct Outcome {
  Ending ending = Ending::no_result;
  // The exit code when the child exited, minus the signal number when a signal
  // ended it (as the host's subprocess reports it).
  int exit_status = 0;
  // The standard output: all of it, or what the observer left unconsumed.
  // Standard error is drained while the child runs (so that it never blocks on
  // a full pipe) and dropped.
  OutputBuffer out;
};

// Sees a run's standard output after each read and returns how many bytes at
// its front it is done with (see Query::on_output).
using OutputObserver = std::function<std::size_t(const OutputBuffer& out)>;

struct Query {
  // argv[0] ("git") is looked up on the search path, unless it holds a '/'.
  std::vector<std::string> argv;
  std::optional<std::string> cwd;  // working directory; nullopt: the caller's
  // The child's environment, "NAME=value" each. nullopt: this process's, read
  // as run() starts (no other thread may change it while run() starts).
  std::optional<std::vector<std::string>> environment;
  // Where argv[0] is looked up, ':'-separated like PATH. nullopt: the PATH of
  // the child's environment, or default_search_path when it has none.
  std::optional<std::string> search_path;
  std::chrono::milliseconds timeout{5000};
  // Called after each read of standard output with the output kept so far, so
  // that a caller can work on it while the child still writes. It returns how
  // many bytes at the front it is done with; those are dropped before the next
  // read, so a consumer that keeps up holds only a window of the output (one
  // read of up to the pipe's size plus what it left). Returning 0 keeps
  // everything. The buffer may move when it grows and its bytes move when the
  // front is dropped: an observer keeps offsets into the kept output, never
  // pointers. An observer that throws std::bad_alloc ends the run as
  // Ending::out_of_memory, another std::exception as Ending::no_result;
  // anything else leaves run() (see there).
  OutputObserver on_output;
};

// Where a bare program name is looked up when there is no PATH (the host's
// default search path).
inline constexpr std::string_view default_search_path = "/bin:/usr/bin";

// Called while the child runs: after a wait was interrupted by a signal and at
// least every `stop_check_interval`. Returning true, or throwing a
// std::exception, kills and reaps the child and ends the run as
// Ending::interrupted.
using StopCheck = std::function<bool()>;
inline constexpr std::chrono::milliseconds stop_check_interval{100};

// Runs one query. The program is found as the host's child-process runner
// finds it: each entry of the search path in order, `entry/argv[0]` (a
// relative entry taken from `cwd`), skipping each that cannot be executed (a
// missing file, a directory, a file without execute permission, a script
// without a "#!" line); it is started by that path, with argv[0] unchanged.
// None that runs gives no result. The child gets the environment (this
// process's, or the one given) and standard input, runs in `cwd`, writes its
// standard output and standard error to pipes of its own, and inherits no
// other descriptor. Every child it starts is reaped. It throws only what a
// callback throws that is no std::exception, a forced unwind of the thread
// among them, and kills and reaps the child on the way out; thread
// cancellation is held off while it runs. The output of a run that ends within a few milliseconds
// is read after the child has ended; a longer run's output is read as it comes.
Outcome run(const Query& query, const StopCheck& should_stop = {});

// Sets `name` to `value` in `environment` ("NAME=value" entries), in place of
// the entry it has. May throw std::bad_alloc.
void set_variable(std::vector<std::string>& environment, std::string_view name,
                  std::string_view value);

// Adds `key` = `value` to the configuration git reads from its environment
// (GIT_CONFIG_COUNT, GIT_CONFIG_KEY_<n>, GIT_CONFIG_VALUE_<n>), after the
// entries already given there, so that it applies over them and over the
// configuration files; when GIT_CONFIG_PARAMETERS (the settings of an
// enclosing `git -c`) is set, it is added there too, last, since those win over
// the counted ones. `key` and `value` hold no single quote. When
// GIT_CONFIG_COUNT holds a count git would refuse,
// the environment is left as it is (git then reports it as it would anyway)
// and false is returned. May throw std::bad_alloc.
bool add_config(std::vector<std::string>& environment, std::string_view key,
                std::string_view value);

// Sends SIGKILL to every child that a run in any thread of the process is
// waiting on. Safe to call from an exit hook: it takes one short lock and makes
// no allocation. The runs themselves reap their children.
void kill_running_children() noexcept;

// From now on, a child is killed as soon as it starts (its run then ends as it
// does for a killed child). For the end of the process, with
// kill_running_children(), so that no child started later outlives it.
void refuse_new_children() noexcept;

// Kills and reaps the children of the runs the calling thread is inside, for a
// thread that is being ended in a callback and will never return to its runs.
void kill_children_of_this_thread() noexcept;

// For the tests: each way of starting a child that stands in for a missing or
// refused facility, made to run where the facility is there. The program is
// normally spawned; it is forked where the C library lacks a spawn file action
// that the run needs (closefrom, or chdir for a run with a working directory)
// or where the spawn is refused (EPERM or ENOSYS), and the forked child closes
// the descriptors it must not keep by close_range, else from /proc/self/fd,
// else one by one.
enum class Fallback : unsigned {
  no_posix_spawn = 1U << 0,   // every spawn fails as a sandbox's refusal would
  no_addclosefrom = 1U << 1,  // the C library lacks the closefrom file action
  no_addchdir = 1U << 2,      // the C library lacks the chdir file action
  no_close_range = 1U << 3,   // the forked child cannot use close_range
  no_proc_fd = 1U << 4,       // the forked child cannot list /proc/self/fd
};
// Makes the facilities in `fallbacks` (Fallback values or-ed together; 0 for
// none) unavailable to the runs that start from now on, in every thread.
void withhold(unsigned fallbacks) noexcept;

}  // namespace tarnel::git
