#include "adapter/child_spawn.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "adapter/fork_exec.h"
#include "adapter/git_environment.h"
#include "adapter/git_query.h"
#include "adapter/runner_platform.h"
#include "adapter/unique_fd.h"

namespace tarnel::git {
namespace {

// The standard output pipe is made this large (where the system allows), so
// that a child that writes fast does not wait on a full pipe in the unread
// period, nor later each time the reader is a little behind. The default pipe
// holds 64 KiB.
constexpr int output_pipe_size = 1024 * 1024;

// The spawn facilities the tests have made unavailable (see withhold()).
std::atomic<unsigned> withheld_fallbacks{0};

// The SpawnLock's mutex: plain data that is never destroyed, as the child
// registry's, since daemon threads can still run queries while the process's
// static objects are torn down. In a process forked from this one, the lock
// that another thread may have held at the fork starts anew.
pthread_mutex_t spawn_mutex = PTHREAD_MUTEX_INITIALIZER;
void restart_spawn_lock() noexcept { pthread_mutex_init(&spawn_mutex, nullptr); }

// A posix_spawn object (file actions or attributes), initialised on construction and destroyed
// with it; ok() says whether the initialisation succeeded.
template <class Object, auto init, auto destroy>
class SpawnObject {
 public:
  SpawnObject() noexcept : ok_(init(&object_) == 0) {}
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  ~SpawnObject() {
    if (ok_) destroy(&object_);
  }
  bool ok() const noexcept { return ok_; }
  Object* get() noexcept { return &object_; }

 private:
  Object object_;
  bool ok_;
};

using FileActions = SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                posix_spawn_file_actions_destroy>;
using SpawnAttributes =
    SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// CPython ignores SIGPIPE (and may ignore SIGXFSZ); an ignored disposition
// survives exec, so the child gets the defaults back, as the caller's
// `subprocess.run` gives them back. The child leads a process group of its own, so
// that what git starts (a fetch, a hook, what a wrapper runs) is killed with it.
// `extra_flags` are further spawn flags.
bool set_attributes(posix_spawnattr_t* attr, short extra_flags) noexcept {
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  const auto flags =
      static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP | extra_flags);
  return posix_spawnattr_setsigdefault(attr, &defaults) == 0 &&
         posix_spawnattr_setpgroup(attr, 0) == 0 && posix_spawnattr_setflags(attr, flags) == 0;
}

bool has_nul(const std::string& s) noexcept { return s.find('\0') != std::string::npos; }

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
// child is started by a fork instead. Apple's spawn has no closefrom action:
// it closes what its file actions do not name by itself.
using AddClosefrom = int (*)(posix_spawn_file_actions_t*, int);
using AddChdir = int (*)(posix_spawn_file_actions_t*, const char*);

struct SpawnActions {
  AddClosefrom add_closefrom = nullptr;
  AddChdir add_chdir = nullptr;
  bool closes_by_default = platform::spawn_closes_by_default;
  // Whether the spawn can close the descriptors the child must not get.
  bool closes_others() const noexcept { return closes_by_default || add_closefrom != nullptr; }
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
  if ((withheld & unsigned(Fallback::no_addclosefrom)) != 0) {
    actions.add_closefrom = nullptr;
    actions.closes_by_default = false;
  }
  if ((withheld & unsigned(Fallback::no_addchdir)) != 0) actions.add_chdir = nullptr;
  return actions;
}

bool withheld(Fallback fallback) noexcept {
  return (withheld_fallbacks.load(std::memory_order_relaxed) & unsigned(fallback)) != 0;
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
    // Read only for the fork, the one path that may need it.
    if (plan_.descriptor_limit == 0) plan_.descriptor_limit = descriptor_limit();
    return fork_program(path, plan_);
  }

 private:
  // Whether the spawn path can be taken; the fork path is taken where not.
  bool prepare_spawn(const Pipe& out, const Pipe& err) noexcept {
    const SpawnActions extra = spawn_actions();
    if (!extra.closes_others() || (cwd_ != nullptr && extra.add_chdir == nullptr)) return false;
    if (!actions_.ok() || !attr_.ok()) return false;
    const bool streams = extra.closes_by_default ? name_child_descriptors(out, err)
                                                 : close_other_descriptors(out, err, extra);
    return streams && (cwd_ == nullptr || extra.add_chdir(actions_.get(), cwd_) == 0) &&
           set_attributes(attr_.get(),
                          extra.closes_by_default ? platform::spawn_close_by_default_flag : 0);
  }

  // The output pipes onto 1 and 2, and every descriptor above 2 closed. With
  // a standard stream closed in this process, a write end may already sit on
  // 1 or 2; a dup2 onto itself then clears its close-on-exec flag, and the
  // other end, if it sits below 3, is closed at exec.
  bool close_other_descriptors(const Pipe& out, const Pipe& err,
                               const SpawnActions& extra) noexcept {
    posix_spawn_file_actions_t* actions = actions_.get();
    return posix_spawn_file_actions_adddup2(actions, out.write_end.get(), STDOUT_FILENO) == 0 &&
           posix_spawn_file_actions_adddup2(actions, err.write_end.get(), STDERR_FILENO) == 0 &&
           extra.add_closefrom(actions, STDERR_FILENO + 1) == 0;
  }

  // Only a Mac runs this (platform::spawn_closes_by_default): a spawn that
  // closes every descriptor its file actions do not name gets the child's
  // three. Standard input is passed on as the other systems pass it, when it
  // is open and not close-on-exec (so never when one of the run's own pipe ends
  // took its place); an output pipe's write end goes onto its stream by dup2,
  // or is passed on as it is when it already sits there.
  bool name_child_descriptors(const Pipe& out, const Pipe& err) noexcept {
    posix_spawn_file_actions_t* actions = actions_.get();
    const int stdin_flags = fcntl(STDIN_FILENO, F_GETFD);
    const bool pass_stdin = stdin_flags >= 0 && (stdin_flags & FD_CLOEXEC) == 0;
    auto put = [actions](int fd, int target) {
      return (fd == target ? platform::add_inherit(actions, fd)
                           : posix_spawn_file_actions_adddup2(actions, fd, target)) == 0;
    };
    return (!pass_stdin || platform::add_inherit(actions, STDIN_FILENO) == 0) &&
           put(out.write_end.get(), STDOUT_FILENO) && put(err.write_end.get(), STDERR_FILENO);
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

}  // namespace

void SpawnLock::take() noexcept {
  static pthread_once_t fork_handler = PTHREAD_ONCE_INIT;
  pthread_once(&fork_handler, [] { pthread_atfork(nullptr, nullptr, restart_spawn_lock); });
  held_ = pthread_mutex_lock(&spawn_mutex) == 0;
}

void SpawnLock::give_back() noexcept {
  if (held_) pthread_mutex_unlock(&spawn_mutex);
  held_ = false;
}

bool open_cloexec_pipe(int fds[2]) noexcept {
  if constexpr (platform::atomic_cloexec_pipes) return platform::pipe_cloexec(fds) == 0;
  if (pipe(fds) != 0) return false;
  if (fcntl(fds[0], F_SETFD, FD_CLOEXEC) == 0 && fcntl(fds[1], F_SETFD, FD_CLOEXEC) == 0)
    return true;
  const int error = errno;
  close(fds[0]);
  close(fds[1]);
  errno = error;
  return false;
}

bool make_pipe(Pipe& pipe) noexcept {
  int fds[2];
  if (!open_cloexec_pipe(fds)) return false;
  pipe.read_end = UniqueFd(fds[0]);
  pipe.write_end = UniqueFd(fds[1]);
  // A new read end has no other status flag to keep.
  return fcntl(pipe.read_end.get(), F_SETFL, O_NONBLOCK) == 0;
}

int enlarge_output_pipe(const Pipe& out) noexcept {
  if constexpr (!platform::resizable_pipes) return 0;
  const int size = platform::set_pipe_size(out.read_end.get(), output_pipe_size);
  return size > 0 ? size : platform::pipe_size(out.read_end.get());
}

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
  char* const* envp =
      query.environment ? given_environment.data() : platform::process_environment();

  Starter starter(query, out, err, argv.data(), envp);
  if (!searched) return starter.start(program.c_str());

  // `subprocess.run`'s lookup of a bare name: each search path entry in order, every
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
        // An empty entry is the working directory, as `os.path.join` joins them.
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

void withhold(unsigned fallbacks) noexcept {
  withheld_fallbacks.store(fallbacks, std::memory_order_relaxed);
}

}  // namespace tarnel::git
