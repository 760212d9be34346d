// Measures how long the launcher window takes from process start to the first painted frame of
// the launcher's own page: the window program (with a stub back end) is started N times, and the
// time from spawning it to its "PAINT" line is taken. Needs a display (run it under xvfb-run).
//
//   first_paint_bench [runs]      (default 10; the first half with a fresh data folder each
//                                  time, the second half reusing one)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Milliseconds from spawn to the PAINT line, or -1.
double one_run(const std::string& data_dir) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string probe = QELVO_SHELL_PROBE;
  std::vector<std::string> args = {
      probe,       "--data", data_dir,    "--page", "ui", "--quit-after-paint",
      "--hold-ms", "0",      "--timeout", "60"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  auto start = Clock::now();
  int rc = posix_spawn(&pid, probe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  double ms = -1;
  FILE* out = fdopen(fds[0], "r");
  char line[4096];
  while (out != nullptr && std::fgets(line, sizeof line, out) != nullptr) {
    if (ms < 0 && std::string(line).rfind("PAINT ", 0) == 0)
      ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  if (out != nullptr) fclose(out);
  int status = 0;
  waitpid(pid, &status, 0);
  return ms;
}

void summarise(const char* label, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  std::printf("%-28s runs %zu  median %.0f ms  min %.0f ms  max %.0f ms\n", label, v.size(),
              v[v.size() / 2], v.front(), v.back());
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "needs a display: xvfb-run -a %s\n", argv[0]);
    return 2;
  }
  int runs = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
  char pattern[] = "/tmp/qelvo-first-paint-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  fs::path root = pattern;
  std::vector<double> cold, warm;
  for (int i = 0; i < runs; ++i) {
    bool fresh = i < runs / 2;
    fs::path data = fresh ? root / ("fresh-" + std::to_string(i)) : root / "reused";
    double ms = one_run(data.string());
    if (ms < 0) {
      std::fprintf(stderr, "run %d: no first paint\n", i);
      continue;
    }
    (fresh ? cold : warm).push_back(ms);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  std::printf("start to first paint of the launcher page\n");
  summarise("fresh data folder", cold);
  summarise("existing data folder", warm);
  return cold.empty() && warm.empty() ? 1 : 0;
}
