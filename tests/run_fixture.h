// What the tests of real runs under a production machine's faults share
// (tests/signals_test.cc, shared_work_roots_test.cc, stale_roots_test.cc,
// limits_test.cc): a kit whose command does what its first argument says,
// bundles of it, and the processes a run leaves. Each run is checked for
// what it leaves in the test's /tmp.
#pragma once

#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/test_support.h"

// One script for every case: the first argument says what it does. It
// writes what it shows into $SFX_OUT, outside the work root.
inline constexpr char kCommandScript[] =
    "#!/bin/sh\n"
    "out=$SFX_OUT\n"
    "case \"$1\" in\n"
    "tree)\n"
    "  echo $$ > \"$out/script\"\n"
    "  sleep 1000 &\n"
    "  echo $! > \"$out/grandchild\"\n"
    "  touch \"$out/ready\"\n"
    "  wait ;;\n"
    // Handles an interrupt itself, as an installer that cleans up does.
    "trap-int)\n"
    "  trap 'echo cleaned up; exit 3' INT QUIT\n"
    "  echo $$ > \"$out/script\"\n"
    "  touch \"$out/ready\"\n"
    "  while :; do sleep 0.02; done ;;\n"
    // A child deaf to the hangup that a terminal's end sends: only what the
    // stub passes on can end it. Ready once it is deaf, not merely started.
    "hupless-tree)\n"
    "  sh -c 'trap \"\" HUP; echo $$ > \"$1/grandchild\"; touch \"$1/ready\"; exec sleep 1000' "
    "hupless \"$out\" &\n"
    "  wait ;;\n"
    "prompt)\n"
    "  printf 'name? '\n"
    "  read answer\n"
    "  echo \"got $answer\" ;;\n"
    "ignored)\n"
    "  grep SigIgn /proc/$$/status\n"
    "  touch \"$out/ready\"\n"
    "  while [ ! -e \"$out/go\" ]; do sleep 0.01; done ;;\n"
    "quiet)\n"
    "  exec > /dev/null ;;\n"
    "esac\n"
    "touch \"$out/ran\"\n";

inline constexpr char kToolScript[] =
    "#!/bin/sh\n"
    "echo \"tool [$*]\"\n";

class RunFixture : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_TMP();
    makeDirs(temp_ / "kit/bin");
    makeDirs(out());
    writeFile(temp_ / "kit/bin/cmd.sh", kCommandScript, 0755);
    writeFile(temp_ / "kit/bin/tool.sh", kToolScript, 0755);
  }

  std::string out() const { return temp_ / "out"; }

  std::string bundle(const std::string& extraTool = "") {
    std::string path = temp_ / "kit.run";
    makeBundle(temp_ / "kit", "bin/cmd.sh %argv%", path,
               extraTool.empty() ? std::nullopt : std::optional<std::string>(extraTool));
    return path;
  }

  ProcessOptions options(bool newSession = true) const {
    ProcessOptions o;
    o.cwd = temp_.path();
    o.env = {{"SFX_OUT", out()}};
    o.newSession = newSession;
    return o;
  }

  // A bundle whose command checks, some time into its run, that its tree is
  // whole, and says "run N whole" for argument N.
  std::string checkingBundle() {
    writeFile(temp_ / "kit/bin/check.sh",
              "#!/bin/sh\n"
              "sleep 0.05\n"
              "[ -f bin/check.sh ] && [ \"$(cat data)\" = payload ] && echo \"run $1 whole\"\n",
              0755);
    writeFile(temp_ / "kit/data", "payload");
    const std::string kit = temp_ / "kit.run";
    makeBundle(temp_ / "kit", "bin/check.sh %argv%", kit);
    return kit;
  }

  // kit/f0, kit/f1, ... of bytes that do not deflate: a tree that takes its
  // time to unpack, on worker processes where the CPUs are there.
  void writeNoise(int files, size_t size) const {
    uint32_t seed = 12345;
    for (int i = 0; i < files; ++i) {
      std::string data(size, '\0');
      for (char& c : data) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 24);
      writeFile(temp_ / ("kit/f" + std::to_string(i)), data);
    }
  }

  bool ready() const { return exists(out() + "/ready"); }

  pid_t grandchild() const { return atoi(readFile(out() + "/grandchild").c_str()); }
  pid_t script() const { return atoi(readFile(out() + "/script").c_str()); }

  static void expectNothingLeft() { EXPECT_EQ(workRootsInTmp(), std::vector<std::string>{}); }

  ScopedTempDir temp_;
};

// Files that match a pattern now.
std::vector<std::string> globbed(const std::string& pattern);

// Which of HUP, INT, QUIT, TERM and PIPE a SigIgn line of /proc says are
// ignored, as a mask of 1 << (signal - 1).
unsigned long ignoredOf(const std::string& line);

// How many live processes run the program in `path`.
int processesOf(const std::string& path);

// The live processes, but `except`, that run the program in `path`.
std::vector<pid_t> processesRunning(const std::string& path, pid_t except);
