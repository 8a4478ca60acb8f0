// Hosts where /tmp cannot serve a run: mounted noexec or read-only, full,
// or not the user's to write. Each case lays its places out in a mount
// namespace of its own (tmpfs over /tmp, /var/tmp, /run and /var/cache),
// runs a bundle there with no option given, and lists what stayed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "tests/test_support.h"

namespace {

// Prints where it runs, and fails where its folder cannot execute it.
const char kWhere[] =
    "#!/bin/sh\n"
    "echo \"TEMP=$TEMP\"\n"
    "echo \"AT=$SFX_EXTRACTION_DIR\"\n"
    "echo \"PWD=$(pwd)\"\n";

// The places a run may take, fresh, and the bundles at /mnt, which no place
// is. What follows runs with no TMPDIR and no XDG folders unless it sets them.
const char kLayout[] =
    "set -e\n"
    "mount -t tmpfs -o mode=0755 tmpfs /mnt\n"
    "cd /mnt\n"
    "cp \"$KIT\" /mnt/kit.run\n"
    "cp \"$HOOKED\" /mnt/hooked.run\n"
    "mount -t tmpfs -o mode=1777 tmpfs /tmp\n"
    "mount -t tmpfs -o mode=1777 tmpfs /var/tmp\n"
    "mount -t tmpfs -o mode=0755 tmpfs /run\n"
    "mount -t tmpfs -o mode=0755 tmpfs /var/cache\n"
    "unset TMPDIR XDG_RUNTIME_DIR XDG_CACHE_HOME\n"
    "export HOME=/root\n";

// What stays in any place after the case: one line per work root.
const char kLeftovers[] =
    "set +e\n"
    "find /tmp /var/tmp /run /var/cache -name 'sfxter_*' | sed 's/^/left /'\n";

class HardenedHosts : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_TMP();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount file systems";
    makeDirs(temp_ / "kit");
    writeFile(temp_ / "kit/where.sh", kWhere, 0755);
    // Bytes that do not compress: the copy alone needs a mebibyte.
    std::string blob(1 << 20, '\0');
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 2654435761u) >> 13);
    writeFile(temp_ / "kit/blob", blob);
    makeBundle(temp_ / "kit", "./where.sh", temp_ / "kit.run");
    makeBundle(temp_ / "kit", "./where.sh", temp_ / "hooked.run", std::nullopt, hookedStubPath());
  }

  // Lays the places out, then runs `script` (which runs /mnt/kit.run) in a
  // mount namespace of its own.
  ProcessResult runCase(const std::string& script) {
    ProcessOptions options;
    options.env["KIT"] = temp_ / "kit.run";
    options.env["HOOKED"] = temp_ / "hooked.run";
    return runProcess({"unshare", "-m", "sh", "-c", std::string(kLayout) + script + kLeftovers},
                      options);
  }

  static std::string ranIn(const std::string& place, const std::string& program = "kit") {
    const std::string tree = place + "/sfxter_XXXXXX/" + program + "-dir";
    return "TEMP=" + place + "\nAT=" + tree + "\nPWD=" + tree + "\n";
  }

  // The work root's random part, as XXXXXX.
  static std::string plain(const std::string& text) {
    return std::regex_replace(text, std::regex("sfxter_[A-Za-z0-9]{6}"), "sfxter_XXXXXX");
  }

  static std::string fallbackNote(const std::string& why, const std::string& place) {
    return "-I- /tmp cannot serve (" + why + "): the bundle unpacks and runs in " + place + "\n";
  }

  ScopedTempDir temp_;
};

TEST_F(HardenedHosts, ARunTakesTheNextPlaceThatServesAndLeavesNothing) {
  const struct {
    const char* label;
    std::string setUp;
    std::string place;
    std::string why;  // empty: /tmp serves, and nothing is said
  } kCases[] = {
      {"/tmp as ever", "", "/tmp", ""},
      {"noexec", "mount -o remount,noexec /tmp\n", "/var/tmp", "it is mounted noexec"},
      {"read-only", "mount -o remount,ro /tmp\n", "/var/tmp", "it is mounted read-only"},
      {"no room for the copy", "mount -o remount,size=256k /tmp\n", "/var/tmp",
       "1 MiB needed, 0 MiB free"},
      {"no room for its files", "mount -o remount,nr_inodes=4 /tmp\n", "/var/tmp",
       "6 files, room for 3"},
      {"a relative TMPDIR", "mount -o remount,noexec /tmp\nmkdir /mnt/t\nexport TMPDIR=t\n",
       "/var/tmp", "it is mounted noexec"},
      {"a sound TMPDIR first",
       "mount -o remount,noexec /tmp\nmkdir -m 0700 /mnt/t\n"
       "export TMPDIR=/mnt/t/\n",
       "/mnt/t", "it is mounted noexec"},
      {"a TMPDIR others may write",
       "mount -o remount,noexec /tmp\nmkdir -m 0777 /mnt/t\n"
       "export TMPDIR=/mnt/t\n",
       "/var/tmp", "it is mounted noexec"},
      {"another user's TMPDIR",
       "mount -o remount,noexec /tmp\nmkdir -m 0700 /mnt/t\n"
       "chown nobody /mnt/t\nexport TMPDIR=/mnt/t\n",
       "/var/tmp", "it is mounted noexec"},
      {"root's runtime folder", "mount -o remount,noexec /tmp\nmount -o remount,ro /var/tmp\n",
       "/run", "it is mounted noexec"},
      {"the cache's run folder, made",
       "mount -o remount,noexec /tmp\nmount -o remount,noexec /var/tmp\n"
       "mount -o remount,ro /run\n",
       "/var/cache/qzv-sfx/run", "it is mounted noexec"},
  };
  for (const auto& c : kCases) {
    ProcessResult r = runCase(c.setUp +
                              "set +e\n/mnt/kit.run; echo \"status $?\"\n"
                              "[ -d /var/cache/qzv-sfx/run ] && stat -c 'run %a' "
                              "/var/cache/qzv-sfx/run\n");
    const std::string made = c.place == "/var/cache/qzv-sfx/run" ? "run 700\n" : "";
    EXPECT_EQ(plain(r.out), ranIn(c.place) + "status 0\n" + made) << c.label << "\n" << r.err;
    EXPECT_EQ(r.err, c.why.empty() ? "" : fallbackNote(c.why, c.place)) << c.label;
  }
}

TEST_F(HardenedHosts, WhereNoPlaceServesTheMessageNamesThePlacesTried) {
  ProcessResult r = runCase(
      "for p in /tmp /var/tmp /run /var/cache; do mount -o remount,ro $p; done\n"
      "set +e\n/mnt/kit.run -v; echo \"status $?\"\n");
  EXPECT_EQ(r.err,
            "-E- Failed to create temporary directory\n"
            "-E- /tmp/sfxter_XXXXXX (name another place with --sfx-extract-dir DIR): it is "
            "mounted read-only\n"
            "-E- Also tried: /var/tmp (it is mounted read-only); /run (it is mounted read-only); "
            "/var/cache/qzv-sfx/run (/var/cache/qzv-sfx cannot be examined: Read-only file "
            "system)\n");
  EXPECT_NE(r.out.find("-I- Please consider using the following options:\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("status 252\n"), std::string::npos) << r.out;
}

// /tmp had room when it was chosen, and has none by the time the archive is
// copied: the run goes on in the next place.
TEST_F(HardenedHosts, APlaceThatFillsUpMeanwhileIsLeftForTheNext) {
  ProcessResult r = runCase(
      "mount -o remount,size=3m /tmp\n"
      "mkfifo /mnt/hold\n"
      "SFX_STUB_HOLD=extraction-dir-made=/mnt/hold /mnt/hooked.run & stub=$!\n"
      "exec 3>/mnt/hold\n"
      "cat /dev/zero > /tmp/fill 2>/dev/null || true\n"
      "exec 3>&-\n"
      "set +e\nwait $stub; echo \"status $?\"\nrm /tmp/fill\n");
  EXPECT_EQ(plain(r.out), ranIn("/var/tmp", "hooked") + "status 0\n") << r.err;
  EXPECT_EQ(plain(r.err),
            "-E- Failed to write on file /tmp/sfxter_XXXXXX/archive.zip, might be out of space\n" +
                fallbackNote("it could not be filled: No space left on device", "/var/tmp"));
}

TEST_F(HardenedHosts, ARunKilledInTheNextPlaceIsSweptByTheNextRun) {
  ProcessResult r = runCase(
      "mount -o remount,noexec /tmp\n"
      "mkfifo /mnt/hold\n"
      "SFX_STUB_HOLD=extraction-dir-made=/mnt/hold /mnt/hooked.run 2>/dev/null & stub=$!\n"
      "exec 3>/mnt/hold\n"
      "kill -KILL $stub; wait $stub || true\n"
      "exec 3>&-\n"
      "find /var/tmp -name 'sfxter_*' | sed 's/^/killed left /'\n"
      "set +e\n/mnt/kit.run >/dev/null; echo \"status $?\"\n");
  EXPECT_EQ(plain(r.out), "killed left /var/tmp/sfxter_XXXXXX\nstatus 0\n") << r.err;
}

TEST_F(HardenedHosts, AUserWhoCannotWriteTmpRunsInTheNextPlace) {
  ProcessResult r = runCase(
      "chmod 0755 /tmp\n"
      "set +e\n"
      "env HOME=/nonexistent setpriv --reuid=nobody --regid=nogroup --clear-groups "
      "/mnt/kit.run; echo \"status $?\"\n");
  EXPECT_EQ(plain(r.out), ranIn("/var/tmp") + "status 0\n") << r.err;
  EXPECT_EQ(r.err, fallbackNote("it cannot be written: Permission denied", "/var/tmp"));
}

}  // namespace
