#include "adapter/git_query.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnel::git {

// ---------------------------------------------------------------------------
// OutputBuffer

namespace {

constexpr std::size_t heap_first_capacity = std::size_t{16} * 1024;
constexpr std::size_t heap_largest_capacity = std::size_t{64} * 1024;
constexpr std::size_t mapped_first_capacity = std::size_t{256} * 1024;
// What a buffer whose front is dropped keeps at most once its content is small
// again: room for several reads of a large pipe.
constexpr std::size_t window_kept_capacity = std::size_t{4} * 1024 * 1024;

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
  if (mremap(data_, capacity_, capacity, 0) != MAP_FAILED) capacity_ = capacity;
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
    // The kernel moves the pages rather than copying the bytes.
    grown = mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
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

// ---------------------------------------------------------------------------
// Running the child

namespace {

using Clock = std::chrono::steady_clock;

// Room made before a read of kept output; a read takes all the room there is.
constexpr std::size_t least_read_room = std::size_t{16} * 1024;

// A child's output is first left in its pipes: the output of a short run is
// read in one go once the child has ended, which spares a wake-up of the reader
// for each write of the child (on a virtual machine each costs more than the
// read itself). From this long after the start, or at once when no pidfd can
// tell that the child ended, the pipes are served as they fill.
constexpr std::chrono::milliseconds unread_period{5};

// The standard output pipe is made this large (where the system allows), so
// that a child that writes fast does not wait on a full pipe in the unread
// period, nor later each time the reader is a little behind. The default pipe
// holds 64 KiB.
constexpr int output_pipe_size = 1024 * 1024;

// How often the child's state is checked when no pidfd can tell us it ended.
constexpr std::chrono::milliseconds exit_poll_interval{10};

// An owned file descriptor, closed when it goes out of scope.
class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  void reset() noexcept {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read_end;
  Fd write_end;
};

// A pipe whose ends are close-on-exec from the moment they exist (so a spawn in
// another thread cannot inherit them) and whose read end does not block.
bool make_pipe(Pipe& pipe) noexcept {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  pipe.read_end = Fd(fds[0]);
  pipe.write_end = Fd(fds[1]);
  // A new read end has no other status flag to keep.
  return fcntl(pipe.read_end.get(), F_SETFL, O_NONBLOCK) == 0;
}

// The spawn facilities the tests have made unavailable (see withhold()).
std::atomic<unsigned> withheld_fallbacks{0};

class FileActions {
 public:
  FileActions() noexcept : ok_(posix_spawn_file_actions_init(&actions_) == 0) {}
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  bool ok() const noexcept { return ok_; }
  posix_spawn_file_actions_t* get() noexcept { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() noexcept : ok_(posix_spawnattr_init(&attr_) == 0) {}
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  bool ok() const noexcept { return ok_; }
  posix_spawnattr_t* get() noexcept { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_;
};

// The host ignores SIGPIPE (and may ignore SIGXFSZ); an ignored disposition
// survives exec, so the child gets the defaults back, as the host's own
// child-process runner does. The child leads a process group of its own, so
// that what git starts (a fetch, a hook, what a wrapper runs) is killed with it.
bool set_attributes(posix_spawnattr_t* attr) noexcept {
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  return posix_spawnattr_setsigdefault(attr, &defaults) == 0 &&
         posix_spawnattr_setpgroup(attr, 0) == 0 &&
         posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP) == 0;
}

bool has_nul(const std::string& s) noexcept { return s.find('\0') != std::string::npos; }

// Whether the environment entry `entry` ("NAME=value") sets `name`.
bool sets(std::string_view entry, std::string_view name) noexcept {
  return entry.size() > name.size() && entry[name.size()] == '=' && entry.starts_with(name);
}

// The value of `name` in an environment of "NAME=value" entries (the first
// entry for it, as getenv() finds it); nullptr when it has none.
const char* value_in(const char* const* environment, std::string_view name) noexcept {
  if (environment == nullptr) return nullptr;  // the C library's clearenv() leaves none
  for (const char* const* entry = environment; *entry != nullptr; ++entry)
    if (sets(*entry, name)) return *entry + name.size() + 1;
  return nullptr;
}

// Whether a candidate for the program is worth a start: one that is not an
// executable regular file is skipped at the cost of a stat. A relative path
// (a program named with a '/' of its own) is taken from the child's working
// directory, so only the start can tell.
bool may_execute(const std::string& path) noexcept {
  if (path.empty() || path[0] != '/') return true;
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

// The spawn file actions that the C library may lack (closefrom from glibc
// 2.34, chdir from 2.29), looked up when first needed rather than linked, so
// that the module loads on an older C library; where one is missing, the
// child is started by a fork instead.
using AddClosefrom = int (*)(posix_spawn_file_actions_t*, int);
using AddChdir = int (*)(posix_spawn_file_actions_t*, const char*);

struct SpawnActions {
  AddClosefrom add_closefrom = nullptr;
  AddChdir add_chdir = nullptr;
};

SpawnActions look_up_spawn_actions() noexcept {
  SpawnActions found;
  // A function's address through dlsym's void*, as POSIX allows.
  found.add_closefrom = reinterpret_cast<AddClosefrom>(
      dlsym(RTLD_DEFAULT, "posix_spawn_file_actions_addclosefrom_np"));
  found.add_chdir =
      reinterpret_cast<AddChdir>(dlsym(RTLD_DEFAULT, "posix_spawn_file_actions_addchdir_np"));
  return found;
}

// What the C library offers, less what the tests made unavailable.
SpawnActions spawn_actions() noexcept {
  static const SpawnActions found = look_up_spawn_actions();
  SpawnActions actions = found;
  const unsigned withheld = withheld_fallbacks.load(std::memory_order_relaxed);
  if ((withheld & unsigned(Fallback::no_addclosefrom)) != 0) actions.add_closefrom = nullptr;
  if ((withheld & unsigned(Fallback::no_addchdir)) != 0) actions.add_chdir = nullptr;
  return actions;
}

bool withheld(Fallback fallback) noexcept {
  return (withheld_fallbacks.load(std::memory_order_relaxed) & unsigned(fallback)) != 0;
}

// Everything a forked child needs, made before the fork: the child only makes
// system calls that are safe after a fork in a process with threads.
struct ForkPlan {
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // nullptr: stay in the parent's directory
  int out_fd = -1;
  int err_fd = -1;
  int report_fd = -1;  // where the child writes the errno of a failed chdir or exec
  int descriptor_limit = 0;
  unsigned withheld = 0;  // see Fallback
  sigset_t mask;          // the signal mask to give the program
};

// A program-visible stream: `fd` onto `target`, close-on-exec cleared when it
// is already there.
bool put_stream(int fd, int target) noexcept {
  if (fd == target) return fcntl(fd, F_SETFD, 0) == 0;
  return dup2(fd, target) == target;
}

bool close_range_from(unsigned first, unsigned last, const ForkPlan& plan) noexcept {
#ifdef SYS_close_range
  if ((plan.withheld & unsigned(Fallback::no_close_range)) != 0) return false;
  return first > last || syscall(SYS_close_range, first, last, 0) == 0;
#else
  (void)first, (void)last, (void)plan;
  return false;
#endif
}

// A directory entry as getdents64 gives it.
struct LinuxDirent {
  std::uint64_t ino;
  std::int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

// Closes what /proc/self/fd lists above the standard streams, but `keep`.
bool close_listed(int keep, const ForkPlan& plan) noexcept {
  if ((plan.withheld & unsigned(Fallback::no_proc_fd)) != 0) return false;
  const int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(8) char entries[4096];
  for (;;) {
    const long n = syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const LinuxDirent*>(entries + at);
      at += entry->reclen;
      int fd = 0;
      const char* digit = entry->name;
      if (*digit < '0' || *digit > '9') continue;
      for (; *digit >= '0' && *digit <= '9'; ++digit) fd = fd * 10 + (*digit - '0');
      if (fd > STDERR_FILENO && fd != keep && fd != dir) close(fd);
    }
  }
  close(dir);
  return true;
}

// The child inherits only its standard streams and the report pipe, which
// closes at exec: whatever the host left open without close-on-exec is
// closed, by close_range, else from the list in /proc, else one by one up to
// the descriptor limit.
void close_other_descriptors(const ForkPlan& plan) noexcept {
  const auto keep = unsigned(plan.report_fd);
  if (close_range_from(STDERR_FILENO + 1, keep - 1, plan) && close_range_from(keep + 1, ~0U, plan))
    return;
  if (close_listed(plan.report_fd, plan)) return;
  for (int fd = STDERR_FILENO + 1; fd < plan.descriptor_limit; ++fd)
    if (fd != plan.report_fd) close(fd);
}

// Signals the child must not see handled before exec: what the parent handles
// (its handlers are not for the child), and SIGPIPE and SIGXFSZ, which the
// host ignores and the program gets at their defaults (an ignored
// disposition survives exec). Other ignored signals stay ignored, as with a
// spawn.
void default_signals() noexcept {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction current;
    if (sigaction(sig, nullptr, &current) != 0) continue;  // one the C library keeps
    const bool handled = (current.sa_flags & SA_SIGINFO) != 0
                             ? current.sa_sigaction != nullptr
                             : current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
    if (!handled && sig != SIGPIPE && sig != SIGXFSZ) continue;
    struct sigaction to_default = {};
    to_default.sa_handler = SIG_DFL;
    sigemptyset(&to_default.sa_mask);
    sigaction(sig, &to_default, nullptr);
  }
}

[[noreturn]] void report_and_exit(const ForkPlan& plan) noexcept {
  const int error = errno;
  ssize_t written;
  do {
    written = write(plan.report_fd, &error, sizeof error);
  } while (written < 0 && errno == EINTR);
  _exit(127);
}

// The forked child, all signals blocked on entry: it becomes the program or
// reports why not.
[[noreturn]] void become_program(const char* path, const ForkPlan& plan) noexcept {
  default_signals();
  if (setpgid(0, 0) != 0) report_and_exit(plan);
  if (!put_stream(plan.out_fd, STDOUT_FILENO) || !put_stream(plan.err_fd, STDERR_FILENO))
    report_and_exit(plan);
  close_other_descriptors(plan);
  if (plan.cwd != nullptr && chdir(plan.cwd) != 0) report_and_exit(plan);
  sigprocmask(SIG_SETMASK, &plan.mask, nullptr);
  execve(path, plan.argv, plan.envp);
  report_and_exit(plan);
}

// Starts the program at `path` by a fork, as the host's own child-process
// runner does where it does not spawn; -1 (errno set) when it cannot be
// started, the child that failed having been reaped.
pid_t fork_program(const char* path, ForkPlan plan) noexcept {
  Pipe report;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  report.read_end = Fd(fds[0]);
  report.write_end = Fd(fds[1]);
  plan.report_fd = report.write_end.get();

  // No handler of the parent may run in the child before its signals are
  // reset; the mask the thread had is the program's.
  sigset_t all;
  sigfillset(&all);
  if (pthread_sigmask(SIG_SETMASK, &all, &plan.mask) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) become_program(path, plan);
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &plan.mask, nullptr);
  report.write_end.reset();
  if (pid < 0) {
    errno = fork_error;
    return -1;
  }

  int child_error = 0;
  ssize_t n;
  do {
    n = read(report.read_end.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return pid;  // the report pipe closed at exec
  // Failed, or the read did: either way the child ends without running.
  if (n < 0) kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  errno = n == sizeof child_error ? child_error : EIO;
  return -1;
}

// The highest descriptor the fork path closes one by one, when it must.
int descriptor_limit() noexcept {
  constexpr rlim_t most = rlim_t{1} << 20;
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > most)
    return int(most);
  return int(limit.rlim_cur);
}

// The two ways of starting the program, with what each needs made once per
// run.
class Starter {
 public:
  Starter(const Query& query, const Pipe& out, const Pipe& err, char* const* argv,
          char* const* envp) noexcept
      : cwd_(query.cwd ? query.cwd->c_str() : nullptr) {
    plan_.argv = argv;
    plan_.envp = envp;
    plan_.cwd = cwd_;
    plan_.out_fd = out.write_end.get();
    plan_.err_fd = err.write_end.get();
    plan_.descriptor_limit = descriptor_limit();
    plan_.withheld = withheld_fallbacks.load(std::memory_order_relaxed);
    spawns_ = prepare_spawn(out, err);
  }

  // Starts the program at `path`; -1 (errno set) when it cannot be started.
  pid_t start(const char* path) noexcept {
    if (spawns_) {
      // glibc reports a failed chdir or exec as the result of posix_spawn,
      // having reaped the child that failed.
      pid_t pid;
      const int error =
          withheld(Fallback::no_posix_spawn)
              ? EPERM
              : posix_spawn(&pid, path, actions_.get(), attr_.get(), plan_.argv, plan_.envp);
      if (error == 0) return pid;
      errno = error;
      // A sandbox may refuse the system call the C library clones with; a
      // fork is made another way.
      if (error != EPERM && error != ENOSYS) return -1;
    }
    return fork_program(path, plan_);
  }

 private:
  // Whether the spawn path can be taken; the fork path is taken where not.
  bool prepare_spawn(const Pipe& out, const Pipe& err) noexcept {
    const SpawnActions extra = spawn_actions();
    if (extra.add_closefrom == nullptr || (cwd_ != nullptr && extra.add_chdir == nullptr))
      return false;
    if (!actions_.ok() || !attr_.ok()) return false;
    // With a standard stream closed in the host, a write end may already sit
    // on 1 or 2; a dup2 onto itself then clears its close-on-exec flag, and
    // the other end, if it sits below 3, is closed at exec.
    return posix_spawn_file_actions_adddup2(actions_.get(), out.write_end.get(), STDOUT_FILENO) ==
               0 &&
           posix_spawn_file_actions_adddup2(actions_.get(), err.write_end.get(), STDERR_FILENO) ==
               0 &&
           extra.add_closefrom(actions_.get(), STDERR_FILENO + 1) == 0 &&
           (cwd_ == nullptr || extra.add_chdir(actions_.get(), cwd_) == 0) &&
           set_attributes(attr_.get());
  }

  const char* cwd_;
  ForkPlan plan_;
  FileActions actions_;
  SpawnAttributes attr_;
  bool spawns_ = false;
};

// The directory a relative search path entry is taken from: the process's
// own working directory, never the child's (a repository being read must not
// choose the program). Empty when it cannot be told; relative entries are
// then skipped.
std::string process_directory() {
  std::string directory(256, '\0');
  for (;;) {
    if (getcwd(directory.data(), directory.size()) != nullptr) {
      directory.resize(std::strlen(directory.c_str()));
      return directory;
    }
    if (errno != ERANGE) return {};
    directory.resize(directory.size() * 2);
  }
}

// Starts the child; -1 when it cannot be started.
pid_t spawn(const Query& query, const Pipe& out, const Pipe& err) noexcept {
  if (query.argv.empty()) return -1;
  for (const std::string& arg : query.argv)
    if (has_nul(arg)) return -1;
  if (query.cwd && has_nul(*query.cwd)) return -1;

  std::vector<char*> argv;
  std::vector<char*> given_environment;
  std::string candidate;
  std::string directory;
  const std::string& program = query.argv[0];
  const bool searched = program.find('/') == std::string::npos;
  std::string_view search_path = default_search_path;
  try {
    argv.reserve(query.argv.size() + 1);
    if (query.environment) {
      given_environment.reserve(query.environment->size() + 1);
      for (const std::string& entry : *query.environment) {
        if (has_nul(entry)) return -1;
        given_environment.push_back(const_cast<char*>(entry.c_str()));
      }
      given_environment.push_back(nullptr);
    }
  } catch (const std::exception&) {  // std::bad_alloc or std::length_error
    return -1;
  }
  for (const std::string& arg : query.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  char* const* envp = query.environment ? given_environment.data() : environ;

  Starter starter(query, out, err, argv.data(), envp);
  if (!searched) return starter.start(program.c_str());

  // The host's lookup of a bare name: each search path entry in order, every
  // failure to execute one (whatever the error) a reason to try the next. The
  // search path is read here, in the parent, once per run.
  if (query.search_path) {
    search_path = *query.search_path;
  } else if (const char* path = value_in(envp, "PATH")) {
    search_path = path;
  }
  try {
    candidate.reserve(search_path.size() + 1 + program.size());
  } catch (const std::exception&) {
    return -1;
  }
  bool directory_known = false;
  for (std::size_t from = 0;;) {
    const std::size_t colon = std::min(search_path.find(':', from), search_path.size());
    const std::string_view entry = search_path.substr(from, colon - from);
    bool usable = true;
    try {
      candidate.clear();
      if (entry.empty() || entry[0] != '/') {
        // An empty entry is the working directory, as the host joins them.
        if (!directory_known) directory = process_directory();
        directory_known = true;
        usable = !directory.empty();
        candidate.assign(directory);
        if (!entry.empty()) candidate.append("/").append(entry);
      } else {
        candidate.assign(entry);
      }
      if (!candidate.empty() && candidate.back() != '/') candidate.push_back('/');
      candidate.append(program);
    } catch (const std::exception&) {
      return -1;
    }
    if (usable && may_execute(candidate)) {
      const pid_t pid = starter.start(candidate.c_str());
      if (pid >= 0) return pid;
    }
    if (colon == search_path.size()) return -1;
    from = colon + 1;
  }
}

// waitid()'s P_PIDFD, which the C library's headers may lack.
constexpr auto wait_by_pidfd = static_cast<idtype_t>(3);

// Where a child is in its life, as its run knows it.
enum class ChildState {
  running,
  exited,  // reaped, with its exit status
  lost,    // gone, and its exit status with it: another waiter reaped it
  killed,  // killed and reaped by kill_and_reap()
};

// The exit code, or minus the signal number for a death by signal.
int exit_status_of(const siginfo_t& info) noexcept {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return -info.si_status;  // CLD_KILLED or CLD_DUMPED
}

// The same from a wait status word.
int exit_status_of_wait_status(int status) noexcept {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -WTERMSIG(status);
}

// What the kernel keeps of a process's end for the holders of a pidfd once the
// process has been reaped, by whoever reaped it (Linux 6.15 and later), in the
// layout of the structure's first version. Only the mask and the exit code
// are used.
struct PidfdInfo {
  std::uint64_t mask;
  std::uint64_t cgroup_id;
  std::uint32_t ids[11];   // pid, tgid, ppid, then the real, effective, saved and fs ids
  std::int32_t exit_code;  // a wait status word
};
static_assert(sizeof(PidfdInfo) == 64);
constexpr unsigned long pidfd_get_info = _IOWR(0xFF, 11, PidfdInfo);
constexpr std::uint64_t pidfd_info_exit = std::uint64_t{1} << 3;

// The exit status of a process that another waiter reaped, when the kernel
// kept it for `pidfd`. That waiter may still be releasing the process when our
// wait finds it gone, and the status is kept only at the end of the release;
// until then the kernel answers without it, or with ESRCH. So it is asked for
// again for a few milliseconds.
std::optional<int> kept_exit_status(int pidfd) noexcept {
  constexpr int attempts = 40;
  constexpr timespec pause_between{0, 250'000};
  for (int attempt = 0; attempt < attempts; ++attempt) {
    PidfdInfo info{};
    info.mask = pidfd_info_exit;
    if (ioctl(pidfd, pidfd_get_info, &info) == 0) {
      if ((info.mask & pidfd_info_exit) != 0) return exit_status_of_wait_status(info.exit_code);
    } else if (errno != ESRCH) {
      return std::nullopt;  // a kernel that keeps nothing
    }
    nanosleep(&pause_between, nullptr);
  }
  return std::nullopt;
}

// A started child, from its start until it is reaped, and the process-wide
// registry of such children: the end of the process kills them all, and a
// thread that is being ended kills its own.
//
// A child leaves the registry before it is reaped, because once reaped its pid
// may name another process, and so also before its pidfd is closed. The
// registry is plain data that is never destroyed: daemon threads can still run
// queries while the process's static objects are torn down.
class RunningChild {
 public:
  // Opens the child's pidfd (where the kernel gives one) and lists it.
  explicit RunningChild(pid_t pid) noexcept;
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;
  // However the run is left, by a return or an exception, the child is killed
  // and reaped.
  ~RunningChild() { kill_and_reap(); }

  ChildState state() const noexcept { return state_; }
  bool reaped() const noexcept { return state_ != ChildState::running; }
  // The exit code, or minus the signal number, once the state is `exited`.
  int exit_status() const noexcept { return exit_status_; }
  bool has_pidfd() const noexcept { return pidfd_.valid(); }
  int pidfd() const noexcept { return pidfd_.get(); }

  // Reaps the child if it has ended. When another waiter reaped it first (the
  // host ignores SIGCHLD, or a thread waits for any child), its status is
  // taken from what the kernel kept for the pidfd, or is lost.
  void try_reap() noexcept;

  // Kills the child and waits until it is gone (nothing once it is reaped).
  void kill_and_reap() noexcept;

  // See kill_running_children() and kill_children_of_this_thread().
  static void kill_all() noexcept;
  static void kill_and_reap_own() noexcept;
  static void refuse_new() noexcept;

  // In a process forked from this one, the listed children are the parent's:
  // the fork's copy of the registry forgets them (never waits on, kills or
  // unlists them), and its lock, which another thread may have held at the
  // fork, starts anew. Registered once, with the first child.
  static void forget_after_fork() noexcept;

 private:
  // The mutex is taken only for list updates and signal sends, never around a
  // wait.
  class Lock {
   public:
    Lock() noexcept { pthread_mutex_lock(&mutex_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() { pthread_mutex_unlock(&mutex_); }
  };

  void send_kill() const noexcept;
  void leave() noexcept;
  // Waits on exactly this child: through the pidfd where there is one, so that
  // a pid reaped by someone else and taken over can never be waited on.
  int wait_for(siginfo_t& info, int options) const noexcept;

  pid_t pid_;
  Fd pidfd_;
  pthread_t thread_;
  ChildState state_ = ChildState::running;
  int exit_status_ = 0;
  bool listed_ = false;
  RunningChild* prev_ = nullptr;
  RunningChild* next_ = nullptr;

  static pthread_mutex_t mutex_;
  static RunningChild* first_;
  static bool refusing_;
};

pthread_mutex_t RunningChild::mutex_ = PTHREAD_MUTEX_INITIALIZER;
RunningChild* RunningChild::first_ = nullptr;
bool RunningChild::refusing_ = false;

RunningChild::RunningChild(pid_t pid) noexcept : pid_(pid), thread_(pthread_self()) {
  static pthread_once_t fork_handler = PTHREAD_ONCE_INIT;
  pthread_once(&fork_handler, [] { pthread_atfork(nullptr, nullptr, forget_after_fork); });
  const long pidfd = syscall(SYS_pidfd_open, pid, 0);
  if (pidfd >= 0) {
    pidfd_ = Fd(static_cast<int>(pidfd));
    // Another waiter may have reaped the child before the pidfd was opened, and
    // the pid gone to another process: a pidfd that is not this process's
    // child is dropped.
    siginfo_t info = {};
    if (waitid(wait_by_pidfd, id_t(pidfd_.get()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
        errno == ECHILD) {
      pidfd_ = Fd();
      state_ = ChildState::lost;
      return;
    }
  } else if (errno == ESRCH) {
    // Already reaped by another waiter: its pid may name another process by
    // now, so it is neither listed nor waited for.
    state_ = ChildState::lost;
    return;
  }
  const Lock lock;
  next_ = first_;
  if (first_ != nullptr) first_->prev_ = this;
  first_ = this;
  listed_ = true;
  // Started after the process's end began: it must not outlive the process.
  if (refusing_) send_kill();
}

void RunningChild::send_kill() const noexcept {
  // The child's process group first, with what git started in it. The group
  // is named by the child's pid, which cannot go to another process while
  // the child is still this process's, running or not yet reaped; once
  // another waiter has reaped it, the group is left alone.
  siginfo_t info;
  if (wait_for(info, WNOHANG | WNOWAIT) == 0) kill(-pid_, SIGKILL);
  // Without a pidfd the pid is still this child's: it has not been reaped.
  if (pidfd_.valid()) {
    syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
  } else {
    kill(pid_, SIGKILL);
  }
}

void RunningChild::leave() noexcept {
  const Lock lock;
  if (!listed_) return;
  if (prev_ != nullptr) prev_->next_ = next_;
  if (next_ != nullptr) next_->prev_ = prev_;
  if (first_ == this) first_ = next_;
  prev_ = next_ = nullptr;
  listed_ = false;
}

int RunningChild::wait_for(siginfo_t& info, int options) const noexcept {
  bool by_pidfd = pidfd_.valid();
  for (;;) {
    info = {};
    const int r = by_pidfd ? waitid(wait_by_pidfd, id_t(pidfd_.get()), &info, WEXITED | options)
                           : waitid(P_PID, id_t(pid_), &info, WEXITED | options);
    if (r == 0) return 0;
    if (errno == EINTR) continue;
    // A kernel that has pidfds but cannot wait on one: waiting by pid is the
    // best there is.
    if (errno == EINVAL && by_pidfd) {
      by_pidfd = false;
      continue;
    }
    return r;
  }
}

void RunningChild::try_reap() noexcept {
  if (reaped()) return;
  siginfo_t info;
  // A look first, leaving the child a zombie, so that it leaves the registry
  // while its pid is still its own.
  if (wait_for(info, WNOHANG | WNOWAIT) == 0 && info.si_pid == 0) return;
  leave();
  if (wait_for(info, 0) == 0) {
    exit_status_ = exit_status_of(info);
    state_ = ChildState::exited;
    return;
  }
  const std::optional<int> kept = pidfd_.valid() ? kept_exit_status(pidfd_.get()) : std::nullopt;
  if (!kept) {
    state_ = ChildState::lost;
    return;
  }
  exit_status_ = *kept;
  state_ = ChildState::exited;
}

void RunningChild::kill_and_reap() noexcept {
  if (reaped()) return;
  send_kill();
  leave();
  state_ = ChildState::killed;
  siginfo_t info;
  wait_for(info, 0);
}

void RunningChild::kill_all() noexcept {
  const Lock lock;
  for (const RunningChild* child = first_; child != nullptr; child = child->next_)
    child->send_kill();
}

void RunningChild::refuse_new() noexcept {
  const Lock lock;
  refusing_ = true;
}

void RunningChild::forget_after_fork() noexcept {
  for (RunningChild* child = first_; child != nullptr; child = child->next_) {
    child->listed_ = false;
    child->state_ = ChildState::lost;
  }
  first_ = nullptr;
  refusing_ = false;
  pthread_mutex_init(&mutex_, nullptr);
}

void RunningChild::kill_and_reap_own() noexcept {
  const pthread_t self = pthread_self();
  for (;;) {
    RunningChild* own = nullptr;
    {
      const Lock lock;
      for (RunningChild* child = first_; child != nullptr && own == nullptr; child = child->next_)
        if (pthread_equal(child->thread_, self)) own = child;
    }
    if (own == nullptr) return;
    own->kill_and_reap();  // which takes it off the list
  }
}

// Holds off thread cancellation while a run lasts. The waits, reads and closes
// here are cancellation points, and a cancellation acted on inside a noexcept
// function or a destructor ends the process; a pending one is acted on at the
// next cancellation point after the run.
class CancellationHeldOff {
 public:
  CancellationHeldOff() noexcept { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
  CancellationHeldOff(const CancellationHeldOff&) = delete;
  CancellationHeldOff& operator=(const CancellationHeldOff&) = delete;
  ~CancellationHeldOff() { pthread_setcancelstate(previous_, nullptr); }

 private:
  int previous_ = PTHREAD_CANCEL_ENABLE;
};

enum class PipeState { open, at_end, failed, out_of_memory };

// Where the standard output goes, and who sees it.
struct Sink {
  OutputBuffer& buffer;
  const OutputObserver* observe = nullptr;  // set when the query has an observer
  // Room made before each read. It grows to the pipe's size once the observer
  // consumes, so that one read takes all the pipe holds and the window it
  // leaves is reused rather than grown.
  std::size_t read_room = least_read_room;
  std::size_t pipe_size = least_read_room;
};

// Shows the sink's output to its observer and drops what it consumed. As with
// the stop check, only a std::exception is caught.
PipeState show(Sink& sink) {
  std::size_t consumed;
  try {
    consumed = (*sink.observe)(sink.buffer);
  } catch (const std::bad_alloc&) {
    return PipeState::out_of_memory;
  } catch (const std::exception&) {
    return PipeState::failed;
  }
  if (consumed > 0) {
    sink.buffer.drop_front(consumed);
    sink.read_room = std::max(sink.read_room, sink.pipe_size);
  }
  return PipeState::open;
}

// A drain reads what a pipe holds now, but at most this many times, so that a
// writer faster than the reader cannot keep the run from its time-out and its
// stop checks: the pipe is served again after them.
constexpr int reads_per_drain = 16;

// Reads what `fd` holds now (up to the budget) into the sink, showing each
// read to its observer.
PipeState drain_kept(int fd, Sink& sink) {
  OutputBuffer& buffer = sink.buffer;
  for (int reads = 0; reads < reads_per_drain; ++reads) {
    if (buffer.room() < sink.read_room && !buffer.reserve_more(sink.read_room))
      return PipeState::out_of_memory;
    const ssize_t n = read(fd, buffer.data() + buffer.size(), buffer.room());
    if (n > 0) {
      buffer.commit(static_cast<std::size_t>(n));
      if (sink.observe != nullptr) {
        const PipeState shown = show(sink);
        if (shown != PipeState::open) return shown;
      }
      continue;
    }
    if (n == 0) return PipeState::at_end;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return PipeState::open;
    return PipeState::failed;
  }
  return PipeState::open;
}

// Reads what `fd` holds now, up to a budget as above, and drops it.
PipeState drain_discarded(int fd) noexcept {
  char scratch[4096];
  for (int reads = 0; reads < 16 * reads_per_drain; ++reads) {
    const ssize_t n = read(fd, scratch, sizeof scratch);
    if (n > 0) continue;
    if (n == 0) return PipeState::at_end;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return PipeState::open;
    return PipeState::failed;
  }
  return PipeState::open;
}

// Whole milliseconds to wait for, rounded up so that a wait never ends just
// before the moment it waits for.
int poll_timeout(Clock::time_point now, Clock::time_point until) noexcept {
  if (until <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// A stop check that throws a std::exception is taken as a request to stop:
// the run cannot report it, and the child must not outlive it. Anything else,
// a forced unwind of the thread among them, is let through (the child is
// killed and reaped on the way out): a catch-all here would swallow an unwind,
// which aborts the process.
bool stop_requested(const StopCheck& should_stop) {
  if (!should_stop) return false;
  try {
    return should_stop();
  } catch (const std::exception&) {
    return true;
  }
}

Outcome ended(Ending ending) noexcept {
  Outcome outcome;
  outcome.ending = ending;
  return outcome;
}

// A pipe that failed ends the run; exhausted memory says so.
std::optional<Ending> failure(PipeState out, PipeState err) noexcept {
  if (out == PipeState::out_of_memory || err == PipeState::out_of_memory)
    return Ending::out_of_memory;
  if (out == PipeState::failed || err == PipeState::failed) return Ending::no_result;
  return std::nullopt;
}

// Makes the standard output pipe large (best effort: the pipe works as well at
// its default size). Its size, or 0 or less when it cannot be told.
int enlarge(const Pipe& out) noexcept {
  const int size = fcntl(out.read_end.get(), F_SETPIPE_SZ, output_pipe_size);
  return size > 0 ? size : fcntl(out.read_end.get(), F_GETPIPE_SZ);
}

// The descriptors one wait watches for input, and the slot each took.
class PollSet {
 public:
  int add(int fd) noexcept {
    fds_[count_] = {fd, POLLIN, 0};
    return int(count_++);
  }
  // Whether the wait found the descriptor in `slot` ready (-1: not watched).
  bool ready(int slot) const noexcept { return slot >= 0 && fds_[slot].revents != 0; }
  // Waits until input, the time `until`, or a signal; poll()'s result.
  int wait(Clock::time_point now, Clock::time_point until) noexcept {
    return poll(fds_, count_, poll_timeout(now, until));
  }

 private:
  pollfd fds_[3];  // standard output, standard error, the child's pidfd
  nfds_t count_ = 0;
};

// The read ends of the child's standard output (kept in a sink) and standard
// error (read and dropped), until each reaches its end.
class ChildStreams {
 public:
  ChildStreams(Fd out, Fd err, Sink& out_sink) noexcept
      : out_(std::move(out)), err_(std::move(err)), out_sink_(out_sink) {}

  // Reads what the pipes hold now, without waiting for their end. An ending
  // when a pipe failed.
  std::optional<Ending> drain_now() {
    const PipeState out = out_.valid() ? drain_out(out_.get()) : PipeState::at_end;
    const PipeState err = err_.valid() ? drain_discarded(err_.get()) : PipeState::at_end;
    return failure(out, err);
  }

  // Adds the open pipes to the next wait, when `reading`.
  void watch(PollSet& set, bool reading) noexcept {
    out_slot_ = reading && out_.valid() ? set.add(out_.get()) : -1;
    err_slot_ = reading && err_.valid() ? set.add(err_.get()) : -1;
  }

  // Serves the pipes the wait found ready. An ending when a pipe failed.
  std::optional<Ending> serve(const PollSet& set) {
    const PipeState out = serve_one(set, out_slot_, out_, [this](int fd) { return drain_out(fd); });
    const PipeState err = serve_one(set, err_slot_, err_, drain_discarded);
    return failure(out, err);
  }

 private:
  PipeState drain_out(int fd) { return drain_kept(fd, out_sink_); }

  // Drains a ready pipe; one that reached its end or failed is closed.
  template <class Drain>
  static PipeState serve_one(const PollSet& set, int slot, Fd& fd, Drain drain) {
    if (!set.ready(slot)) return PipeState::open;
    const PipeState state = drain(fd.get());
    if (state != PipeState::open) fd.reset();
    return state;
  }

  Fd out_, err_;
  Sink& out_sink_;
  int out_slot_ = -1, err_slot_ = -1;
};

// The moments a run waits for while its child has not been reaped.
struct Schedule {
  Clock::time_point deadline;   // the time-out passes
  Clock::time_point read_from;  // the pipes are served from here on
  bool checks_stop = false;
  Clock::time_point next_stop_check;

  static Schedule starting(Clock::time_point start, std::chrono::milliseconds timeout,
                           bool has_pidfd, bool checks_stop) noexcept {
    // Clamped so that adding it to the clock cannot overflow.
    constexpr std::chrono::milliseconds longest_timeout = std::chrono::hours{24 * 365};
    return {start + std::clamp(timeout, std::chrono::milliseconds{0}, longest_timeout),
            has_pidfd ? start + unread_period : start, checks_stop, start + stop_check_interval};
  }

  // When the next wait must end, seen at `now`.
  Clock::time_point wake(Clock::time_point now, bool has_pidfd) const noexcept {
    Clock::time_point wake = deadline;
    if (checks_stop && next_stop_check < wake) wake = next_stop_check;
    if (!has_pidfd && now + exit_poll_interval < wake) wake = now + exit_poll_interval;
    if (now < read_from && read_from < wake) wake = read_from;
    return wake;
  }
};

// Serves the child's pipes until it is reaped, then reads what they still hold.
// All that the child wrote is in the pipes by then. Whatever may still hold
// their write ends (a background process of its own, or a process the host
// forked meanwhile) is not the child, so their end is not waited for. An
// ending when the run ends early: the time-out passed, the stop check asked to
// stop, or a wait or a pipe failed.
std::optional<Ending> serve_until_reaped(RunningChild& child, ChildStreams& streams,
                                         Schedule& schedule, const StopCheck& should_stop) {
  for (;;) {
    if (!child.has_pidfd()) child.try_reap();
    if (child.reaped()) return streams.drain_now();

    Clock::time_point now = Clock::now();
    if (now >= schedule.deadline) return Ending::no_result;
    if (schedule.checks_stop && now >= schedule.next_stop_check) {
      if (stop_requested(should_stop)) return Ending::interrupted;
      now = Clock::now();
      schedule.next_stop_check = now + stop_check_interval;
    }

    PollSet set;
    streams.watch(set, now >= schedule.read_from);
    const int pid_slot = child.has_pidfd() ? set.add(child.pidfd()) : -1;
    const int ready = set.wait(now, schedule.wake(now, child.has_pidfd()));
    if (ready < 0) {
      if (errno != EINTR) return Ending::no_result;
      if (stop_requested(should_stop)) return Ending::interrupted;
      continue;
    }
    if (ready == 0) continue;
    if (const std::optional<Ending> failed = streams.serve(set)) return failed;
    if (set.ready(pid_slot)) child.try_reap();
  }
}

// The outcome of a run whose child has been reaped, with the output read.
Outcome finished(const RunningChild& child, Outcome outcome) noexcept {
  switch (child.state()) {
    case ChildState::exited:
      outcome.ending = Ending::completed;
      outcome.exit_status = child.exit_status();
      return outcome;
    case ChildState::lost:
      // Another waiter reaped it and the kernel kept no status: how it ended
      // is unknown, and taking it for success would turn failures into
      // answers.
    case ChildState::running:  // not reached: the child has been reaped
    case ChildState::killed:   // by kill_children_of_this_thread() from a callback
      break;
  }
  return ended(Ending::no_result);
}

}  // namespace

Outcome run(const Query& query, const StopCheck& should_stop) {
  const CancellationHeldOff held_off;
  Pipe out_pipe, err_pipe;
  if (!make_pipe(out_pipe) || !make_pipe(err_pipe)) return ended(Ending::no_result);
  const int out_pipe_size = enlarge(out_pipe);

  const Clock::time_point start = Clock::now();
  const pid_t pid = spawn(query, out_pipe, err_pipe);
  if (pid < 0) return ended(Ending::no_result);
  // From here on the child is killed and reaped however run() is left.
  RunningChild child(pid);
  // Only the child writes now: without these closed, the pipes would never
  // reach end of file.
  out_pipe.write_end.reset();
  err_pipe.write_end.reset();

  Outcome outcome;
  Sink out_sink{outcome.out};
  if (query.on_output) out_sink.observe = &query.on_output;
  if (out_pipe_size > 0) out_sink.pipe_size = std::size_t(out_pipe_size);
  ChildStreams streams(std::move(out_pipe.read_end), std::move(err_pipe.read_end), out_sink);
  Schedule schedule =
      Schedule::starting(start, query.timeout, child.has_pidfd(), bool(should_stop));

  if (const std::optional<Ending> early =
          serve_until_reaped(child, streams, schedule, should_stop)) {
    child.kill_and_reap();
    return ended(*early);
  }
  return finished(child, std::move(outcome));
}

namespace {

// The entry for `name` in `environment`, or nullptr.
std::string* entry_for(std::vector<std::string>& environment, std::string_view name) noexcept {
  for (std::string& entry : environment)
    if (sets(entry, name)) return &entry;
  return nullptr;
}

}  // namespace

void set_variable(std::vector<std::string>& environment, std::string_view name,
                  std::string_view value) {
  std::string entry;
  entry.reserve(name.size() + 1 + value.size());
  entry.append(name).append("=").append(value);
  if (std::string* existing = entry_for(environment, name)) {
    *existing = std::move(entry);
  } else {
    environment.push_back(std::move(entry));
  }
}

bool add_config(std::vector<std::string>& environment, std::string_view key,
                std::string_view value) {
  constexpr std::string_view count_name = "GIT_CONFIG_COUNT";
  unsigned long count = 0;
  if (const std::string* entry = entry_for(environment, count_name)) {
    // Read as git reads it: strtoul in base 10 up to the end, at most INT_MAX
    // (an empty value is 0 entries).
    const char* text = entry->c_str() + count_name.size() + 1;
    char* end = nullptr;
    errno = 0;
    count = std::strtoul(text, &end, 10);
    if (*end != '\0' || errno == ERANGE || count >= static_cast<unsigned long>(INT_MAX))
      return false;
  }
  // Settings given to an enclosing git with -c (a hook that git runs inherits
  // them) win over counted entries, so the setting joins them too, in their own
  // quoted form, after a space unless the value is empty. (An entry may itself
  // end in '=': git writes a key given without a value as 'key'=.)
  constexpr std::string_view parameters_name = "GIT_CONFIG_PARAMETERS";
  if (std::string* entry = entry_for(environment, parameters_name)) {
    if (entry->size() > parameters_name.size() + 1) entry->push_back(' ');
    entry->append("'").append(key).append("'='").append(value).append("'");
  }
  const std::string n = std::to_string(count);
  set_variable(environment, "GIT_CONFIG_KEY_" + n, key);
  set_variable(environment, "GIT_CONFIG_VALUE_" + n, value);
  set_variable(environment, count_name, std::to_string(count + 1));
  return true;
}

void withhold(unsigned fallbacks) noexcept {
  withheld_fallbacks.store(fallbacks, std::memory_order_relaxed);
}

void kill_running_children() noexcept { RunningChild::kill_all(); }

void refuse_new_children() noexcept { RunningChild::refuse_new(); }

void kill_children_of_this_thread() noexcept { RunningChild::kill_and_reap_own(); }

}  // namespace tarnel::git
