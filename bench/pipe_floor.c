/* The pipe floor: the least a reader of git's output can pay per query.
 *
 * Runs a list of git commands one after the other in one directory, each with
 * its standard output on a pipe that is read to end-of-file into one reused
 * buffer (the bytes are dropped) and then waited for. Standard input and
 * standard error are inherited. Nothing else is done per command: no PATH
 * search of our own (posix_spawnp), no environment copy, no poll.
 *
 *   pipe_floor DIRECTORY COMMAND-FILE
 *
 * COMMAND-FILE holds the commands in order: each argument ends with a NUL
 * byte, and an empty argument ends a command. The environment is this
 * process's own. Prints the wall time of the whole loop in nanoseconds, and
 * exits 1 if a command could not be started or was not left to exit (killed by a signal).
 *
 * Built by bench/floor.py with `cc -O2`.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static char buffer[1 << 16];

static char* read_file(const char* path, size_t* size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return NULL;
  char* data = malloc((size_t)st.st_size + 1);
  size_t got = 0;
  while (data != NULL && got < (size_t)st.st_size) {
    ssize_t n = read(fd, data + got, (size_t)st.st_size - got);
    if (n <= 0) {
      free(data);
      data = NULL;
      break;
    }
    got += (size_t)n;
  }
  close(fd);
  *size = got;
  return data;
}

/* The argument vectors of the commands, each ended by NULL, in one array
 * ended by a second NULL. */
static char** split_commands(char* data, size_t size) {
  char** argv = malloc((size + 2) * sizeof(char*));
  size_t count = 0;
  for (size_t at = 0; argv != NULL && at < size;) {
    size_t length = strnlen(data + at, size - at);
    argv[count++] = length == 0 ? NULL : data + at;
    at += length + 1;
  }
  if (argv != NULL) argv[count] = NULL;
  return argv;
}

/* Runs one command with its output read to end-of-file; 0 when it exited 0. */
static int run_one(char* const* argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_t pid;
  int err = posix_spawnp(&pid, argv[0], &actions, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (err != 0) {
    close(fds[0]);
    return -1;
  }
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno != EINTR) break;
  }
  close(fds[0]);
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A command that exits with a failure status is part of the work (a checkpoint file that is
  // not there); only one that git did not finish is a failure of the floor.
  return WIFEXITED(status) ? 0 : -1;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: pipe_floor DIRECTORY COMMAND-FILE\n");
    return 2;
  }
  size_t size = 0;
  char* data = read_file(argv[2], &size);
  char** commands = data == NULL ? NULL : split_commands(data, size);
  if (commands == NULL || chdir(argv[1]) != 0) {
    perror("pipe_floor");
    return 2;
  }
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (char** command = commands; *command != NULL;) {
    if (run_one(command) != 0) {
      fprintf(stderr, "pipe_floor: %s %s failed\n", command[0], command[1]);
      return 1;
    }
    while (*command != NULL) ++command;
    ++command;
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  long long ns = (long long)(end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
  printf("%lld\n", ns);
  free(commands);
  free(data);
  return 0;
}
