// Runs one client and reports what it alone cost, as one line on
// descriptor 3: "<exit status or -signal> <start µs> <end µs> <CPU µs>
// <peak RSS KiB> <minor page faults>", times on the monotonic clock. A child's peak RSS counts
// the pages of the process it was forked from, taken at its exec: started
// from this small process rather than from the benchmark, it is the
// client's own. For the same reason anything to preload comes in
// MEASURE_PRELOAD and is preloaded into the client only.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

static long long now_us()
{
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

int main(int argc, char **argv)
{
  if (argc < 2)
    return 2;
  const long long started = now_us();
  pid_t pid = fork();
  if (pid == 0) {
    close(3);
    if (const char *preload = std::getenv("MEASURE_PRELOAD")) {
      setenv("LD_PRELOAD", preload, 1);
      unsetenv("MEASURE_PRELOAD");
    }
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  if (pid < 0)
    return 1;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid)
    return 1;
  const long long ended = now_us();
  auto us = [](const timeval &t) { return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec; };
  FILE *out = fdopen(3, "w");
  if (out == nullptr)
    return 1;
  std::fprintf(out, "%d %lld %lld %lld %ld %ld\n",
               WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status), started, ended,
               us(usage.ru_utime) + us(usage.ru_stime), usage.ru_maxrss, usage.ru_minflt);
  return std::fclose(out) == 0 ? 0 : 1;
}
