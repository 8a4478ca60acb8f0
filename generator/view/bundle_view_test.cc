#include "generator/view/bundle_view.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "build_info.h"
#include "tests/test_support.h"

namespace {

// Puts the generator's path in front of the arguments and sets the time zone to UTC, so that times
// do not depend on the machine running the test.
ProcessResult generator(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {generatorPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.env = {{"TZ", "UTC"}};
  return runProcess(argv, options);
}

class BundleView : public testing::Test {
 protected:
  void SetUp() override {
    writeFile(temp_ / "stub", fakeStub(), 0755);
    // A stored archive from the generator, for damage at known places.
    makeDirs(temp_ / "tree/bin");
    // The sizes count: this file has 19 bytes and data.txt 24, which together make the 43 bytes
    // that --verify reports. The third entry is the folder bin.
    writeFile(temp_ / "tree/bin/run.sh", "#!/bin/sh\necho run\n", 0755);
    writeFile(temp_ / "tree/data.txt", "alpha-content-to-damage\n", 0644);
    // Level 0 stores the data uncompressed, so a test can find "alpha-content" in the bundle's
    // bytes. When this assertion fails, googletest does not run the test body.
    ASSERT_EQ(generator({"--stub", temp_ / "stub", "--dir", temp_ / "tree", "--level", "0", "--cmd",
                         "bin/run.sh", "-o", temp_ / "good.run"})
                  .status,
              0);
  }

  // A copy of good.run with `edit` applied to its bytes.
  std::string damaged(const std::string& name, void (*edit)(std::string&)) {
    // Each call starts from good.run again, so damages do not add up. `edit` is a plain function
    // pointer, so a lambda passed here cannot capture anything.
    std::string bytes = readFile(temp_ / "good.run");
    edit(bytes);
    writeFile(temp_ / name, bytes, 0755);
    return temp_ / name;
  }

  ScopedTempDir temp_;
};

}  // namespace

TEST_F(BundleView, VerifyFindsEachKindOfDamage) {
  const std::string good = temp_ / "good.run";
  ProcessResult r = generator({"--verify", good});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, good + ": OK, 3 entries, 43 bytes\n");

  // Each damage gives one problem line, or the stub's reason for no bundle.
  const struct {
    const char* name;
    void (*edit)(std::string&);
    std::string problem;
    std::string err;
  } kCases[] = {
      {"flipped.run", [](std::string& b) { b[b.find("alpha-content") + 3] ^= 0x20; },
       "entry 'data.txt': CRC-32 mismatch", ""},
      {"long.run", [](std::string& b) { b[b.size() - 41] += 1; },
       "the length field takes in 1 bytes in front of the archive", ""},
      {"huge.run", [](std::string& b) { b[b.size() - 44] = 0x7f; },
       "the length field says 2130706769 archive bytes, but only 457 precede the command section",
       ""},
      {"short.run", [](std::string& b) { b[b.size() - 41] -= 1; },
       "the archive has no zip end record where the length field puts its end", ""},
      // The trailer's last bytes cut off: the file says it looks cut short.
      {"cut.run", [](std::string& b) { b.resize(b.size() - 10); }, "",
       "qzv_fwsfx_gen: Failed to find version pattern, qzv_fwsfx_gen is older than expected : "
       "'2.0', make sure to have the latest KWT\n"
       "qzv_fwsfx_gen: The file looks incomplete: it is 747 bytes, and what follows its program "
       "(627 bytes) ends before any trailer (a download or copy cut short?)\n"},
  };
  for (const auto& c : kCases) {
    std::string path = damaged(c.name, c.edit);
    r = generator({"--verify", path});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    if (c.problem.empty()) {
      EXPECT_EQ(r.out, path + ": not a bundle\n") << c.name;
    } else {
      EXPECT_EQ(r.out, path + ": " + c.problem + "\n" + path + ": 1 problem\n") << c.name;
    }
  }
}

TEST_F(BundleView, VerifyReadsZip64EndRecords) {
  // Info-ZIP's -fz writes the zip64 end record and locator, and 0xFFFFFFFF
  // for the directory offset in the plain end record.
  makeDirs(temp_ / "src");
  // These 14 bytes are the total that the success line below must show.
  writeFile(temp_ / "src/f", "zip64 content\n", 0755);
  // Needs the zip program on the machine. It runs inside src, so the entry is named "f" and
  // matches --cmd.
  ASSERT_EQ(runShell("zip -q -fz ../z64.zip f", temp_ / "src").status, 0);
  const std::string bundle = temp_ / "z64.run";
  ASSERT_EQ(
      generator({"--stub", temp_ / "stub", "--zip", temp_ / "z64.zip", "--cmd", "f", "-o", bundle})
          .status,
      0);
  // The directory offset has to come from the zip64 record here, since the plain end record holds
  // only the 0xFFFFFFFF marker. The count of extra bytes further down depends on it too.
  ProcessResult r = generator({"--verify", bundle});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, bundle + ": OK, 1 entries, 14 bytes\n");

  std::string bytes = readFile(bundle);
  bytes[bytes.size() - 41] += 2;  // the length field takes in two stub bytes
  writeFile(temp_ / "z64-long.run", bytes);
  r = generator({"--verify", temp_ / "z64-long.run"});
  EXPECT_EQ(r.status, 1);
  // The path join is used to build the whole line: everything after the file name is simply part
  // of the joined string.
  EXPECT_EQ(r.out,
            temp_ / "z64-long.run: the length field takes in 2 bytes in front of the archive\n" +
                (temp_ / "z64-long.run: 1 problem\n"));
}

namespace {

// --info --json of a bundle of `stub` and a payload. The payload is spliced
// behind it, as the generator refuses stubs that are no static program.
nlohmann::ordered_json infoOfBundleWith(const ScopedTempDir& temp, const std::string& stub) {
  // Builds with the real stub, cuts off as many bytes as that stub has, and puts the rest behind
  // the given one. The file is identity.run each time, so a later call replaces the bundle of an
  // earlier one.
  const std::string bundle = temp / "identity.run";
  ProcessResult made = generator(
      {"--stub", stubPath(), "--dir", temp / "tree", "--cmd", "bin/run.sh", "-o", bundle});
  // EXPECT and not ASSERT, since a fatal assertion can only be used in a function that returns
  // void.
  EXPECT_EQ(made.status, 0) << made.err;
  writeFile(bundle, readFile(stub) + readFile(bundle).substr(readFile(stubPath()).size()), 0755);
  ProcessResult info = generator({"--info", "--json", bundle});
  EXPECT_EQ(info.status, 0) << info.err;
  // With exceptions off, bad JSON gives a discarded value instead of a throw; callers therefore
  // check is_object before they read keys.
  return nlohmann::ordered_json::parse(info.out, nullptr, false);
}

// The stub's bytes with `from` replaced by `to`, of the same length, once.
std::string patchedStub(const ScopedTempDir& temp, const std::string& from, const std::string& to) {
  // Equal lengths keep every later byte of the program at its offset, so its ELF structures still
  // point to the right places. The result has a fixed name, and a second call overwrites the
  // first.
  std::string bytes = readFile(stubPath());
  size_t at = bytes.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // replace would throw at npos, so a missing pattern is only recorded as a failure and the stub
  // is written unpatched.
  if (at != std::string::npos) bytes.replace(at, from.size(), to);
  const std::string path = temp / "patched-stub";
  writeFile(path, bytes, 0755);
  return path;
}

// Release builds link the stub static; sanitizer builds cannot.
#ifdef NDEBUG
constexpr bool kStubIsStatic = true;
#else
constexpr bool kStubIsStatic = false;
#endif

}  // namespace

TEST_F(BundleView, InfoReadsTheStubsIdentity) {
  nlohmann::ordered_json info = infoOfBundleWith(temp_, stubPath());
  ASSERT_TRUE(info.is_object());
  EXPECT_EQ(info["machine"], "x86-64");
  EXPECT_EQ(info["static"], kStubIsStatic);
  EXPECT_EQ(info["stub-version"], SFX_PACKAGE_VERSION);
  EXPECT_EQ(info["stub-revision"], SFX_GIT_REVISION);
  EXPECT_EQ(info["stub-layout-version"], "2.0");
  EXPECT_EQ(info["stub-features"], "links,utc-times,sfx-only,segments,leaf-hashes,command-options");
  ASSERT_TRUE(info["stub-built"].is_string());
  EXPECT_TRUE(
      std::regex_match(info["stub-built"].get<std::string>(),
                       std::regex("20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9](:[0-5][0-9]){2}")))
      << info["stub-built"];
  EXPECT_EQ(info["stub-sha256"], sha256Of(stubPath()));
  EXPECT_EQ(info["stub-size"], std::filesystem::file_size(stubPath()));
  EXPECT_EQ(info["bundle-sha256"], sha256Of(temp_ / "identity.run"));

  // The revision the stub's note holds is what --info reports.
  info = infoOfBundleWith(
      temp_, patchedStub(temp_, "revision=" SFX_GIT_REVISION, "revision=" + std::string(40, 'e')));
  EXPECT_EQ(info["stub-revision"], std::string(40, 'e'));
}

TEST_F(BundleView, StubsWithoutTheNoteKeepTheirOtherFacts) {
  writeFile(temp_ / "text-stub", std::string(64, 'S'), 0755);
  struct Case {
    const char* what;
    std::string stub;
    // Typed as JSON so that one field can hold a string, a flag or null, and an expected null
    // compares directly with the parsed one.
    nlohmann::ordered_json machine, staticBinary;
  };
  // The explicit length of 8 takes the terminating NUL into the search, so only a complete name of
  // seven letters matches. /bin/true stands for a dynamic program, which assumes an x86-64
  // machine.
  const Case cases[] = {
      // A stub from before the note: its owner name differs.
      {"older stub", patchedStub(temp_, std::string("qzv-sfx\0", 8), std::string("old-sfx\0", 8)),
       "x86-64", kStubIsStatic},
      {"dynamic program", "/bin/true", "x86-64", false},
      {"not ELF", temp_ / "text-stub", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nlohmann::ordered_json info = infoOfBundleWith(temp_, c.stub);
    ASSERT_TRUE(info.is_object());
    EXPECT_EQ(info["machine"], c.machine);
    EXPECT_EQ(info["static"], c.staticBinary);
    for (const char* key :
         {"stub-version", "stub-revision", "stub-built", "stub-layout-version", "stub-features"}) {
      EXPECT_TRUE(info[key].is_null()) << key;
    }
    // These facts come from the payload, so they must be the same whichever stub is in front.
    EXPECT_EQ(info["command"], "bin/run.sh");
    EXPECT_EQ(info["entries"], 3);
    EXPECT_EQ(info["stub-sha256"], sha256Of(c.stub));
  }
}

TEST(BuiltTime, BannerWordsBecomeIso8601) {
  const struct {
    // The refused texts fail at different checks. "eb" does occur in the month list, at offset 4,
    // but has two letters. The ISO text breaks off after three fields: "202", 6 and -12, then a
    // comma is wanted where "-" stands. The empty text makes sscanf return EOF, not 6.
    const char* built;
    const char* iso;
  } kCases[] = {
      {"Dec 21 2026, 13:14:39", "2026-12-21T13:14:39"},
      {"Jan  1 2027, 00:00:00", "2027-01-01T00:00:00"},  // __DATE__ pads the day with a blank
      {"Sep 30 2030, 23:59:60", "2030-09-30T23:59:60"},
      // Anything else stays as it is.
      {"Foo 21 2026, 13:14:39", "Foo 21 2026, 13:14:39"},
      {"eb 21 2026, 13:14:39", "eb 21 2026, 13:14:39"},
      {"Dec 32 2026, 13:14:39", "Dec 32 2026, 13:14:39"},
      {"Dec 21 2026, 13:14:39 UTC", "Dec 21 2026, 13:14:39 UTC"},
      {"2026-12-21T13:14:39", "2026-12-21T13:14:39"},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(builtTimeIso(c.built), c.iso) << c.built;
}
