// Archives past the limits of the zip format's first fields: more than
// 65,535 entries, and entries of 4 GiB and more. Each case packs with the
// generator, unpacks with the stub and checks with --verify.
#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/payload_builder.h"
#include "tests/test_support.h"
#include "tests/zip_builder.h"
#include "workdir/workdir.h"

namespace {

constexpr int kManyEntries = 65600;

class LargeArchives : public testing::Test {
 protected:
  void SetUp() override { REQUIRE_PRIVATE_TMP(); }
  void TearDown() override {
    EXPECT_EQ(workRootsInTmp(), std::vector<std::string>{}) << "left behind";
  }

  // The bundle unpacked into D/<name>-dir, which stays.
  ProcessResult unpack(const std::string& bundle) {
    makeDirs(temp_ / "d");
    return runProcess({bundle, "--sfx-extract-dir", temp_ / "d", "--sfx-extract-only"});
  }

  ScopedTempDir temp_;
};

size_t filesIn(const std::string& dir) {
  return static_cast<size_t>(std::stoul(runShell("find '" + dir + "' -type f | wc -l").out));
}

}  // namespace

TEST_F(LargeArchives, MoreThan65535EntriesUnpackInFull) {
  makeDirs(temp_ / "kit");
  for (int i = 0; i < kManyEntries; ++i) writeFile(temp_ / ("kit/f" + std::to_string(i)), "x");
  chmod((temp_ / "kit/f0").c_str(), 0755);
  makeBundle(temp_ / "kit", "f0", temp_ / "many.run");
  ProcessResult verify = runProcess({generatorPath(), "--verify", temp_ / "many.run"});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_NE(verify.out.find("OK, " + std::to_string(kManyEntries) + " entries"), std::string::npos)
      << verify.out;
  ProcessResult run = unpack(temp_ / "many.run");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(filesIn(temp_ / "d/many-dir"), static_cast<size_t>(kManyEntries));
}

// What the generator wrote before: an end record that counts 65,535 and no
// zip64 end record. The entries past the count would go missing without a
// word; the run fails as with any damaged archive, and --verify says why.
TEST_F(LargeArchives, AnEndRecordThatCountsTooFewFailsTheRun) {
  const std::string zipPath = temp_ / "short-count.zip";
  zipFile zip = zipOpen64(zipPath.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zip, nullptr);
  for (int i = 0; i < kManyEntries; ++i) {
    zip_fileinfo info = {};
    info.external_fa = 0100644u << 16;
    const std::string name = "f" + std::to_string(i);
    ASSERT_EQ(zipOpenNewFileInZip(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, 0, 0),
              ZIP_OK);
    zipWriteInFileInZip(zip, "x", 1);
    zipCloseFileInZip(zip);
  }
  zipClose(zip, nullptr);
  LayoutSpec spec;
  spec.stub = readFile(stubPath());
  spec.archive = readFile(zipPath);
  spec.command = "f0";
  writeFile(temp_ / "short.run", buildLayout(spec), 0755);

  ProcessResult run = unpack(temp_ / "short.run");
  EXPECT_EQ(run.status, 252);
  EXPECT_NE(run.out.find("error the central directory holds more entries than the 65535 its end "
                         "record counts\n"),
            std::string::npos)
      << run.out;
  EXPECT_FALSE(exists(temp_ / "d/short-dir")) << "a failed extract-only run leaves no tree";
  ProcessResult verify = runProcess({generatorPath(), "--verify", temp_ / "short.run"});
  EXPECT_EQ(verify.status, 1);
  EXPECT_NE(verify.out.find("the central directory holds more entries than the 65535"),
            std::string::npos)
      << verify.out;
  // The generator refuses such a --zip before it writes anything.
  ProcessResult pack =
      runProcess({generatorPath(), "--zip", zipPath, "--cmd", "f0", "-o", temp_ / "never.run"});
  EXPECT_EQ(pack.status, 1);
  EXPECT_FALSE(exists(temp_ / "never.run"));
}

// Writers of the Java 6 era and others count entries past 65,535 modulo
// 65,536, with no zip64 records: every reader walks such a directory by its
// size. A count of 0 for 65,536 entries once gave an empty tree and
// success; now every program of ours reads them all.
TEST_F(LargeArchives, CountsModulo65536AreReadWhole) {
  for (const size_t count : {size_t{65536}, size_t{133000}}) {
    SCOPED_TRACE(count);
    RawArchive archive;
    archive.count = count % 65536;
    for (size_t i = 0; i < count; ++i) {
      RawEntry& entry = archive.entries.emplace_back();
      entry.name = "f" + std::to_string(i);
      entry.data = "x";
      entry.deflate = false;
    }
    archive.entries[0].mode = 0100755;
    writeFile(temp_ / "old.zip", rawZip(archive));
    ProcessResult pack = runProcess(
        {generatorPath(), "--zip", temp_ / "old.zip", "--cmd", "f0", "-o", temp_ / "old.run"});
    ASSERT_EQ(pack.status, 0) << pack.err;
    const std::string entries = std::to_string(count) + " entries";
    ProcessResult verify = runProcess({generatorPath(), "--verify", temp_ / "old.run"});
    EXPECT_EQ(verify.status, 0) << verify.out;
    EXPECT_NE(verify.out.find("OK, " + entries), std::string::npos) << verify.out;
    ProcessResult list =
        runShell("'" + generatorPath() + "' --list '" + (temp_ / "old.run") + "' | wc -l");
    EXPECT_EQ(list.out, std::to_string(count) + "\n");
    ProcessResult self = runProcess({temp_ / "old.run", "--sfx-verify"});
    EXPECT_NE(self.out.find("OK, " + entries), std::string::npos) << self.out << self.err;
    ProcessResult run = unpack(temp_ / "old.run");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(filesIn(temp_ / "d/old-dir"), count);
    removeTree(temp_ / "d");
  }
}

// Slow: the generator reads and deflates 5 GiB (of a sparse file), the stub
// writes them.
TEST_F(LargeArchives, SlowEntriesOf4GiBAndMoreUnpackWhole) {
  makeDirs(temp_ / "kit");
  const uint64_t kSize = (5ull << 30) + 4;
  ASSERT_EQ(runShell("truncate -s 5G kit/big && printf tail >> kit/big && echo hi > kit/small && "
                     "chmod +x kit/small",
                     temp_.path())
                .status,
            0);
  ProcessResult pack = runProcess({generatorPath(), "--level", "1", "--dir", temp_ / "kit", "--cmd",
                                   "small", "-o", temp_ / "big.run"});
  ASSERT_EQ(pack.status, 0) << pack.err;
  ProcessResult verify = runProcess({generatorPath(), "--verify", temp_ / "big.run"});
  EXPECT_EQ(verify.status, 0) << verify.out;
  ProcessResult list = runProcess({generatorPath(), "--list", "--json", temp_ / "big.run"});
  EXPECT_NE(list.out.find("\"size\": " + std::to_string(kSize)), std::string::npos) << list.out;

  ProcessResult run = unpack(temp_ / "big.run");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  struct stat st;
  ASSERT_EQ(stat((temp_ / "d/big-dir/big").c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), kSize);
  EXPECT_EQ(runShell("tail -c 4 d/big-dir/big", temp_.path()).out, "tail");
  EXPECT_EQ(runShell("cmp kit/big d/big-dir/big && echo same", temp_.path()).out, "same\n");

  // Damaged deflated data past 4 GiB's worth is found, by both. Not one
  // byte: in the repeated codes of a run of zeros, one byte may change only
  // a copy's distance, which inflates to the same zeros (seen when the
  // stub's size moved the middle onto such a byte).
  std::string bytes = readFile(temp_ / "big.run");
  const size_t at = bytes.size() / 2;
  for (size_t i = at; i < at + 256; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x55);
  writeFile(temp_ / "bad.run", bytes, 0755);
  EXPECT_EQ(runProcess({generatorPath(), "--verify", temp_ / "bad.run"}).status, 1);
  ProcessResult bad = unpack(temp_ / "bad.run");
  EXPECT_EQ(bad.status, 252) << bad.out;
  EXPECT_FALSE(exists(temp_ / "d/bad-dir"));
}

// A file of over 64 MiB is deflated in segments that inflate apart, their
// table in its central record. Any zip reader reads the archive; the stub
// unpacks the file whole by its segments, or, when the table does not hold
// (a start moved), in one piece; damaged data fails the run either way.
TEST_F(LargeArchives, AFileInSegmentsUnpacksWholeWithATableThatHoldsOrNot) {
  std::string big(66 << 20, '\0');
  uint32_t state = 12345;
  for (char& c : big) {
    state = state * 1103515245u + 12345u;
    c = "etaoin shrdlu\n"[(state >> 16) % 14];
  }
  makeDirs(temp_ / "kit");
  writeFile(temp_ / "kit/big.bin", big);
  writeFile(temp_ / "kit/run.sh", "#!/bin/sh\n");
  chmod((temp_ / "kit/run.sh").c_str(), 0755);
  makeBundle(temp_ / "kit", "run.sh", temp_ / "big.run");
  // unzip's status 1: the stub in front of the archive.
  const ProcessResult tested = runProcess({"unzip", "-tq", temp_ / "big.run"});
  EXPECT_NE(tested.out.find("No errors detected in compressed data"), std::string::npos)
      << tested.out << tested.err;

  // Its table: 17 segments of 4 MiB, so 16 starts.
  const std::string bundle = readFile(temp_ / "big.run");
  const std::string header("\x71\x7a\x82\x00\x01\x16", 6);
  const size_t table = bundle.find(header);
  ASSERT_NE(table, std::string::npos);
  const size_t dataAt = bundle.find("big.bin") + 7;  // its local header's name, then its extra

  const struct {
    const char* what;
    size_t at;
    int status;
  } kCases[] = {
      {"as written", 0, 0},
      {"a start moved", table + 6, 0},
      {"a byte of its data damaged", dataAt + (20 << 20), 252},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string bytes = bundle;
    if (c.at != 0) bytes[c.at] = static_cast<char>(bytes[c.at] + 1);
    writeFile(temp_ / "case.run", bytes);
    chmod((temp_ / "case.run").c_str(), 0755);
    runShell("rm -rf '" + temp_ / "d" + "'");
    ProcessResult run = unpack(temp_ / "case.run");
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    if (c.status == 0) {
      EXPECT_TRUE(readFile(temp_ / "d/case-dir/big.bin") == big);
    }
  }
}
