/*
 * Starts a batch of child processes and collects what each printed, how it ended and when. The
 * ToolRuns constructor hands the requests to a thread with its own GLib main context, which spawns
 * them in order, and returns once spawning is over. That thread then runs the context until
 * on_communicated has counted down every started process. wait() joins it before reading the
 * shared results and may be called once; run_tools and run_tool are shorthands for this.
 */
#include "tool_runner.h"

#include <gio/gio.h>

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <stdexcept>

namespace {

template <typename T> struct GObjectDeleter {
  void operator()(T *object) const { g_object_unref(object); }
};
template <typename T> using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

// One per started process, freed by on_communicated. Both pointers must stay valid until then, so
// runs_ is never resized while the thread runs.
struct Pending {
  ToolRun *run;
  int *remaining;
};

// Takes over the caller's reference and drops it. Null gives an empty string.
std::string bytes_to_string(GBytes *bytes)
{
  if (bytes == nullptr)
    return {};
  gsize size = 0;
  const auto *data = static_cast<const char *>(g_bytes_get_data(bytes, &size));
  // Empty GBytes may return null data, which std::string must not be given even with size 0.
  std::string text(data != nullptr ? data : "", size);
  g_bytes_unref(bytes);
  return text;
}

// Called from the main context that the spawning thread iterates, so the counter needs no lock.
void on_communicated(GObject *source, GAsyncResult *result, gpointer user_data)
{
  auto *pending = static_cast<Pending *>(user_data);
  auto *process = G_SUBPROCESS(source);
  ToolRun &run = *pending->run;
  GBytes *out = nullptr;
  GBytes *err = nullptr;

  run.ended_us = g_get_monotonic_time();
  g_subprocess_communicate_finish(process, result, &out, &err, nullptr);
  run.out = bytes_to_string(out);
  run.err = bytes_to_string(err);
  // A process that returns 3 gets exited true and status 3; one killed by SIGKILL gets exited
  // false and signal 9.
  run.exited = g_subprocess_get_if_exited(process);
  if (run.exited)
    run.status = g_subprocess_get_exit_status(process);
  else if (g_subprocess_get_if_signaled(process))
    run.signal = g_subprocess_get_term_sig(process);
  --*pending->remaining;
  delete pending;
}

// How to start a binary built for another machine: empty for a native build.
std::vector<std::string> emulator()
{
  std::vector<std::string> words;
  gchar **parts = g_strsplit(POST_CUE_POINT_EMULATOR, " ", -1);
  // Repeated spaces produce empty parts, which are dropped: "a  b" gives two words, not three.
  for (gchar **part = parts; *part != nullptr; ++part)
    if (**part != '\0')
      words.emplace_back(*part);
  g_strfreev(parts);
  return words;
}

// In the child between fork and exec: system calls only.
void set_up_child(gpointer user_data)
{
  const auto *request = static_cast<const ToolRequest *>(user_data);
  // With cpu_seconds 5, SIGXCPU comes at 5 seconds of processor time and SIGKILL at 6 if the child
  // carries on.
  rlimit cpu{request->cpu_seconds, request->cpu_seconds + 1};
  (void)setrlimit(RLIMIT_CPU, &cpu);
  for (const auto &[resource, value] : request->limits) {
    rlimit limit{value, value};
    (void)setrlimit(resource, &limit);
  }
  // Groups go before the user, since a process that has given up root can no longer change them. A
  // uid of 0 keeps the current user.
  if (request->uid != 0) {
    (void)setgroups(0, nullptr);
    (void)setgid(request->gid);
    (void)setuid(request->uid);
  }
}

// The first numbers after standard input, output and error.
constexpr int kProgramFd = 3;
constexpr int kLibraryDirFd = 4;

// The path through which the child reaches what path names, open in it as
// fd; the path itself when it cannot be opened, so that the start fails.
std::string pass_descriptor(GSubprocessLauncher *launcher, const std::string &path, int fd)
{
  int opened = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (opened < 0)
    return path;
  // The launcher owns opened from here on; the child sees it as fd, so 3 becomes /proc/self/fd/3.
  g_subprocess_launcher_take_fd(launcher, opened, fd);
  return "/proc/self/fd/" + std::to_string(fd);
}

} // namespace

std::string ToolRun::ending() const
{
  if (exited)
    return "exit status " + std::to_string(status);
  if (signal == SIGXCPU)
    return "SIGXCPU: over its processor-time bound, so it spins";
  return "signal " + std::to_string(signal);
}

std::string tool_path()
{
  return POST_CUE_POINT_PATH;
}

ToolRuns::ToolRuns(std::vector<ToolRequest> requests) : runs_(requests.size())
{
  std::promise<void> started;
  std::future<void> spawned = started.get_future();
  // The lambda owns the requests because the child setup gets pointers into them. started is
  // borrowed, which works because the constructor waits below.
  thread_ = std::thread([this, requests = std::move(requests), &started] {
    GMainContext *context = g_main_context_new();
    g_main_context_push_thread_default(context);
    std::vector<GObjectPtr<GSubprocess>> processes;
    int remaining = 0;
    // The first failure stops further starts, but processes already running are still awaited.
    for (size_t i = 0; i < requests.size() && error_.empty(); ++i) {
      const ToolRequest &request = requests[i];
      GObjectPtr<GSubprocessLauncher> launcher(
          g_subprocess_launcher_new(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                                  G_SUBPROCESS_FLAGS_STDERR_PIPE)));
      std::string program = request.program.empty() ? tool_path() : request.program;
      std::vector<std::string> words = emulator();
      // Another user may not be able to reach the build tree (a checkout in
      // a 0700 home): the program and its library directory go to it as
      // open descriptors, which the kernel follows without searching a path.
      const bool by_descriptor = request.uid != 0 && words.empty();
      if (by_descriptor)
        program = pass_descriptor(launcher.get(), program, kProgramFd);
      for (const auto &[name, value] : request.env) {
        if (by_descriptor && name == "LD_LIBRARY_PATH")
          g_subprocess_launcher_setenv(
              launcher.get(), name.c_str(),
              pass_descriptor(launcher.get(), value, kLibraryDirFd).c_str(), TRUE);
        // The loader's variables are for the emulated tool, not the emulator.
        else if (!words.empty() && name.rfind("LD_", 0) == 0)
          words.insert(words.end(), {"-E", name + "=" + value});
        else
          g_subprocess_launcher_setenv(launcher.get(), name.c_str(), value.c_str(), TRUE);
      }
      // Runs after the env loop, so a name in both lists ends up unset.
      for (const auto &name : request.unset)
        g_subprocess_launcher_unsetenv(launcher.get(), name.c_str());
      g_subprocess_launcher_set_child_setup(launcher.get(), set_up_child,
                                            const_cast<ToolRequest *>(&request), nullptr);
      // The order is emulator words, its -E options, program, arguments. argv borrows these
      // strings, so words must not change once it is filled.
      words.push_back(program);
      words.insert(words.end(), request.args.begin(), request.args.end());
      std::vector<const gchar *> argv;
      for (const auto &word : words)
        argv.push_back(word.c_str());
      argv.push_back(nullptr);

      GError *error = nullptr;
      runs_[i].started_us = g_get_monotonic_time();
      GSubprocess *process = g_subprocess_launcher_spawnv(launcher.get(), argv.data(), &error);
      if (process == nullptr) {
        error_ = "cannot start " + program + ": " + error->message;
        g_error_free(error);
        break;
      }
      processes.emplace_back(process);
      // None once GLib has already reaped a process that ended at once.
      const gchar *pid = g_subprocess_get_identifier(process);
      // The 0 keeps pids_ at the same index as the requests.
      pids_.push_back(pid != nullptr ? static_cast<GPid>(g_ascii_strtoll(pid, nullptr, 10)) : 0);
      ++remaining;
      g_subprocess_communicate_async(process, nullptr, nullptr, on_communicated,
                                     new Pending{&runs_[i], &remaining});
    }
    // Reached after a failed start too; otherwise the constructor would wait forever.
    started.set_value();
    while (remaining > 0)
      g_main_context_iteration(context, TRUE);
    processes.clear();
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  });
  spawned.wait();
}

ToolRuns::~ToolRuns()
{
  // False once wait() has joined; otherwise destruction blocks until every process has ended.
  if (thread_.joinable())
    thread_.join();
}

std::vector<ToolRun> ToolRuns::wait()
{
  thread_.join();
  if (!error_.empty())
    throw std::runtime_error(error_);
  return std::move(runs_);
}

bool tool_is_emulated()
{
  return !emulator().empty();
}

double startup_slack_ms()
{
  return tool_is_emulated() ? 2500.0 : 800.0;
}

std::vector<ToolRun> run_tools(std::vector<ToolRequest> requests)
{
  return ToolRuns(std::move(requests)).wait();
}

ToolRun run_tool(ToolRequest request)
{
  // One request gives exactly one result, and a failed start throws before front() is reached.
  return run_tools({std::move(request)}).front();
}
