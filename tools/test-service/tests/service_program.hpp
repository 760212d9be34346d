// The qelvo-test-service program started by a test: its standard output and error go to a file,
// from which the base URL is read; stop() ends it with SIGTERM and answers its exit status.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qelvo::test_service {

class ServiceProgram {
 public:
  // Starts the program with `args` (after its path); `out` receives its standard output and error.
  ServiceProgram(const std::vector<std::string>& args, const std::filesystem::path& out)
      : out_(out) {
    const std::string program = QELVO_TEST_SERVICE_PROGRAM;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ServiceProgram() {
    if (pid_ > 0) stop();
  }
  ServiceProgram(const ServiceProgram&) = delete;
  ServiceProgram& operator=(const ServiceProgram&) = delete;

  pid_t pid() const { return pid_; }

  // The first output line that begins with `prefix`, without the prefix; empty after 60 s.
  std::string wait_line(const std::string& prefix) const {
    for (int i = 0; i < 2400; ++i) {
      std::ifstream in(out_);
      std::string line;
      while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return {};
  }
  // "https://127.0.0.1:<port>/", or empty when it did not start.
  std::string base_url() const { return wait_line("listening on "); }

  // Everything the program wrote so far.
  std::string output() const {
    std::ifstream in(out_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // The wait status once the program has ended by itself, at most `limit` later; -1 when it still
  // runs then.
  int wait_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // SIGTERM and the wait status.
  int stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  std::filesystem::path out_;
  pid_t pid_ = -1;
};

}  // namespace qelvo::test_service
