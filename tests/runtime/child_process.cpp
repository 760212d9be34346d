/*
 * Runs a program with its three standard streams on pipes, so a caller can exchange lines with it
 * and collect its output within a time limit. Both output ends are non-blocking, and drain moves
 * what they hold into a buffer per stream. read_line moves finished lines from out_buffer_ to
 * taken_out_, and finish joins the two again, so lines already read still appear in the result.
 * finish also reaps the child, which leaves the destructor only descriptors to close.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qelvo::testing {
namespace {

// Needs a non-blocking descriptor: on a blocking one the last read would wait for more output
// instead of returning.
void drain(int fd, std::string& into) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    return;  // 0 (end), EAGAIN or an error
  }
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int in[2], out[2], err[2];
  // O_CLOEXEC drops the pipe ends at execve, while the dup2 copies on 0 to 2 stay open. Otherwise
  // the child would hold the write end of its own input and never see it end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    return;
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // env_text is complete before its pointers are taken, since growing it could move the strings.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  ::fcntl(out_, F_SETFL, O_NONBLOCK);
  ::fcntl(err_, F_SETFL, O_NONBLOCK);
  ::signal(SIGPIPE, SIG_IGN);
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

// A write may accept only part of the text, so the loop goes on from there. SIGPIPE is ignored, so
// a child that has gone shows as an error and ends the loop.
void Child::write_stdin(const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0 && in_ >= 0) {
    const ssize_t n = ::write(in_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void Child::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The buffer is searched before the clock is read, so a line already received is returned even
    // when the limit is zero.
    const auto nl = out_buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_buffer_.substr(0, nl);
      // With "ab\ncd" buffered, the caller gets "ab", taken_out_ gains "ab\n" and "cd" waits for
      // its line feed.
      taken_out_ += out_buffer_.substr(0, nl + 1);
      out_buffer_.erase(0, nl + 1);
      return line;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    const int wait_ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
    if (::poll(&p, 1, wait_ms) <= 0) continue;
    const std::size_t before = out_buffer_.size();
    drain(out_, out_buffer_);
    if (out_buffer_.size() == before && (p.revents & (POLLHUP | POLLERR))) return std::nullopt;
  }
}

const std::string& Child::err_so_far() {
  if (err_ >= 0) drain(err_, err_buffer_);
  return err_buffer_;
}

ChildResult Child::finish(std::chrono::milliseconds limit) {
  close_stdin();
  ChildResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  bool ended = false;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    ::poll(fds, 2, 50);
    // Draining while waiting matters: a child blocked on a full pipe would never exit.
    drain(out_, out_buffer_);
    drain(err_, err_buffer_);
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      ended = true;
      break;
    }
  }
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    result.exit_code = -1;
  } else if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else {
    // A child ended by signal 9 gives 137, as a shell reports it.
    result.exit_code = 128 + WTERMSIG(status);
  }
  // The process is reaped, so the destructor must not signal a number the system may reuse.
  pid_ = -1;
  // What is left in the pipes after the end (bounded: a helper that outlives the child may keep a
  // pipe open).
  const auto tail_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
  bool out_open = true, err_open = true;
  while ((out_open || err_open) && std::chrono::steady_clock::now() < tail_deadline) {
    // poll skips negative descriptors, so a stream that has ended no longer wakes it.
    pollfd fds[2] = {{out_open ? out_ : -1, POLLIN, 0}, {err_open ? err_ : -1, POLLIN, 0}};
    if (::poll(fds, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!fds[i].revents) continue;
      std::string& into = i == 0 ? out_buffer_ : err_buffer_;
      char buffer[4096];
      const ssize_t n = ::read(i == 0 ? out_ : err_, buffer, sizeof buffer);
      if (n > 0) {
        into.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        (i == 0 ? out_open : err_open) = false;
      }
    }
  }
  result.out = taken_out_ + out_buffer_;
  result.err = err_buffer_;
  return result;
}

ChildResult run_child(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env, const std::string& input,
                      std::chrono::milliseconds limit) {
  Child child(argv, env);
  child.write_stdin(input);
  return child.finish(limit);
}

}  // namespace qelvo::testing
