// Runs the real vocarta binary as a child process in a program directory of
// its own, and watches what it writes.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../support/test_ports.h"

namespace service_test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

// A fresh directory holding a copy of the binary: the service takes the
// executable's directory as its program directory.
class ProgramDir {
 public:
  ProgramDir() {
    std::string tmpl = (fs::temp_directory_path() / "vocarta-service-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr)
      std::abort();
    dir = tmpl;
    fs::copy_file(VOCARTA_BINARY, Binary());
    fs::permissions(Binary(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  }
  ~ProgramDir() {
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, ec);
    fs::remove_all(dir, ec);
  }
  ProgramDir(const ProgramDir&) = delete;
  ProgramDir& operator=(const ProgramDir&) = delete;

  fs::path Path() const { return dir; }
  fs::path Binary() const { return dir / "vocarta"; }
  fs::path operator/(const std::string& name) const { return dir / name; }

 private:
  fs::path dir;
};

// A "Parameters" section whose web server listens on a free port (the
// default 42420 would be shared by every run at once).
inline void WriteParameters(const ProgramDir& dir, const std::string& lines = "") {
  WriteFile(dir / "vocarta.ini", "[Parameters]\nHTTP Port=" + std::to_string(test_ports::FreePort()) + "\n" + lines);
}

struct Exit {
  bool ended = false;   // the process is gone (and reaped)
  bool exited = false;  // it exited (rather than being killed by a signal)
  int code = -1;        // exit code, or minus the signal number
  long milliseconds = 0;  // from the stop request (or the start) to the exit
};

inline Exit WaitForExit(pid_t pid, Clock::time_point since, milliseconds timeout) {
  Exit result;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      result.ended = true;
      result.milliseconds = std::chrono::duration_cast<milliseconds>(Clock::now() - since).count();
      result.exited = WIFEXITED(status);
      result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      return result;
    }
    if (r < 0 || Clock::now() > deadline)
      return result;
    usleep(5000);
  }
}

struct RunOptions {
  bool asNobody = false;  // drop root (a directory mode means nothing to root)
  // Standard error taken for a stream into the journal, as systemd starts a service.
  bool journalStream = false;
  // More of the environment, "NAME=value".
  std::vector<std::string> env = {};
};

class ServiceRun {
 public:
  ServiceRun(const ProgramDir& dir, std::vector<std::string> args, RunOptions opts = RunOptions()) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
      std::abort();
    std::string binary = dir.Binary().string();
    std::vector<char*> argv;
    argv.push_back(binary.data());
    for (std::string& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    started = Clock::now();
    pid = fork();
    if (pid == 0) {
      // A test runner that dies takes its service with it.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      int null = open("/dev/null", O_RDONLY);
      dup2(null, STDIN_FILENO);
      for (const std::string& e : opts.env)
        putenv(const_cast<char*>(e.c_str()));
      if (opts.journalStream) {
        struct stat st {};
        fstat(STDERR_FILENO, &st);
        std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
        setenv("JOURNAL_STREAM", stream.c_str(), 1);
      }
      // Run from elsewhere: the service must find its program directory itself.
      if (chdir("/") != 0)
        _exit(120);
      if (opts.asNobody && geteuid() == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
          _exit(121);
      }
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    outFd = out[0];
    errFd = err[0];
  }

  ~ServiceRun() {
    if (pid > 0 && !reaped) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (outFd >= 0)
      close(outFd);
    if (errFd >= 0)
      close(errFd);
  }
  ServiceRun(const ServiceRun&) = delete;
  ServiceRun& operator=(const ServiceRun&) = delete;

  pid_t Pid() const { return pid; }

  // Reads output until `text` shows in stdout or stderr, the child closes
  // both, or the timeout passes.
  bool WaitForOutput(const std::string& text, milliseconds timeout = milliseconds(10000)) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      if (stdoutText.find(text) != std::string::npos || stderrText.find(text) != std::string::npos)
        return true;
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || !Pump(static_cast<int>(left)))
        return stdoutText.find(text) != std::string::npos || stderrText.find(text) != std::string::npos;
    }
  }

  // Waits for the child to end by itself, collecting all it writes.
  Exit WaitForExit(milliseconds timeout = milliseconds(10000)) { return Finish(started, timeout); }

  // Sends `sig` and waits for the exit.
  Exit Stop(int sig, milliseconds timeout = milliseconds(10000)) {
    auto since = Clock::now();
    kill(pid, sig);
    return Finish(since, timeout);
  }

  void Signal(int sig) { kill(pid, sig); }

  const std::string& Stdout() const { return stdoutText; }
  const std::string& Stderr() const { return stderrText; }

 private:
  Exit Finish(Clock::time_point since, milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    // Drain the pipes while waiting, so a chatty child never blocks on them.
    while (Pump(50) && Clock::now() < deadline) {
    }
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    Exit e = service_test::WaitForExit(pid, since, left.count() > 0 ? left : milliseconds(0));
    if (e.ended)
      reaped = true;
    while (Pump(0)) {
    }
    return e;
  }

  // One poll round; false once both pipes are at their end.
  bool Pump(int timeoutMs) {
    pollfd fds[2];
    int n = 0;
    if (outFd >= 0)
      fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0)
      fds[n++] = {errFd, POLLIN, 0};
    if (n == 0)
      return false;
    if (poll(fds, n, timeoutMs) <= 0)
      return true;
    for (int i = 0; i < n; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
        continue;
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof(buf));
      bool isOut = fds[i].fd == outFd;
      if (got > 0) {
        (isOut ? stdoutText : stderrText).append(buf, static_cast<size_t>(got));
      } else {
        close(fds[i].fd);
        (isOut ? outFd : errFd) = -1;
      }
    }
    return true;
  }

  pid_t pid = -1;
  bool reaped = false;
  int outFd = -1;
  int errFd = -1;
  Clock::time_point started;
  std::string stdoutText;
  std::string stderrText;
};

}  // namespace service_test
