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
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "adapter/fork_exec.h"
#include "adapter/git_environment.h"
#include "adapter/git_query.h"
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
    if (extra.add_closefrom == nullptr || (cwd_ != nullptr && extra.add_chdir == nullptr))
      return false;
    if (!actions_.ok() || !attr_.ok()) return false;
    // With a standard stream closed in this process, a write end may already sit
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

}  // namespace

bool make_pipe(Pipe& pipe) noexcept {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  pipe.read_end = UniqueFd(fds[0]);
  pipe.write_end = UniqueFd(fds[1]);
  // A new read end has no other status flag to keep.
  return fcntl(pipe.read_end.get(), F_SETFL, O_NONBLOCK) == 0;
}

int enlarge_output_pipe(const Pipe& out) noexcept {
  const int size = fcntl(out.read_end.get(), F_SETPIPE_SZ, output_pipe_size);
  return size > 0 ? size : fcntl(out.read_end.get(), F_GETPIPE_SZ);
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
  char* const* envp = query.environment ? given_environment.data() : environ;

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
