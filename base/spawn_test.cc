#include "base/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/test_support.h"

extern char** environ;

// The cases change the process's own signal dispositions: each runs in a
// child of its own (a death test) and ends with 0 only when every check held.

namespace {

void onSignal(int) {}

// The hexadecimal mask of one "SigXxx:" line of /proc/PID/status.
unsigned long long statusMask(const std::string& status, const char* field) {
  const size_t at = status.find(std::string("\n") + field + ":");
  if (at == std::string::npos) return ~0ull;
  return strtoull(status.c_str() + at + strlen(field) + 2, nullptr, 16);
}

unsigned long long bit(int sig) { return 1ull << (sig - 1); }

// The program starts with the mask it was given, the named signals at
// their default and the others as they were, in a group of its own.
void childStartsAsSettingsSay() {
  int out[2];
  CHECK_OR_EXIT(pipe(out) == 0);
  signal(SIGUSR1, SIG_IGN);  // stays ignored
  signal(SIGUSR2, SIG_IGN);  // goes back to the default
  signal(SIGTERM, onSignal);
  sigset_t parentMask;
  sigemptyset(&parentMask);
  sigaddset(&parentMask, SIGALRM);
  sigprocmask(SIG_BLOCK, &parentMask, nullptr);

  SpawnSettings settings;
  sigemptyset(&settings.mask);
  sigaddset(&settings.mask, SIGWINCH);
  sigemptyset(&settings.toDefault);
  sigaddset(&settings.toDefault, SIGTERM);
  sigaddset(&settings.toDefault, SIGUSR2);
  settings.newGroup = true;
  // The program writes where the test reads (less than a pipe holds): the
  // test's stdout for its time.
  const int savedOut = dup(STDOUT_FILENO);
  dup2(out[1], STDOUT_FILENO);
  close(out[1]);
  const char* argv[] = {"cat", "/proc/self/status", "/proc/self/stat", nullptr};
  pid_t child = -1;
  const int error = spawnProgram("/bin/cat", const_cast<char**>(argv), environ, settings, child);
  dup2(savedOut, STDOUT_FILENO);
  CHECK_OR_EXIT(error == 0 && child > 0);
  int status = 0;
  CHECK_OR_EXIT(waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                WEXITSTATUS(status) == 0);

  std::string text;
  char piece[4096];
  for (ssize_t got; (got = read(out[0], piece, sizeof piece)) > 0;) text.append(piece, got);
  CHECK_OR_EXIT(!text.empty());
  const unsigned long long blocked = statusMask(text, "SigBlk");
  CHECK_OR_EXIT((blocked & bit(SIGWINCH)) != 0);
  CHECK_OR_EXIT((blocked & bit(SIGALRM)) == 0);
  const unsigned long long ignored = statusMask(text, "SigIgn");
  CHECK_OR_EXIT((ignored & bit(SIGUSR1)) != 0);
  CHECK_OR_EXIT((ignored & bit(SIGUSR2)) == 0);
  // stat: "PID (cat) STATE PPID PGRP ...".
  int group = 0;
  CHECK_OR_EXIT(sscanf(text.c_str() + text.rfind(')'), ") %*c %*d %d", &group) == 1);
  CHECK_OR_EXIT(group == child);
  // The parent's own mask is as it was.
  sigset_t now;
  sigprocmask(SIG_SETMASK, nullptr, &now);
  CHECK_OR_EXIT(sigismember(&now, SIGALRM) == 1 && sigismember(&now, SIGWINCH) == 0);
  exit(0);
}

}  // namespace

TEST(SpawnProgram, TheChildStartsWithTheMaskAndDispositionsItWasGiven) {
  EXPECT_EXIT(childStartsAsSettingsSay(), testing::ExitedWithCode(0), "");
}

TEST(SpawnProgram, WhatTheProgramCannotStartWithIsTheErrorAndNoChildStays) {
  const std::string tooLong(200 * 1024, 'x');  // past the kernel's limit on one argument
  struct Case {
    const char* path;
    const char* argument;
    int error;
  } cases[] = {
      {"/nonexistent/program", "x", ENOENT},
      {"/bin/true", tooLong.c_str(), E2BIG},
  };
  SpawnSettings settings;
  sigprocmask(SIG_SETMASK, nullptr, &settings.mask);
  sigemptyset(&settings.toDefault);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const char* argv[] = {"program", c.argument, nullptr};
    pid_t child = 0;
    EXPECT_EQ(spawnProgram(c.path, const_cast<char**>(argv), environ, settings, child), c.error);
    EXPECT_EQ(child, -1);
    // The failed child was collected.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}
