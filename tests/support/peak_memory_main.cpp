// vorly-peak-memory FILE PROGRAM ARGS...: runs the program and writes the
// peak resident set size it reached, in KiB, and its wall-clock time, in
// nanoseconds, to FILE as one line: "KIB NS". The program is started
// from this small process, so that its figure is its own and not that of a
// large parent it was forked from. Ends with the program's exit status (128 +
// the signal number when a signal ended it).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vorly-peak-memory FILE PROGRAM ARGS...\n");
    return 2;
  }
  timespec start {};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t child = ::fork();
  if (child < 0) {
    std::perror("vorly-peak-memory: fork");
    return 126;
  }
  if (child == 0) {
    ::execv(argv[2], argv + 2);
    std::perror("vorly-peak-memory: exec");
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  while (::wait4(child, &status, 0, &usage) < 0) {
  }
  timespec end {};
  ::clock_gettime(CLOCK_MONOTONIC, &end);
  long long elapsed = (end.tv_sec - start.tv_sec) * 1'000'000'000LL + (end.tv_nsec - start.tv_nsec);
  if (FILE* out = std::fopen(argv[1], "w")) {
    std::fprintf(out, "%ld %lld\n", usage.ru_maxrss, elapsed);
    std::fclose(out);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}
