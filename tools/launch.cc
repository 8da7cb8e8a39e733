// How the sweep starts a run: the program, with the sweep's death as its own
// (a parent-death signal), so that a sweep killed outright leaves no run
// behind. A Python process can set that signal only in a fork of itself, a
// copy of the whole sweep, which took 3 ms more of every run than the exec of
// this program (an Intel Xeon guest, family 6, model 167).
//
//   launch PARENT PROGRAM [ARG...]
//
// Sets the signal, makes sure that PARENT, the sweep, did not die before it
// took hold, and becomes PROGRAM, searched for in PATH where it has no slash.
// Where PROGRAM cannot be run: "launch: cannot run: <why>" on standard error
// and exit status 127.

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PARENT PROGRAM [ARG...]\n", argv[0]);
    return 2;
  }
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != static_cast<pid_t>(std::strtol(argv[1], nullptr, 10))) return 1;
  execvp(argv[2], argv + 2);
  std::fprintf(stderr, "launch: cannot run: %s\n", std::strerror(errno));
  return 127;
}
