/*
 * Runs the payload reader over small bundles built in memory and holds it to its result code, its
 * exact message on stderr and what it leaves on disk. Most tests write the bytes to a file in a
 * temporary directory, read it, and compare the PayloadInfo and the archive copy with what went
 * in. The rest call the locating step, the backward search and the byte reversal alone. The extra
 * tool list is global, so tests that look at it start from a fresh one. Faults are armed by path
 * just before the call that should meet them.
 */
#include "payload/reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "launcher/launch_settings.h"
#include "payload/layout.h"
#include "tests/fault_injection.h"
#include "tests/payload_builder.h"
#include "tests/test_support.h"

namespace {

// One read's full effect, gathered so that a table case can compare it after the descriptor is
// closed and the global list is gone.
struct ReadOutcome {
  int result;
  std::string err;
  PayloadInfo payload;
  std::vector<std::string> extraTools;
  std::string copy;  // the archive copy, when it was written
};

// The bundle and its copy share workRoot, so a later call overwrites "self". Stderr is captured
// around readPayload alone.
ReadOutcome readFrom(const std::string& bytes, const std::string& workRoot) {
  writeFile(workRoot + "/self", bytes);
  FreshToolLists lists;
  ReadOutcome outcome;
  testing::internal::CaptureStderr();
  outcome.result = readPayload(workRoot + "/self", workRoot, outcome.payload);
  outcome.err = testing::internal::GetCapturedStderr();
  // Copied out because readPayload appends to this global; without a fresh list a case would also
  // see the tools of those before it.
  outcome.extraTools = extraToolCommands;
  // An incomplete read also sets archiveWritten, so this may hold a partial copy.
  if (outcome.payload.archiveWritten) outcome.copy = readFile(outcome.payload.archivePath);
  closeArchiveCopy(outcome.payload);
  return outcome;
}

LayoutSpec withTrailing(std::string trailing) {
  LayoutSpec spec;
  spec.trailing = std::move(trailing);
  return spec;
}

// The whole first bundle serves as the second one's stub, so the file holds two valid trailers.
// The backward search meets the second trailer first, and the offsets counted from it lead to
// SECOND.
std::string twoPayloads() {
  LayoutSpec first;
  first.archive = "FIRST-ARCHIVE";
  first.command = "first.sh";
  LayoutSpec second;
  second.stub = buildLayout(first);
  second.archive = "SECOND";
  second.command = "second.sh";
  return buildLayout(second);
}

}  // namespace

TEST(ReadPayload, Layouts) {
  ScopedTempDir temp;
  const std::string self = temp / "self";
  // Expected when no position matches. A file of exactly 32 bytes gets it too: the search would
  // start at 32 - 32 = 0, and position 0 is not examined. With 31 bytes the unsigned subtraction
  // wraps, which gives the seek message instead.
  const std::string notFound =
      "-E- Failed to find version pattern, qzv_fwsfx_gen is older than expected : '2.0', make "
      "sure to have the latest KWT\n";
  // 256 bytes fill a text field completely and leave no room for a NUL, so the reader must stop at
  // the field's width.
  const std::string fullCommand(256, 'c');
  const std::string fullTool(256, 't');

  LayoutSpec plain;
  LayoutSpec extra;
  extra.extraTool = "bin/tool %device%";
  LayoutSpec version10;
  version10.version = "1.0";
  // The length 8 keeps the bytes after the NUL, which a plain literal would lose. The version text
  // ends at that NUL, so the junk behind it must not spoil the match.
  LayoutSpec versionJunk;
  versionJunk.version = std::string("2.0\0WXYZ", 8);
  LayoutSpec longCommand;
  longCommand.command = fullCommand;
  // A field's text ends at its first NUL, so this command reads as empty although bytes follow.
  LayoutSpec emptyCommand;
  emptyCommand.command = std::string("\0rest", 5);
  LayoutSpec longTool;
  longTool.extraTool = fullTool;
  LayoutSpec emptyArchive;
  emptyArchive.archive = "";
  LayoutSpec overlong;
  overlong.lengthField = 5000;
  // The probe looks 288 bytes before the trailer. The command and length fields take 260 of them
  // and the archive 1, so the first 27 come from the stub and must not pass for a marker.
  LayoutSpec tinyArchive;  // the extra-tool probe reads into the stub
  tinyArchive.archive = "Z";

  // Fields a case leaves out keep their defaults, so a successful case also demands an empty
  // stderr. The case with no room for the command section has 140 bytes: less the 40-byte trailer
  // and 260 bytes of fields, the section would begin at -160.
  const struct {
    const char* label;
    std::string bytes;
    int result = kPayloadOk;
    std::string err;
    std::string command;
    std::vector<std::string> extraTools;
    std::string copy;
  } kCases[] = {
      {.label = "trailer ends the file",
       .bytes = buildLayout(plain),
       .command = "bin/run.sh %argv%",
       .copy = "ARCHIVE-BYTES"},
      {.label = "trailing bytes",
       .bytes = buildLayout(withTrailing("12345")),
       .command = "bin/run.sh %argv%",
       .copy = "ARCHIVE-BYTES"},
      {.label = "trailing bytes beyond one read block",
       .bytes = buildLayout(withTrailing(std::string(600000, 'T'))),
       .command = "bin/run.sh %argv%",
       .copy = "ARCHIVE-BYTES"},
      {.label = "marker without NUL is no match",
       .bytes = buildLayout(withTrailing(versionMarkerBlock("X") + "2.0\0\0\0\0\0")),
       .command = "bin/run.sh %argv%",
       .copy = "ARCHIVE-BYTES"},
      {.label = "two payloads: the last wins",
       .bytes = twoPayloads(),
       .command = "second.sh",
       .copy = "SECOND"},
      {.label = "extra-tool block",
       .bytes = buildLayout(extra),
       .command = "bin/run.sh %argv%",
       .extraTools = {"bin/tool %device%"},
       .copy = "ARCHIVE-BYTES"},
      {.label = "extra tool of 256 bytes",
       .bytes = buildLayout(longTool),
       .command = "bin/run.sh %argv%",
       .extraTools = {fullTool},
       .copy = "ARCHIVE-BYTES"},
      {.label = "command of 256 bytes",
       .bytes = buildLayout(longCommand),
       .command = fullCommand,
       .copy = "ARCHIVE-BYTES"},
      {.label = "command beginning with NUL",
       .bytes = buildLayout(emptyCommand),
       .command = "",
       .copy = "ARCHIVE-BYTES"},
      {.label = "version field with junk after NUL",
       .bytes = buildLayout(versionJunk),
       .command = "bin/run.sh %argv%",
       .copy = "ARCHIVE-BYTES"},
      {.label = "empty archive",
       .bytes = buildLayout(emptyArchive),
       .command = "bin/run.sh %argv%"},
      {.label = "one-byte archive",
       .bytes = buildLayout(tinyArchive),
       .command = "bin/run.sh %argv%",
       .copy = "Z"},
      {.label = "stub without payload",
       .bytes = std::string(5000, 'S'),
       .result = kPayloadUnreadable,
       .err = notFound},
      {.label = "exactly 32 bytes",
       .bytes = std::string(32, 'S'),
       .result = kPayloadUnreadable,
       .err = notFound},
      {.label = "shorter than 32 bytes",
       .bytes = std::string(31, 'S'),
       .result = kPayloadUnreadable,
       .err = "-E- Failed to seek version Pattern offset, file : '" + self + "'\n"},
      {.label = "marker too near the end",
       .bytes = std::string(100, 'S') + versionMarkerBlock() + "2.0",
       .result = kPayloadUnreadable,
       .err = "-E- Failed to read current version: '" + self + "'\n"},
      {.label = "layout version 1.0",
       .bytes = buildLayout(version10),
       .result = kPayloadUnreadable,
       .err = "-E- Extractor layout version : '1.0' differs than expected '2.0', make sure "
              "generator and sfx_stub versions are matched\n"},
      {.label = "no room for the command section",
       .bytes = std::string(100, 'S') + versionMarkerBlock() + std::string("2.0\0\0\0\0\0", 8),
       .result = kPayloadUnreadable,
       .err = "-E- Failed to seek Exec cmd offset, file : '" + self + "'\n"},
      {.label = "length beyond the data",
       .bytes = buildLayout(overlong),
       .result = kPayloadIncomplete,
       .err = "-E- Archive data is incomplete, file : '" + self + "'\n",
       .command = "bin/run.sh %argv%"},
  };
  for (const auto& c : kCases) {
    ReadOutcome outcome = readFrom(c.bytes, temp.path());
    EXPECT_EQ(outcome.result, c.result) << c.label;
    EXPECT_EQ(outcome.err, c.err) << c.label;
    EXPECT_EQ(outcome.payload.commandTemplate, c.command) << c.label;
    EXPECT_EQ(outcome.extraTools, c.extraTools) << c.label;
    // The other failures in the table come while locating, before the copy's path is set. An
    // incomplete archive is noticed only after copying, so its file exists and must be marked for
    // removal.
    bool copied = c.result == kPayloadOk || c.result == kPayloadIncomplete;
    EXPECT_EQ(outcome.payload.archiveWritten, copied) << c.label;
    if (c.result == kPayloadOk) {
      EXPECT_EQ(outcome.copy, c.copy) << c.label;
    }
    EXPECT_EQ(outcome.payload.archivePath, copied ? temp / "archive.zip" : "") << c.label;
    // Each case starts without the copy of the one before.
    unlink((temp / "archive.zip").c_str());
  }
}

// The start is the command offset less the length, in 32 bits: an offset of 113 less 5000 gives
// 4294962409, far past the end of the file. The copy then comes up short, and archiveWritten must
// stay set so that the partial file can be removed.
TEST(ReadPayload, OverlongLengthWrapsAndKeepsThePartialCopy) {
  ScopedTempDir temp;
  LayoutSpec spec;
  spec.lengthField = 5000;  // start wraps to beyond the command section
  ReadOutcome outcome = readFrom(buildLayout(spec), temp.path());
  EXPECT_EQ(outcome.result, kPayloadIncomplete);
  EXPECT_TRUE(outcome.payload.archiveWritten);
  EXPECT_TRUE(exists(temp / "archive.zip"));
  EXPECT_LT(outcome.copy.size(), 5000u);
}

TEST(FindVersionTrailer, CountsTrailingBytes) {
  ScopedTempDir temp;
  // The search reads backward in blocks of 4,064 positions, then 8 times
  // more: the trailer is found wherever it stands against a block's edge.
  std::vector<size_t> sizes = {0, 1, 8, 70000};
  // The search starts 32 bytes before the end, and the marker lies trailing + 8 positions below
  // that. With 4056 trailing bytes the distance is 4064, the first position of the second block;
  // 32512 more (8 times 4064) reach the first of the third.
  for (size_t edge : {size_t{4056}, size_t{4056 + 32512}}) {
    for (size_t trailing = edge - 40; trailing <= edge + 40; ++trailing) sizes.push_back(trailing);
  }
  for (size_t trailing : sizes) {
    std::string bytes = buildLayout(withTrailing(std::string(trailing, 'x')));
    writeFile(temp / "f", bytes);
    int fd = open((temp / "f").c_str(), O_RDONLY);
    uint64_t count = 0;
    // The last position at which a 32-byte marker block still fits.
    EXPECT_TRUE(findVersionTrailer(bytes.size() - 32, fd, count, "f")) << trailing;
    EXPECT_EQ(count, trailing);
    close(fd);
  }
}

TEST(ReadPayload, FailsToCreateTheCopy) {
  ScopedTempDir temp;
  writeFile(temp / "self", buildLayout(LayoutSpec{}));
  PayloadInfo payload;
  const std::string missing = temp / "missing";
  testing::internal::CaptureStderr();
  EXPECT_EQ(readPayload(temp / "self", missing, payload), kPayloadCopyFailed);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "-E- Failed to open file " + missing + "/archive.zip\n");
  // The path is set before creation is tried, so it does not prove that a copy exists;
  // archiveWritten does.
  EXPECT_EQ(payload.archivePath, missing + "/archive.zip");
  EXPECT_FALSE(payload.archiveWritten);

  testing::internal::CaptureStderr();
  EXPECT_EQ(readPayload(temp / "nope", temp.path(), payload), kPayloadUnreadable);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "-E- Failed to Extract file " + (temp / "nope") + ", No such file or directory\n");
}

TEST(ReadPayload, WhatStandsAtTheCopysPathIsReplacedNeverWrittenThrough) {
  // A shared work root may hold anything at archive.zip: a link to a file
  // of the victim's, a hard link to it, or a FIFO that would block the run.
  ScopedTempDir temp;
  writeFile(temp / "self", buildLayout(LayoutSpec{}));
  writeFile(temp / "victim", "precious");
  const std::string copy = temp / "archive.zip";
  const struct {
    const char* label;
    // Each plant returns 0 on success, as the system calls do. The FIFO has no use for the victim.
    int (*plant)(const char* victim, const char* at);
  } kPlants[] = {
      {"symbolic link", [](const char* v, const char* at) { return symlink(v, at); }},
      {"hard link", [](const char* v, const char* at) { return link(v, at); }},
      {"FIFO", [](const char*, const char* at) { return mkfifo(at, 0666); }},
  };
  for (const auto& plant : kPlants) {
    ASSERT_EQ(plant.plant((temp / "victim").c_str(), copy.c_str()), 0) << plant.label;
    PayloadInfo payload;
    EXPECT_EQ(readPayload(temp / "self", temp.path(), payload), kPayloadOk) << plant.label;
    closeArchiveCopy(payload);
    EXPECT_EQ(readFile(temp / "victim"), "precious") << plant.label;
    struct stat st;
    // lstat, since stat would follow a link left in place and report on the victim.
    ASSERT_EQ(lstat(copy.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << plant.label;
    // A hard link still shared with the victim would count 2.
    EXPECT_EQ(st.st_nlink, 1u) << plant.label;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << plant.label;
    EXPECT_EQ(readFile(copy), "ARCHIVE-BYTES") << plant.label;
    // The next plant needs the name free, or it fails with EEXIST.
    unlink(copy.c_str());
  }
  // Where the plant cannot be removed (another user's name in a sticky
  // folder), the copy is refused rather than written through it.
  for (const auto& plant : kPlants) {
    ASSERT_EQ(plant.plant((temp / "victim").c_str(), copy.c_str()), 0) << plant.label;
    // Armed after planting and good for one unlink, so the cleanup at the end of the loop still
    // works.
    failNextUnlinkOf(copy, EPERM);
    PayloadInfo payload;
    testing::internal::CaptureStderr();
    EXPECT_EQ(readPayload(temp / "self", temp.path(), payload), kPayloadCopyFailed) << plant.label;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "-E- Failed to open file " + copy + "\n");
    // Left unset, so that cleanup does not take someone else's file for the run's own copy.
    EXPECT_FALSE(payload.archiveWritten) << plant.label;
    EXPECT_EQ(readFile(temp / "victim"), "precious") << plant.label;
    unlink(copy.c_str());
  }
  // A directory there is not ours to remove: the copy cannot be made.
  makeDirs(copy);
  PayloadInfo payload;
  testing::internal::CaptureStderr();
  EXPECT_EQ(readPayload(temp / "self", temp.path(), payload), kPayloadCopyFailed);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "-E- Failed to open file " + copy + "\n");
  EXPECT_FALSE(payload.archiveWritten);
}

TEST(ReadPayload, TheCopyIsReadThroughItsDescriptor) {
  // What replaces the file by name after the copy is never what is read.
  ScopedTempDir temp;
  writeFile(temp / "self", buildLayout(LayoutSpec{}));
  PayloadInfo payload;
  ASSERT_EQ(readPayload(temp / "self", temp.path(), payload), kPayloadOk);
  ASSERT_GE(payload.archiveFd, 0);
  writeFile(temp / "other", "SOMEONE-ELSES");
  // A rename puts another inode at the name and leaves the open one alone; writing to the name
  // would have changed the very file the descriptor reads.
  ASSERT_EQ(rename((temp / "other").c_str(), (temp / "archive.zip").c_str()), 0);
  char bytes[32] = {};
  // Both texts are 13 bytes long, so the count alone cannot tell them apart. The zeroed buffer
  // ends the text for the comparison below.
  EXPECT_EQ(pread(payload.archiveFd, bytes, sizeof bytes, 0), 13);
  EXPECT_STREQ(bytes, "ARCHIVE-BYTES");
  closeArchiveCopy(payload);
  EXPECT_EQ(payload.archiveFd, -1);
}

TEST(ReadPayload, AFailingCloseOfTheCopyIsAFailedWrite) {
  // Network file systems report a failed write only when the file is closed.
  ScopedTempDir temp;
  writeFile(temp / "self", buildLayout(LayoutSpec{}));
  failNextCloseOf(temp / "archive.zip", EIO);
  PayloadInfo payload;
  testing::internal::CaptureStderr();
  EXPECT_EQ(readPayload(temp / "self", temp.path(), payload), kPayloadCopyFailed);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "-E- Failed to write on file " + (temp / "archive.zip") + ", might be out of space\n");
  // The file was created before the close failed, so it still has to be removed.
  EXPECT_TRUE(payload.archiveWritten);
}

TEST(LocatePayload, ReturnsWhatItFoundAndTouchesNothingElse) {
  ScopedTempDir temp;
  LayoutSpec spec;
  spec.extraTool = "bin/tool %device%";
  spec.trailing = "tail";
  const std::string bytes = buildLayout(spec);
  writeFile(temp / "self", bytes);
  int fd = open((temp / "self").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  FreshToolLists lists;
  // A mark that shows any change: the tool found must come back in the location only, since
  // appending it is readPayload's part.
  extraToolCommands = {"kept"};
  PayloadLocation at;
  EXPECT_EQ(locatePayload(fd, temp / "self", at), kPayloadOk);
  close(fd);
  EXPECT_EQ(extraToolCommands, std::vector<std::string>{"kept"});
  EXPECT_EQ(at.fileSize, bytes.size());
  EXPECT_EQ(at.trailingCount, 4u);
  EXPECT_EQ(at.extraBlockSize, 288);
  // Nothing stands between stub and archive in this layout, so the archive begins where the stub
  // ends and the command section follows the archive directly.
  EXPECT_EQ(at.archiveStart, spec.stub.size());
  EXPECT_EQ(at.archiveLength, spec.archive.size());
  EXPECT_EQ(at.commandOffset, static_cast<int64_t>(spec.stub.size() + spec.archive.size()));
  EXPECT_EQ(at.commandTemplate, spec.command);
  EXPECT_EQ(at.extraToolCommand, std::optional<std::string>("bin/tool %device%"));
}

// Each call works on what the last one left: 5 turns abcdef into edcbaf with the f untouched, then
// 6 reverses that into fabcde.
TEST(ReverseInPlace, Counts) {
  char text[] = "abcdef";
  reverseInPlace(text, 0);
  reverseInPlace(text, 1);
  EXPECT_STREQ(text, "abcdef");
  reverseInPlace(text, 5);
  EXPECT_STREQ(text, "edcbaf");
  reverseInPlace(text, 6);
  EXPECT_STREQ(text, "fabcde");
}
