#include "generator/pack/bundle_writer.h"

#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "generator/pack/deflate_jobs.h"
#include "generator/pack/zip_packer.h"
#include "launcher/launch_settings.h"
#include "payload/reader.h"
#include "tests/payload_builder.h"
#include "tests/test_support.h"

namespace {

struct ZipEntry {
  std::string name;
  // The Unix mode with its file type bits, from the upper 16 bits of the external attributes:
  // 0x81ED0000 gives 0x81ED, which is 0100755.
  unsigned long externalMode;
  // The host system from the high byte of "version made by"; 3 is Unix, and only then do the upper
  // attribute bits count as a mode.
  unsigned long madeBy;
  // 0 is stored, 8 is deflate.
  unsigned long method;
  std::string data;
};

// Lists the entries in the order of the central directory, unpacked in memory. An archive that
// cannot be opened records a failure and gives an empty list: ASSERT_NE cannot be used in a
// function that returns a value.
std::vector<ZipEntry> zipEntries(const std::string& path) {
  std::vector<ZipEntry> entries;
  unzFile zip = unzOpen64(path.c_str());
  EXPECT_NE(zip, nullptr) << path;
  if (zip == nullptr) return entries;
  for (int r = unzGoToFirstFile(zip); r == UNZ_OK; r = unzGoToNextFile(zip)) {
    unz_file_info64 info;
    // Zeroed, and larger than any name used here: minizip adds the terminator only when the name
    // is shorter than the buffer.
    char name[1024] = {};
    unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0);
    ZipEntry entry{name, info.external_fa >> 16, info.version >> 8, info.compression_method, ""};
    unzOpenCurrentFile(zip);
    char buffer[4096];
    // A read error is negative and ends the loop just as the end of the data does.
    int n;
    while ((n = unzReadCurrentFile(zip, buffer, sizeof buffer)) > 0) entry.data.append(buffer, n);
    // minizip compares the CRC on close, and only if the entry was read to its end, so this is the
    // check that the data above is whole and right.
    EXPECT_EQ(unzCloseCurrentFile(zip), UNZ_OK) << name;
    entries.push_back(entry);
  }
  unzClose(zip);
  return entries;
}

// Returns the path so that the call can stand inside truncate(), which then gives the empty file
// its length without writing any data.
std::string writeSparse(const std::string& path) {
  writeFile(path, "");
  return path;
}

ProcessResult generate(const std::vector<std::string>& args,
                       const std::map<std::string, std::optional<std::string>>& env = {}) {
  std::vector<std::string> argv = {generatorPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.env = env;
  return runProcess(argv, options);
}

// Reads a bundle back with the stub's own reader.
struct ReadBack {
  // 0 when readPayload() accepted the bundle; the other fields mean something only then.
  int result;
  PayloadInfo payload;
  std::vector<std::string> extraTools;
  std::string archive;
};

// `workRoot` must exist, so callers create it first. The result is handed on unchecked. Tests open
// payload.archivePath again after this returns, so they rely on the copy staying readable under
// that path after closeArchiveCopy().
ReadBack readBack(const std::string& bundle, const std::string& workRoot) {
  ReadBack back;
  FreshToolLists lists;
  back.result = readPayload(bundle, workRoot, back.payload);
  // extraToolCommands is shared state outside this function; the copy keeps this bundle's commands
  // apart from those of a later readBack().
  back.extraTools = extraToolCommands;
  back.archive = readFile(back.payload.archivePath);
  closeArchiveCopy(back.payload);
  return back;
}

// A tree with one case of each kind: an executable, a private file, an empty directory, a file
// worth compressing, a link that leaves the tree and one that stays inside. Tests depend on the
// exact names, modes and sizes, so a change here changes their expected lists.
void makeTree(const ScopedTempDir& temp) {
  makeDirs(temp / "tree/bin");
  makeDirs(temp / "tree/empty");
  makeDirs(temp / "tree/a-b");
  writeFile(temp / "tree/bin/run.sh", "#!/bin/sh\necho hi\n", 0755);
  writeFile(temp / "tree/a0", "after slash", 0600);
  writeFile(temp / "tree/a-b/x", std::string(100000, 'x'), 0644);
  makeDirs(temp / "real");
  writeFile(temp / "real/inside", "via link");
  // The target counts from the directory that holds the link, so it leads from tree/ to the `real`
  // directory beside it.
  symlink("../real", (temp / "tree/linkdir").c_str());
  symlink("a0", (temp / "tree/linkfile").c_str());
}

}  // namespace

TEST(Generator, PacksADirectory) {
  ScopedTempDir temp;
  makeTree(temp);
  // What the links point to, packed in their place.
  ProcessResult r = generate({"--stub", stubPath(), "--dir", temp / "tree", "--dereference",
                              "--cmd", "bin/run.sh %argv%", "-o", temp / "out.run"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");  // no progress unless on a terminal
  EXPECT_EQ(modeOf(temp / "out.run"), 0755u);

  makeDirs(temp / "work");
  ReadBack back = readBack(temp / "out.run", temp / "work");
  ASSERT_EQ(back.result, 0);
  EXPECT_EQ(back.payload.commandTemplate, "bin/run.sh %argv%");
  EXPECT_TRUE(back.extraTools.empty());
  // The bundle is the stub followed by the payload.
  std::string bundle = readFile(temp / "out.run");
  std::string stub = readFile(stubPath());
  EXPECT_EQ(bundle.substr(0, stub.size()), stub);
  EXPECT_EQ(bundle.substr(stub.size(), back.archive.size()), back.archive);
  // The 300 bytes are the tail without an extra tool: 256 for the command field, 4 for the archive
  // length and 40 for the version marker and the field after it. A cache record would add to this,
  // but the build did not ask for one.
  EXPECT_EQ(bundle.size(), stub.size() + back.archive.size() + 300);

  std::vector<ZipEntry> entries = zipEntries(back.payload.archivePath);
  std::vector<std::string> names;
  for (const ZipEntry& e : entries) names.push_back(e.name);
  // Byte order of the names: '-' (0x2D) sorts before '0' (0x30), so a-b/ and its content precede
  // a0. Directories have entries of their own, which is how the empty one survives.
  EXPECT_EQ(names, (std::vector<std::string>{"a-b/", "a-b/x", "a0", "bin/", "bin/run.sh", "empty/",
                                             "linkdir/", "linkdir/inside", "linkfile"}));
  std::map<std::string, ZipEntry> byName;
  for (const ZipEntry& e : entries) {
    EXPECT_EQ(e.madeBy, 3u) << e.name;
    byName[e.name] = e;
  }
  EXPECT_EQ(byName["bin/run.sh"].externalMode, 0100755u);
  EXPECT_EQ(byName["bin/run.sh"].data, "#!/bin/sh\necho hi\n");
  EXPECT_EQ(byName["bin/run.sh"].method, 0u);  // too small to shrink: stored
  EXPECT_EQ(byName["a-b/x"].method, 8u);
  EXPECT_EQ(byName["a0"].externalMode, 0100600u);
  EXPECT_TRUE(S_ISDIR(byName["empty/"].externalMode));
  EXPECT_EQ(byName["a-b/x"].data, std::string(100000, 'x'));
  EXPECT_EQ(byName["linkdir/inside"].data, "via link");
  EXPECT_EQ(byName["linkfile"].data, "after slash");

  // By default the links themselves, stored, the one off the tree named.
  r = generate({"--stub", stubPath(), "--dir", temp / "tree", "--cmd", "bin/run.sh %argv%", "-o",
                temp / "links.run"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Only linkdir is named, since the target of linkfile, a0, is in the tree. It is a warning, so
  // the status above is still 0.
  EXPECT_EQ(r.err,
            "qzv_fwsfx_gen: warning: 'linkdir' is a link to '../real', outside the packed tree: it "
            "will point into the machine that runs the bundle\n");
  makeDirs(temp / "work2");
  ReadBack links = readBack(temp / "links.run", temp / "work2");
  ASSERT_EQ(links.result, 0);
  // Without clearing, the entries of the first bundle would stay in the map and its names in front
  // of the new list.
  byName.clear();
  names.clear();
  for (const ZipEntry& e : zipEntries(links.payload.archivePath)) {
    names.push_back(e.name);
    byName[e.name] = e;
  }
  // One entry fewer than before: linkdir is now a leaf without a slash, and linkdir/inside is not
  // packed.
  EXPECT_EQ(names, (std::vector<std::string>{"a-b/", "a-b/x", "a0", "bin/", "bin/run.sh", "empty/",
                                             "linkdir", "linkfile"}));
  for (const char* name : {"linkdir", "linkfile"}) {
    // 0120000 is the file type of a symbolic link, 0777 its permissions; the entry's data is the
    // target's text.
    EXPECT_EQ(byName[name].externalMode, 0120777u) << name;
    EXPECT_EQ(byName[name].method, 0u) << name;
  }
  EXPECT_EQ(byName["linkdir"].data, "../real");
  EXPECT_EQ(byName["linkfile"].data, "a0");
}

namespace {
// A real archive from Info-ZIP's zip.
std::string makeZip(const ScopedTempDir& temp) {
  makeDirs(temp / "zipsrc");
  writeFile(temp / "zipsrc/f", "zipped", 0755);
  // Run inside zipsrc so that the entry is called "f", the program the commands below name. -X
  // leaves out extra file attributes.
  EXPECT_EQ(runShell("zip -qX ../in.zip f", temp / "zipsrc").status, 0);
  return readFile(temp / "in.zip");
}
}  // namespace

TEST(Generator, TakesAZipByteForByteWithExtraTool) {
  ScopedTempDir temp;
  const std::string zipBytes = makeZip(temp);
  ProcessResult r = generate({"--stub", stubPath(), "--zip", temp / "in.zip", "--cmd", "f %argv%",
                              "--extra-tool", "bin/t %device%", "-o", temp / "out.run"});
  ASSERT_EQ(r.status, 0) << r.err;
  makeDirs(temp / "work");
  ReadBack back = readBack(temp / "out.run", temp / "work");
  ASSERT_EQ(back.result, 0);
  EXPECT_EQ(back.archive, zipBytes);
  EXPECT_EQ(back.payload.commandTemplate, "f %argv%");
  // The archive holds no bin/t: writeBundle() checks the extra tool's text, but looks up only
  // --cmd in the tree.
  EXPECT_EQ(back.extraTools, std::vector<std::string>{"bin/t %device%"});

  // Byte for byte what an independent writer of the layout produces.
  LayoutSpec spec;
  spec.stub = readFile(stubPath());
  spec.archive = zipBytes;
  spec.command = "f %argv%";
  spec.extraTool = "bin/t %device%";
  EXPECT_EQ(readFile(temp / "out.run"), buildLayout(spec));
}

TEST(Generator, TextsOf256BytesFitAndLongerAreRefused) {
  ScopedTempDir temp;
  makeZip(temp);
  // 2 + 254 = 256 bytes, exactly the field's size, which leaves no room for a terminating NUL.
  const std::string full = "f " + std::string(254, 'c');
  ProcessResult r = generate({"--stub", stubPath(), "--zip", temp / "in.zip", "--cmd", full,
                              "--extra-tool", std::string(256, 't'), "-o", temp / "out.run"});
  ASSERT_EQ(r.status, 0) << r.err;
  makeDirs(temp / "work");
  ReadBack back = readBack(temp / "out.run", temp / "work");
  EXPECT_EQ(back.payload.commandTemplate, full);
  EXPECT_EQ(back.extraTools, std::vector<std::string>{std::string(256, 't')});

  for (const char* option : {"--cmd", "--extra-tool"}) {
    std::vector<std::string> args = {"--stub", stubPath(), "--zip", temp / "in.zip",
                                     "--cmd",  "f",        "-o",    temp / "long.run"};
    // For --cmd this is a second use of the option after "f", so the expected message also needs
    // the later value to win.
    args.push_back(option);
    args.push_back(std::string(257, 'x'));
    r = generate(args);
    EXPECT_EQ(r.status, 1) << option;
    EXPECT_NE(r.err.find(std::string(option) + " text is 257 bytes"), std::string::npos) << r.err;
    // checkText() refuses before an output file is created.
    EXPECT_FALSE(exists(temp / "long.run"));
  }
}

TEST(Generator, RefusesBadInputsAndNeverLeavesAPartialOutput) {
  ScopedTempDir temp;
  makeDirs(temp / "tree");
  writeFile(temp / "tree/f", "x");
  writeFile(temp / "out.run", "old bundle");
  makeDirs(temp / "cycle/sub");
  symlink("..", (temp / "cycle/sub/up").c_str());
  makeDirs(temp / "dangling");
  symlink("nowhere", (temp / "dangling/l").c_str());
  makeDirs(temp / "fifo");
  mkfifo((temp / "fifo/p").c_str(), 0644);
  makeDirs(temp / "empty");
  writeFile(temp / "notzip", "not a zip");
  // A self-extracting zip: a program in front of the archive.
  writeFile(temp / "prefixed.zip",
            "#!/bin/sh\nexit 0\n" + zipBytes({{"run", "#!/bin/sh\n", 0100755}}));
  // Sparse files of 4 GiB: a stub that long, and an archive one byte too long.
  ASSERT_EQ(truncate(writeSparse(temp / "bigstub").c_str(), 4294967296), 0);
  ASSERT_EQ(truncate(writeSparse(temp / "big.zip").c_str(), 4294967296), 0);

  const struct {
    std::vector<std::string> args;
    std::string message;
  } kCases[] = {
      {{"--stub", temp / "nostub", "--dir", temp / "tree"}, "stub '" + (temp / "nostub") + "'"},
      {{"--stub", stubPath(), "--dir", temp / "nodir"}, "'" + (temp / "nodir") + "'"},
      {{"--stub", stubPath(), "--zip", temp / "nozip"}, "'" + (temp / "nozip") + "'"},
      {{"--stub", stubPath(), "--dir", temp / "cycle", "--dereference"},
       "symbolic link cycle at '" + (temp / "cycle/sub/up") + "'"},
      {{"--stub", stubPath(), "--dir", temp / "dangling", "--dereference"},
       "dangling symbolic link '" + (temp / "dangling/l") + "'"},
      {{"--stub", stubPath(), "--dir", temp / "fifo"},
       "'" + (temp / "fifo/p") + "' is not a regular file"},
      {{"--stub", stubPath(), "--dir", temp / "empty"},
       "nothing to pack: directory '" + (temp / "empty") + "' is empty"},
      {{"--stub", stubPath(), "--zip", temp / "notzip"},
       "'" + (temp / "notzip") + "' is not a zip archive"},
      {{"--stub", stubPath(), "--zip", temp / "prefixed.zip"},
       "'" + (temp / "prefixed.zip") +
           "' has 17 bytes in front of its archive (a self-extractor's stub?): strip them first, "
           "with zip -J"},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--cmd", "run", "-o", temp / "out.run"});
    ProcessResult r = generate(args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.err.rfind("qzv_fwsfx_gen: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(readFile(temp / "out.run"), "old bundle");
  }
  // Nothing but the inputs remains beside OUT.
  ProcessResult listing = runShell("ls -A " + temp.path());
  EXPECT_EQ(
      listing.out,
      "big.zip\nbigstub\ncycle\ndangling\nempty\nfifo\nnotzip\nout.run\nprefixed.zip\ntree\n");
}

TEST(Generator, ReproducibleAndClampedToSourceDateEpoch) {
  ScopedTempDir temp;
  makeTree(temp);
  std::vector<std::string> args = {"--stub",      stubPath(), "--dir",
                                   temp / "tree", "--cmd",    "bin/run.sh"};
  // ASSERT_EQ in here leaves only the lambda, not the test; a failed build shows again in the
  // comparisons that follow.
  auto build = [&](const std::string& out,
                   const std::map<std::string, std::optional<std::string>>& env) {
    std::vector<std::string> a = args;
    a.insert(a.end(), {"-o", out});
    ASSERT_EQ(generate(a, env).status, 0);
  };
  build(temp / "one.run", {});
  build(temp / "two.run", {});
  // The output names differ, so this also shows that the name does not get into the bundle.
  EXPECT_EQ(sha256Of(temp / "one.run"), sha256Of(temp / "two.run"));
  // The same bytes whatever the number of compressing threads.
  for (const char* jobs : {"1", "2", "15"}) {
    std::vector<std::string> a = args;
    a.insert(a.end(), {"--jobs", jobs, "-o", temp / "jobs.run"});
    ASSERT_EQ(generate(a).status, 0);
    EXPECT_EQ(sha256Of(temp / "jobs.run"), sha256Of(temp / "one.run")) << jobs << " jobs";
  }

  // 2001-09-09 01:46:40 UTC; every file here is newer.
  build(temp / "clamped.run", {{"SOURCE_DATE_EPOCH", "1000000000"}, {"TZ", "UTC"}});
  makeDirs(temp / "work");
  ReadBack back = readBack(temp / "clamped.run", temp / "work");
  unzFile zip = unzOpen64(back.payload.archivePath.c_str());
  ASSERT_NE(zip, nullptr);
  for (int r = unzGoToFirstFile(zip); r == UNZ_OK; r = unzGoToNextFile(zip)) {
    unz_file_info64 info;
    unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0);
    EXPECT_EQ(info.tmu_date.tm_year, 2001u);
    // minizip counts months from 0, so September is 8, while tm_year holds the full year.
    EXPECT_EQ(info.tmu_date.tm_mon, 8u);
    EXPECT_EQ(info.tmu_date.tm_mday, 9u);
    EXPECT_EQ(info.tmu_date.tm_hour, 1u);
    EXPECT_EQ(info.tmu_date.tm_min, 46u);
    // Zip's DOS times have steps of two seconds; an even second such as 40 comes back unchanged.
    EXPECT_EQ(info.tmu_date.tm_sec, 40u);
  }
  unzClose(zip);
  // The machine's time zone changes no byte of a reproducible bundle.
  build(temp / "tokyo.run", {{"SOURCE_DATE_EPOCH", "1000000000"}, {"TZ", "JST-9"}});
  // JST-9 is nine hours ahead of UTC, so a stamp in local time would read 10:46:40 and change the
  // hash.
  EXPECT_EQ(sha256Of(temp / "tokyo.run"), sha256Of(temp / "clamped.run"));
}

TEST(Generator, WritesAZipOtherReadersAccept) {
  // unzip, bsdtar and 7z test the archive the generator wrote, cut from the bundle.
  ScopedTempDir temp;
  makeTree(temp);
  std::string blob(3 << 20, '\0');
  // A fixed formula, so the varied bytes are the same on every run: i = 1 gives 0x9E3779B1 >> 17 =
  // 0x4F1B, kept as 0x1B.
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 2654435761u) >> 17);
  writeFile(temp / "tree/blob", blob);
  ASSERT_EQ(generate({"--stub", stubPath(), "--dir", temp / "tree", "--cmd", "bin/run.sh", "-o",
                      temp / "out.run"})
                .status,
            0);
  makeDirs(temp / "work");
  ReadBack back = readBack(temp / "out.run", temp / "work");
  ASSERT_EQ(back.result, 0);
  writeFile(temp / "a.zip", back.archive);
  for (const std::string& test : {std::string("unzip -tq a.zip"), std::string("bsdtar -tf a.zip"),
                                  std::string("7z t -bd a.zip")}) {
    ProcessResult r = runShell(test + " >/dev/null", temp.path());
    EXPECT_EQ(r.status, 0) << test << r.err;
  }
}

TEST(Generator, LevelZeroStores) {
  ScopedTempDir temp;
  makeDirs(temp / "tree");
  // Such a run of one letter would shrink well, so a stored entry must come from the level and not
  // from a file too small to gain.
  writeFile(temp / "tree/f", std::string(5000, 'a'), 0755);
  ASSERT_EQ(generate({"--stub", stubPath(), "--dir", temp / "tree", "--cmd", "f", "--level", "0",
                      "-o", temp / "out.run"})
                .status,
            0);
  makeDirs(temp / "work");
  ReadBack back = readBack(temp / "out.run", temp / "work");
  std::vector<ZipEntry> entries = zipEntries(back.payload.archivePath);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].method, 0u);
  EXPECT_EQ(entries[0].data, std::string(5000, 'a'));
}

// The default gives each file its level by size; a level asked for holds for all.
TEST(Generator, LevelForEachFile) {
  // The step lies at 256 KiB: 262143 bytes still get level 8, 262144 get 7. The 5 GiB case would
  // not fit a 32-bit size.
  const struct {
    int level;
    uint64_t size;
    int expected;
  } kCases[] = {
      {kDefaultLevel, 0, 8},
      {kDefaultLevel, (256 << 10) - 1, 8},
      {kDefaultLevel, 256 << 10, 7},
      {kDefaultLevel, uint64_t{5} << 30, 7},
      {9, 1, 9},
      {9, uint64_t{1} << 30, 9},
      {0, 1 << 20, 0},
      {12, 1 << 20, 12},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(levelForFile(c.level, c.size), c.expected) << c.level << " " << c.size;
  }
}

TEST(PayloadTail, MatchesTheLayout) {
  LayoutSpec spec;
  spec.stub = "";
  spec.archive = "";
  spec.command = "c";
  // Four different bytes show the order: the field must read 01 02 03 04, highest first. With no
  // stub and no archive, the layout is the tail alone.
  spec.lengthField = 0x01020304;
  EXPECT_EQ(payloadTail("c", 0x01020304, std::nullopt), buildLayout(spec));
  spec.extraTool = "t";
  EXPECT_EQ(payloadTail("c", 0x01020304, std::string("t")), buildLayout(spec));
}

// Packing and --verify draw the progress line as the stub does, from the
// start, and leave nothing of it on the screen; into a file, none at all.
TEST(Generator, ShowsProgressOnATerminalOnly) {
  ScopedTempDir temp;
  makeTree(temp);
  // script takes the command as one string for a shell, so the paths must hold no spaces or
  // quotes.
  const std::string pack = generatorPath() + " --stub " + stubPath() + " --dir " + (temp / "tree") +
                           " --dereference --cmd bin/run.sh -o " + (temp / "out.run");
  const std::string verify = generatorPath() + " --verify " + (temp / "out.run");
  // script(1) gives the generator a terminal for its standard streams.
  ProcessResult r = runProcess({"script", "-qec", pack, "/dev/null"}, {.env = {{"TERM", "xterm"}}});
  // -e makes script return the generator's status instead of its own. Both streams share the
  // terminal, so messages are in r.out.
  ASSERT_EQ(r.status, 0) << r.out;
  // Following the links leaves five files of 100048 bytes together, about 0.095 MiB, shown as 0.1;
  // directories are not counted.
  EXPECT_NE(r.out.find("\rPacking 0.1 of 0.1 MiB, 1 of 5 entries, "), std::string::npos) << r.out;
  EXPECT_EQ(screenOf(r.out), std::vector<std::string>{}) << r.out;

  const ProcessResult plain = runProcess({"sh", "-c", verify});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out.find('\r'), std::string::npos);
  EXPECT_EQ(plain.err, "");
  r = runProcess({"script", "-qec", verify, "/dev/null"}, {.env = {{"TERM", "xterm"}}});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\rVerifying "), std::string::npos) << r.out;
  EXPECT_EQ(screenOf(r.out), screenOf(plain.out)) << r.out;
}

// A pipeline reads what a build made from one JSON document; without
// --json a build says nothing.
TEST(Generator, ABuildWithJsonDescribesTheBundle) {
  ScopedTempDir temp;
  makeTree(temp);
  const std::vector<std::string> make = {"--stub",        stubPath(), "--dir",      temp / "tree",
                                         "--dereference", "--cmd",    "bin/run.sh", "-o",
                                         temp / "out.run"};
  ProcessResult quiet = generate(make);
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  // --dereference matters here: packed as a link, linkdir would bring its warning.
  EXPECT_EQ(quiet.err, "");

  std::vector<std::string> withJson = make;
  withJson.push_back("--json");
  ProcessResult built = generate(withJson);
  ASSERT_EQ(built.status, 0) << built.err;
  // parse() throws on text after the document, so standard output must hold nothing else.
  const auto document = nlohmann::json::parse(built.out);
  const auto info = nlohmann::json::parse(generate({"--info", "--json", temp / "out.run"}).out);
  EXPECT_EQ(document["path"], temp / "out.run");
  EXPECT_EQ(document["size"], readFile(temp / "out.run").size());
  EXPECT_EQ(document["bundle-sha256"], sha256Of(temp / "out.run"));
  for (const char* key :
       {"archive-sha256", "entries", "machine", "layout-version", "format-version"}) {
    EXPECT_EQ(document[key], info[key]) << key;
  }
  // The three keys compared one by one and the five in the loop; a key added to the document fails
  // here until it is checked above.
  EXPECT_EQ(document.size(), 8u) << built.out;

  // A refused build prints no document.
  std::vector<std::string> refused = withJson;
  refused[5] = "missing.sh";
  ProcessResult r = generate(refused);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
}
