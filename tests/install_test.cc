// The installed programs and the Debian package work on their own.
#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace {

// Packs a one-script kit with the generator found at `bin`, for each
// machine whose stub is there, and runs it. The stubs are found without
// --stub, in ../lib/qzv-sfx.
void packAndRun(const ScopedTempDir& temp, const std::string& bin) {
  makeDirs(temp / "kit");
  writeFile(temp / "kit/run.sh", "#!/bin/sh\necho \"installed: $*\"\n", 0755);
  for (const char* name : {SFX_TEST_MACHINES}) {
    SCOPED_TRACE(name);
    const StubMachine machine = stubMachine(name);
    if (!machine.unavailable.empty() && getenv("SFX_REQUIRE_ALL_MACHINES") == nullptr) continue;
    ProcessResult made = runProcess({bin + "/qzv_fwsfx_gen", "--arch", name, "--dir", temp / "kit",
                                     "--cmd", "run.sh %argv%", "-o", temp / "kit.run"});
    ASSERT_EQ(made.status, 0) << made.err;
    ProcessResult info = runProcess({bin + "/qzv_fwsfx_gen", "--info", temp / "kit.run"});
    EXPECT_NE(info.out.find(std::string("\nmachine: ") + name + "\n"), std::string::npos)
        << info.out;
    ProcessResult ran = runProcess(startArgv(machine, temp / "kit.run", {"a b"}));
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "installed: a b\n");
  }
}

}  // namespace

TEST(Install, PrefixHoldsProgramsAndManPages) {
  REQUIRE_PRIVATE_TMP();
  ScopedTempDir temp;
  ProcessResult r = runProcess({"cmake", "--install", SFX_BUILD_DIR, "--prefix", temp / "prefix"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The stub is data beside the generator's tree, not a command.
  for (const char* path :
       {"lib/qzv-sfx/sfx_stub", "bin/qzv_fwsfx_gen", "share/man/man1/sfx_stub.1.gz",
        "share/man/man1/qzv_fwsfx_gen.1.gz", "share/doc/qzv-sfx/copyright",
        "share/doc/qzv-sfx/changelog.gz", "share/bash-completion/completions/qzv_fwsfx_gen",
        "share/doc/qzv-sfx/README.md", "share/doc/qzv-sfx/examples/hello/bin/hello.sh"}) {
    EXPECT_TRUE(exists(temp / "prefix/" + path)) << path;
  }
  EXPECT_FALSE(exists(temp / "prefix/bin/sfx_stub"));
  packAndRun(temp, temp / "prefix/bin");
}

TEST(Install, DebianPackage) {
  REQUIRE_PRIVATE_TMP();
  ScopedTempDir temp;
  ProcessResult r = runProcess(
      {"cpack", "-G", "DEB", "--config", SFX_BUILD_DIR "/CPackConfig.cmake", "-B", temp / "pkg"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ProcessResult found = runShell("ls pkg/*.deb", temp.path());
  ASSERT_EQ(found.status, 0) << found.err;
  std::string deb = temp / found.out.substr(0, found.out.find('\n'));
  ASSERT_EQ(runProcess({"dpkg-deb", "-x", deb, temp / "root"}).status, 0);
  EXPECT_TRUE(exists(temp / "root/usr/lib/qzv-sfx/sfx_stub"));
  packAndRun(temp, temp / "root/usr/bin");
  // bash-completion loads the file of the command's name from there.
  ProcessResult completion =
      runProcess({"bash", "--norc", "-c", "source \"$0\" && complete -p qzv_fwsfx_gen",
                  temp / "root/usr/share/bash-completion/completions/qzv_fwsfx_gen"});
  EXPECT_EQ(completion.out, "complete -F _qzv_fwsfx_gen qzv_fwsfx_gen\n") << completion.err;

  // Debian's checks find nothing to warn of in a release build; the stub's
  // static linking is overridden, with its reason.
#ifndef NDEBUG
  GTEST_SKIP() << "lintian checks release builds (stripped, the stub static)";
#endif
  if (runShell("command -v lintian").status != 0) GTEST_SKIP() << "no lintian here";
  ProcessResult lint = runProcess({"lintian", "--fail-on", "error,warning", "--no-cfg", deb});
  EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
  EXPECT_EQ(lint.out.find("E: "), std::string::npos) << lint.out;
  EXPECT_EQ(lint.out.find("W: "), std::string::npos) << lint.out;
}

TEST(ManPages, RenderWithoutWarnings) {
  for (const char* page : {"docs/man/sfx_stub.1", "docs/man/qzv_fwsfx_gen.1"}) {
    ProcessResult r = runProcess({"groff", "-ww", "-z", "-man", sourcePath(page)});
    EXPECT_EQ(r.status, 0) << page;
    EXPECT_EQ(r.err, "") << page;
  }
}
