// Forked children for the tests of the fork handlers: the child runs a check and exits with
// its value (0: every check held); the parent waits for it at most 60 s (then it is killed).
// A child never starts a thread (ThreadSanitizer forbids that after a multithreaded fork).
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tandrel_test {

// The child's exit status (128 + signal when a signal ended it), or -1 when it was still
// running after 60 s, -2 when the fork failed.
inline int reap(pid_t pid) {
  for (int i = 0; i < 6000; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// Forks a child that exits with check()'s value; the child's exit status as reap() gives it.
template <class Check>
int in_child(Check&& check) {
  const pid_t pid = ::fork();
  if (pid < 0) return -2;
  if (pid == 0) {
    ::alarm(30);  // a hang ends the child
    ::_exit(check());
  }
  return reap(pid);
}

}  // namespace tandrel_test
