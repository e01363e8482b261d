#pragma once

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs the built zelta-vexad with exactly the given argument vector and
// environment, and collects what it writes and how it ends.
struct program_result_t {
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;   // the signal that killed it, if any
  std::string out;
  std::string err;
};

// Which output descriptor, if any, is a pipe whose reader has gone.
enum class gone_reader_t { none, out, err };

inline std::string vexad_path() {
  const char* dir = std::getenv("VX_BUILD_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/src/core/zelta-vexad";
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// argv[0] may differ from the file run; `env` ("NAME=value") is all the
// environment the program gets; an empty `cwd` keeps the test's own, an empty
// `file` runs the built executable.
inline program_result_t run_program(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                                    const std::string& cwd = "", const std::string& file_to_run = "",
                                    gone_reader_t gone = gone_reader_t::none) {
  char out_name[] = "/tmp/vx_core_out_XXXXXX";
  char err_name[] = "/tmp/vx_core_err_XXXXXX";
  int out_fd = ::mkstemp(out_name);
  int err_fd = ::mkstemp(err_name);
  int broken[2] = {-1, -1};
  if (gone != gone_reader_t::none) {
    (void)::pipe(broken);
    ::close(broken[0]);
  }
  std::string file = file_to_run.empty() ? vexad_path() : file_to_run;
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(gone == gone_reader_t::out ? broken[1] : out_fd, 1);
    ::dup2(gone == gone_reader_t::err ? broken[1] : err_fd, 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(200);
    ::alarm(20);  // a hung run fails instead of blocking the suite
    ::signal(SIGPIPE, SIG_DFL);  // an ignored SIGPIPE would be inherited
    ::execve(file.c_str(), argv.data(), envp.data());
    ::_exit(201);
  }
  if (broken[1] >= 0) ::close(broken[1]);
  program_result_t result;
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  result.out = read_file(out_name);
  result.err = read_file(err_name);
  ::close(out_fd);
  ::close(err_fd);
  ::unlink(out_name);
  ::unlink(err_name);
  return result;
}
