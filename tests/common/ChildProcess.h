// SPDX-License-Identifier: MIT
// A child process of a test: a function run in a fork, or a program run with
// its arguments, with pipes to its standard input and from its standard
// output where asked. How it ended is one number (its exit status, or 128 +
// the signal that ended it), and the status as waitpid gave it for a test that
// must tell an exit with 128 + n from death by signal n; a child still running
// when its handle goes is killed and reaped, so no test leaves one behind.
#ifndef TESTS_COMMON_CHILDPROCESS_H
#define TESTS_COMMON_CHILDPROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace testchild {

// The status waitpid gives as one number: the exit status, or 128 + the signal.
inline int EndStatus(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The pipes a child gets: to its standard input, from its standard output.
enum Pipes : unsigned { NO_PIPES = 0, PIPE_INPUT = 1, PIPE_OUTPUT = 2 };

class Child {
 public:
  Child() = default;
  ~Child() {
    if (pid_ > 0) Kill();
    CloseInput();
    if (output_ != nullptr) std::fclose(output_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Runs body in a forked child, which ends with _exit of what it returns;
  // false when no child could be started.
  bool Fork(const std::function<int()>& body, unsigned pipes = NO_PIPES) {
    return Start(pipes, [&] { _exit(body()); });
  }

  // Runs the program argv[0] (a path: no search) with argv in a child, after
  // setup (run in the child; false ends it with status 126). A program that
  // cannot be run ends it with status 127.
  bool Exec(const std::vector<std::string>& argv, unsigned pipes = NO_PIPES,
            const std::function<bool()>& setup = nullptr) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return Start(pipes, [&] {
      if (setup && !setup()) _exit(126);
      execv(args[0], args.data());
      _exit(127);
    });
  }

  pid_t Pid() const { return pid_; }

  // Writes text to the child's standard input; false when it cannot.
  bool Send(const std::string& text) {
    size_t done = 0;
    while (input_ >= 0 && done < text.size()) {
      const ssize_t n = write(input_, text.data() + done, text.size() - done);
      if (n <= 0) return false;
      done += size_t(n);
    }
    return input_ >= 0;
  }
  void CloseInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }

  // The next line of the child's standard output, without its new line;
  // false at the end of the output.
  bool ReadLine(std::string* line) {
    line->clear();
    if (output_ == nullptr) return false;
    for (int c; (c = std::fgetc(output_)) != EOF;) {
      if (c == '\n') return true;
      line->push_back(static_cast<char>(c));
    }
    return !line->empty();
  }
  // The rest of the child's standard output, up to its end.
  std::string ReadAll() {
    std::string text;
    char buffer[4096];
    for (size_t n; output_ != nullptr && (n = std::fread(buffer, 1, sizeof buffer, output_)) > 0;)
      text.append(buffer, n);
    return text;
  }

  // Waits for the child to end: EndStatus, -1 when there is no child. With
  // `usage`, also the resources it used.
  int Wait(rusage* usage = nullptr) {
    if (pid_ <= 0) return -1;
    int status = 0;
    rusage ignored{};
    const pid_t got = wait4(pid_, &status, 0, usage != nullptr ? usage : &ignored);
    pid_ = -1;
    if (got <= 0) return -1;
    waitStatus_ = status;
    return EndStatus(status);
  }
  // The status of the last wait that reaped the child, as waitpid gave it
  // (WIFEXITED, WTERMSIG...); -1 before one.
  int WaitStatus() const { return waitStatus_; }
  // Waits at most `seconds`; a child still running then is killed, and -1.
  int WaitWithin(double seconds) {
    for (double waited = 0; pid_ > 0 && waited < seconds; waited += 0.01) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        waitStatus_ = status;
        return EndStatus(status);
      }
      usleep(10000);
    }
    Kill();
    return -1;
  }
  // Sends the signal and waits: EndStatus.
  int Kill(int signal = SIGKILL) {
    if (pid_ <= 0) return -1;
    kill(pid_, signal);
    return Wait();
  }

 private:
  bool Start(unsigned pipes, const std::function<void()>& child) {
    if (pid_ > 0) return false;
    // Close-on-exec, so that no other child holds them open; dup2 clears it
    // on the child's 0 and 1.
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (((pipes & PIPE_INPUT) != 0 && pipe2(in, O_CLOEXEC) != 0) ||
        ((pipes & PIPE_OUTPUT) != 0 && pipe2(out, O_CLOEXEC) != 0))
      return Abandon(in, out);
    // What stdio holds for the test's own output would be written twice.
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) return Abandon(in, out);
    if (pid_ == 0) {
      if ((in[0] >= 0 && dup2(in[0], 0) < 0) || (out[1] >= 0 && dup2(out[1], 1) < 0)) _exit(126);
      for (int fd : {in[0], in[1], out[0], out[1]})
        if (fd > 2) close(fd);
      child();
      _exit(127);
    }
    if (in[0] >= 0) close(in[0]);
    if (out[1] >= 0) close(out[1]);
    input_ = in[1];
    if (out[0] >= 0) output_ = fdopen(out[0], "r");
    return true;
  }
  bool Abandon(const int* in, const int* out) {
    for (int fd : {in[0], in[1], out[0], out[1]})
      if (fd >= 0) close(fd);
    pid_ = -1;
    return false;
  }

  pid_t pid_ = -1;
  int waitStatus_ = -1;
  int input_ = -1;
  FILE* output_ = nullptr;
};

}  // namespace testchild

#endif
