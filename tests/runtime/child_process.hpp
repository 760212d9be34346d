// Starting the launcher programs as child processes for the tests: environment, standard input,
// captured output, a bounded wait.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qelvo::testing {

struct ChildResult {
  int exit_code = -1;  // -1 when it did not end in time (it is then killed)
  std::string out;
  std::string err;
};

class Child {
 public:
  // Starts `argv` with exactly `env`; standard input stays open until close_stdin().
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void write_stdin(const std::string& text);
  void close_stdin();
  // One line of standard output (without the line feed), or none after `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  // What the child has written on standard error so far, read without waiting; finish() still
  // answers all of it.
  const std::string& err_so_far();
  // Closes standard input and waits at most `limit`; the rest of the output is collected.
  ChildResult finish(std::chrono::milliseconds limit);

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_buffer_;
  std::string err_buffer_;
  std::string taken_out_;
};

// Runs to the end with `input` on standard input.
ChildResult run_child(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env, const std::string& input,
                      std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace qelvo::testing
