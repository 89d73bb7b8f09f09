// Programs a test starts and drives as a user would (a JACK server, a third-party host): found on
// PATH, run in a process group of their own with their output in a log file, and stopped however
// the test ends.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace childproc {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  return false;
}

inline std::string readFile(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The last lines of a log, indented, for a failure message.
inline std::string tail(const fs::path& file, size_t lines) {
  std::stringstream in(readFile(file));
  std::vector<std::string> all;
  for (std::string line; std::getline(in, line);) all.push_back(line);
  std::string out;
  for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += "  | " + all[i] + "\n";
  return out;
}

// The environment of the test with some variables replaced.
inline std::vector<std::string> environment(const std::map<std::string, std::string>& set) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    if (!set.count(kv.substr(0, kv.find('=')))) env.push_back(kv);
  }
  for (const auto& [k, v] : set) env.push_back(k + "=" + v);
  return env;
}

// Who is asked to end first when a child is stopped: the whole group, or the program alone (which
// then ends what it started itself, as a host closing its session does).
enum class Term { group, program };

// A program the test started, in a process group of its own, its output in a log file. It dies
// with the test process (a killed test leaves nothing behind), and the destructor ends the group
// however the test ends.
class Child {
 public:
  Child(std::string name, const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const fs::path& log, const fs::path& cwd, Term term = Term::group)
      : name_(std::move(name)), log_(log), term_(term) {
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      const int nul = open("/dev/null", O_RDONLY);
      dup2(nul, 0);
      dup2(fd, 1);
      dup2(fd, 2);
      if (chdir(cwd.c_str()) != 0) _exit(127);
      execvpe(args[0], args.data(), envp.data());
      _exit(127);
    }
    if (pid_ > 0) setpgid(pid_, pid_);  // also here: no race with a kill of the group
    if (fd >= 0) close(fd);
  }
  ~Child() { stop(std::chrono::seconds(10)); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  const fs::path& log() const { return log_; }

  // Whether it still runs; once it has ended, how (waitpid's status).
  bool running() {
    if (ended_ || pid_ <= 0) return false;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
    return !ended_;
  }
  bool crashed() { return !running() && WIFSIGNALED(status_); }
  bool exitedCleanly() { return !running() && WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }
  bool stopped() const { return stopping_; }  // ended, or ending, on the test's request
  std::string how() {
    if (running()) return name_ + " still runs";
    if (WIFSIGNALED(status_)) return name_ + " died of signal " + std::to_string(WTERMSIG(status_));
    return name_ + " exited with status " + std::to_string(WEXITSTATUS(status_));
  }

  // SIGTERM (to the group or to the program), up to grace for the program to end, then SIGKILL to
  // its group. Returns whether the program itself ended within the grace time.
  bool stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0 || groupKilled_) return true;
    stopping_ = true;
    bool inTime = true;
    if (running()) {
      kill(term_ == Term::group ? -pid_ : pid_, SIGTERM);
      const auto until = Clock::now() + grace;
      while (running() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (running()) {
        inTime = false;
        kill(-pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        ended_ = true;
      }
    }
    kill(-pid_, SIGKILL);  // whatever the program left running in its group, once
    groupKilled_ = true;
    return inTime;
  }

 private:
  std::string name_;
  fs::path log_;
  Term term_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool ended_ = false;
  bool groupKilled_ = false;
  bool stopping_ = false;
};

}  // namespace childproc
