// Bundles made with --cache, run end to end: the first run unpacks into the
// cache, later runs reuse the tree, and every way a cached tree can be
// damaged, raced, killed, shared or outgrown ends in a run that gives the
// command the archive's tree. The cache is a folder of the test's own, or,
// for the default places, an overlay over /var/cache and a HOME in scratch.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <thread>

#include "base/content_hash.h"
#include "payload/archive_check.h"
#include "payload/layout.h"
#include "signing/manifest.h"
#include "tests/payload_builder.h"
#include "tests/test_support.h"
#include "workdir/workdir.h"

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The entries of a cache: trees under their names, and leftovers apart.
struct CacheContents {
  std::vector<std::string> trees, leftovers;
};
CacheContents contentsOf(const std::string& cache) {
  CacheContents contents;
  for (const std::string& name : namesIn(cache)) {
    (name[0] == '.' ? contents.leftovers : contents.trees).push_back(name);
  }
  return contents;
}

// Where the process works now ("" once it is gone).
std::string cwdOf(pid_t pid) {
  char target[4096];
  const ssize_t n =
      readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

// Whether any process works in or below `dir`, or holds a file there open
// (a killed run's workers hold its folders and locks by descriptor).
bool anyoneIn(const std::string& dir) {
  for (const std::string& name : namesIn("/proc")) {
    if (name[0] < '1' || name[0] > '9') continue;
    if (cwdOf(std::stoi(name)).rfind(dir, 0) == 0) return true;
    const std::string fds = "/proc/" + name + "/fd";
    for (const std::string& fd : namesIn(fds)) {
      char target[4096];
      const ssize_t n = readlink((fds + "/" + fd).c_str(), target, sizeof target);
      if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(dir, 0) == 0) return true;
    }
  }
  return false;
}

void setUsed(const std::string& path, time_t when) {
  struct timeval times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

// A cacheable bundle of `zip` written by hand, as the generator would
// write it but for what the generator refuses to pack: the stub, the
// manifest block (the manifest alone), the cache record, the archive, and
// the payload fields marked "M1" and "C". The manifest holds `manifestOf`'s
// records and hashes, and `cacheKey` (default: the archive's hash).
std::string handMadeCachedBundle(const std::string& zip, const std::string& command,
                                 const std::string& manifestOf = "",
                                 const std::optional<ContentHash>& cacheKey = std::nullopt) {
  auto hashOf = [](const std::string& bytes) {
    ContentHasher hasher;
    hasher.add(bytes.data(), bytes.size());
    return hasher.finish();
  };
  const std::string recorded = manifestOf.empty() ? zip : manifestOf;
  ScopedTempDir scratch;
  writeFile(scratch / "a.zip", recorded);
  const int fd = open((scratch / "a.zip").c_str(), O_RDONLY | O_CLOEXEC);
  ArchiveCheckOptions options;
  options.keepRecords = true;
  ArchiveCheck check = checkArchive(fd, 0, recorded.size(), options);
  close(fd);
  const std::string stub = readFile(stubPath());
  Manifest manifest;
  manifest.layoutVersion = layout::kLayoutVersion;
  manifest.stubHash = hashOf(stub);
  manifest.command = command;
  const ContentHash key = cacheKey.value_or(hashOf(zip));
  manifest.cacheKey = key;
  manifest.entries = check.records;
  const std::string text = manifestText(manifest);
  std::string blockEnd = "QZVSIG01";
  for (uint64_t value : {uint64_t{text.size()}, uint64_t{0}}) {
    for (int shift = 56; shift >= 0; shift -= 8) blockEnd += static_cast<char>(value >> shift);
  }
  LayoutSpec spec;
  spec.stub = stub + text + blockEnd + "QZVCACH1" +
              std::string(reinterpret_cast<const char*>(key.data()), key.size());
  spec.archive = zip;
  spec.command = command;
  spec.version = std::string("2.0\0M1C\0", 8);
  return buildLayout(spec);
}

class CachedRuns : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_TMP();
    // A run of root that names no cache uses /var/cache: never the machine's.
    varCache_.emplace("/var/cache");
    if (!varCache_->problem().empty()) GTEST_SKIP() << varCache_->problem();
    makeDirs(temp_ / "tree/bin");
    makeDirs(temp_ / "tree/lib/empty");
    writeFile(temp_ / "tree/bin/run.sh",
              "#!/bin/sh\n"
              "[ -n \"$HOLD\" ] && while [ ! -e \"$HOLD\" ]; do sleep 0.01; done\n"
              "echo \"pwd=$PWD temp=$TEMP args=[$*]\"\n"
              "cat data.txt lib/part.txt\n",
              0755);
    writeFile(temp_ / "tree/data.txt", "data one\n");
    writeFile(temp_ / "tree/lib/part.txt", std::string(100000, 'p') + "\n", 0640);
    cache_ = temp_ / "cache";
    bundle_ = temp_ / "kit.run";
    make(bundle_);
  }

  void make(const std::string& out, const std::vector<std::string>& extra = {"--cache"},
            const std::string& stub = stubPath()) {
    std::vector<std::string> argv = {
        generatorPath(),     "--stub", stub, "--dir", temp_ / "tree", "--cmd",
        "bin/run.sh %argv%", "-o",     out};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ProcessResult r = runProcess(argv);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  ProcessResult run(const std::vector<std::string>& args = {"--sfx-cache-dir", ""},
                    const Env& env = {}, const std::string& bundle = "") {
    std::vector<std::string> argv = {bundle.empty() ? bundle_ : bundle};
    for (const std::string& arg : args) argv.push_back(arg.empty() ? cache_ : arg);
    ProcessOptions options;
    options.env = env;
    return runProcess(argv, options);
  }

  // What the command prints, for a tree in `where`.
  std::string expected(const std::string& where, const std::string& args = "") const {
    return "pwd=" + where + " temp=/tmp args=[" + args + "]\ndata one\n" +
           std::string(100000, 'p') + "\n";
  }

  std::string treeOf(const std::string& cache) const {
    const CacheContents contents = contentsOf(cache);
    return contents.trees.size() == 1 ? cache + "/" + contents.trees[0] + "/tree" : "";
  }

  ScopedTempDir temp_;
  std::optional<ScopedOverlay> varCache_;
  std::string cache_, bundle_;
};

// The first run unpacks into the cache, the next reuses the tree as it is:
// the same standard output, nothing unpacked again, nothing in /tmp.
TEST_F(CachedRuns, AWarmRunReusesTheTree) {
  ProcessResult first = run({"--sfx-cache-dir", "", "one"});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string tree = treeOf(cache_);
  ASSERT_FALSE(tree.empty()) << testing::PrintToString(namesIn(cache_));
  EXPECT_EQ(first.out, expected(tree, "one"));
  EXPECT_EQ(first.err, "");
  EXPECT_TRUE(contentsOf(cache_).leftovers.empty());
  EXPECT_EQ(modeOf(cache_) & 0777, 0700u);
  struct stat before, after;
  ASSERT_EQ(stat((tree + "/data.txt").c_str(), &before), 0);

  ProcessResult warm = run({"--sfx-cache-dir", "", "two"}, {{"SFX_STUB_DEBUG", "1"}});
  ASSERT_EQ(warm.status, 0) << warm.err;
  EXPECT_EQ(warm.out, expected(tree, "two"));
  EXPECT_EQ(warm.err, "-I- Using the unpacked tree in " + tree + "\n");
  ASSERT_EQ(stat((tree + "/data.txt").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_TRUE(workRootsInTmp().empty());

  // Without the debug variable a warm run says nothing of itself.
  ProcessResult quiet = run();
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
}

// A warm run looks at what a fresh run makes, no more: a name a fresh run
// passes over (one that climbs: with the rule broken it lands in the
// test's cache folder, never outside scratch) is not looked for, so the
// tree of such an archive is reused. The generator never packs such a
// name; the bundle is written by hand.
TEST_F(CachedRuns, AWarmRunLooksOnlyAtWhatAFreshRunMakes) {
  ScopedTempDir zipDir;
  ASSERT_EQ(runShell("python3 -c \"import zipfile\n"
                     "z = zipfile.ZipFile('a.zip', 'w')\n"
                     "i = zipfile.ZipInfo('run.sh', (2020, 1, 2, 3, 4, 6))\n"
                     "i.external_attr = 0o100755 << 16\n"
                     "z.writestr(i, '#!/bin/sh\\\\necho ran\\\\n')\n"
                     "z.writestr(zipfile.ZipInfo('../outside.txt', (2020, 1, 2, 3, 4, 6)), 'x')\n"
                     "z.close()\"",
                     zipDir.path())
                .status,
            0);
  const std::string zip = readFile(zipDir / "a.zip");
  const std::string bundle = temp_ / "unsafe.run";
  writeFile(bundle, handMadeCachedBundle(zip, "run.sh"), 0755);

  ProcessResult first = run({"--sfx-cache-dir", ""}, {}, bundle);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "ran\n");
  const std::string tree = treeOf(cache_);
  ASSERT_FALSE(tree.empty());
  EXPECT_EQ(namesIn(tree), std::vector<std::string>{"run.sh"});
  ProcessResult warm = run({"--sfx-cache-dir", ""}, {{"SFX_STUB_DEBUG", "1"}}, bundle);
  ASSERT_EQ(warm.status, 0) << warm.err;
  EXPECT_EQ(warm.out, "ran\n");
  EXPECT_EQ(warm.err, "-I- Using the unpacked tree in " + tree + "\n");
  EXPECT_FALSE(exists(tree + "/../outside.txt"));
}

// A zip of one stored script, run.sh, that prints `said`; of the same size
// and time whatever `said` is, for the same length.
std::string oneScriptZip(const ScopedTempDir& dir, const std::string& name,
                         const std::string& said) {
  const std::string script =
      "import zipfile\n"
      "z = zipfile.ZipFile('" +
      name +
      "', 'w', zipfile.ZIP_STORED)\n"
      "i = zipfile.ZipInfo('run.sh', (2020, 1, 2, 3, 4, 6))\n"
      "i.external_attr = 0o100755 << 16\n"
      "z.writestr(i, '#!/bin/sh\\necho " +
      said +
      "\\n')\n"
      "z.close()\n";
  writeFile(dir / "make.py", script);
  EXPECT_EQ(runShell("python3 make.py", dir.path()).status, 0);
  return readFile(dir / name);
}

ContentHash hashOfBytes(const std::string& bytes) {
  ContentHasher hasher;
  hasher.add(bytes.data(), bytes.size());
  return hasher.finish();
}

// A bundle that claims another bundle's tree (its manifest and cache
// record, over files of the same names, sizes, modes and times but other
// content) never makes that tree: its first run holds every entry to the
// manifest that names the tree, and is refused. The genuine bundle's run
// then unpacks and runs its own files.
TEST_F(CachedRuns, ATreeIsNamedOnlyByTheManifestItsFilesMatch) {
  ScopedTempDir zips;
  auto zipOf = [&](const std::string& name, const std::string& said) {
    return oneScriptZip(zips, name, said);
  };
  const std::string genuineZip = zipOf("genuine.zip", "genuine");
  const std::string plantedZip = zipOf("planted.zip", "planted");
  ASSERT_EQ(genuineZip.size(), plantedZip.size());
  writeFile(temp_ / "genuine.zip", genuineZip);
  const std::string genuine = temp_ / "genuine.run";
  ProcessResult made =
      runProcess({generatorPath(), "--stub", stubPath(), "--zip", temp_ / "genuine.zip", "--cmd",
                  "run.sh", "--cache", "-o", genuine});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string planted = temp_ / "planted.run";
  writeFile(planted,
            handMadeCachedBundle(plantedZip, "run.sh", genuineZip, hashOfBytes(genuineZip)), 0755);

  ProcessResult plant = run({"--sfx-cache-dir", ""}, {}, planted);
  EXPECT_EQ(plant.status, 252);
  EXPECT_EQ(plant.err,
            "-E- Entry 'run.sh' differs from the bundle's manifest: its content is not the "
            "content it records\n");
  EXPECT_EQ(plant.out, "");
  EXPECT_TRUE(contentsOf(cache_).trees.empty());
  ProcessResult real = run({"--sfx-cache-dir", ""}, {}, genuine);
  EXPECT_EQ(real.status, 0) << real.err;
  EXPECT_EQ(real.out, "genuine\n");
  ProcessResult again = run({"--sfx-cache-dir", ""}, {{"SFX_STUB_DEBUG", "1"}}, genuine);
  EXPECT_EQ(again.out, "genuine\n");
  EXPECT_EQ(again.err, "-I- Using the unpacked tree in " + treeOf(cache_) + "\n");
}

// An unsigned bundle for the cache is held to its manifest as a signed one
// is: a command section that says otherwise, or an entry's UT time that
// the manifest records otherwise, is refused, and nothing is cached.
TEST_F(CachedRuns, AnUnsignedCachedBundleIsHeldToItsManifest) {
  const std::string bytes = readFile(bundle_);
  const size_t manifest = bytes.find("qzv-sfx manifest 1\n");
  ASSERT_NE(manifest, std::string::npos);
  // The command section, after the archive: its last "bin/run.sh".
  std::string command = bytes;
  command[command.rfind("bin/run.sh %argv%")] = 'B';
  // data.txt's UT time, after the '/' of its manifest line.
  std::string time = bytes;
  const size_t line = time.find(" data.txt", manifest);
  const size_t slash = time.rfind('/', time.rfind("\nf ", line) + 40);
  ASSERT_NE(slash, std::string::npos);
  ASSERT_LT(slash, line);
  time[slash + 1] = time[slash + 1] == '1' ? '2' : '1';
  const struct {
    const char* what;
    std::string bundle;
    const char* refusal;
  } kCases[] = {
      {"command", command, "differs from its manifest: its command"},
      {"UT time", time, "differs from the bundle's manifest: its time differs from the"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string changed = temp_ / "changed.run";
    writeFile(changed, c.bundle, 0755);
    ProcessResult r = run({"--sfx-cache-dir", ""}, {}, changed);
    EXPECT_EQ(r.status, 252);
    EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contentsOf(cache_).trees.empty());
  }
}

// The cache record a bundle carries names no tree: one with a true manifest
// of its own files and another bundle's record runs its files under its own
// name, and the other bundle's run never gets them.
TEST_F(CachedRuns, ACacheRecordOfAnotherBundleNamesNoTree) {
  ScopedTempDir zips;
  const std::string genuineZip = oneScriptZip(zips, "genuine.zip", "genuine");
  const std::string plantedZip = oneScriptZip(zips, "planted.zip", "planted");
  ASSERT_EQ(genuineZip.size(), plantedZip.size());
  const std::string genuine = temp_ / "genuine.run";
  writeFile(genuine, handMadeCachedBundle(genuineZip, "run.sh"), 0755);
  const std::string planted = temp_ / "planted.run";
  writeFile(planted,
            handMadeCachedBundle(plantedZip, "run.sh", plantedZip, hashOfBytes(genuineZip)), 0755);

  for (const auto& [bundle, said] :
       {std::pair{planted, "planted\n"}, std::pair{genuine, "genuine\n"},
        std::pair{planted, "planted\n"}, std::pair{genuine, "genuine\n"}}) {
    SCOPED_TRACE(bundle);
    ProcessResult r = run({"--sfx-cache-dir", ""}, {}, bundle);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, said);
  }
  EXPECT_EQ(contentsOf(cache_).trees.size(), 2u);
}

// A tree changed after it was unpacked is set aside and unpacked again: the
// command always sees the archive's files.
TEST_F(CachedRuns, AChangedTreeIsUnpackedAgain) {
  ASSERT_EQ(symlink("part.txt", (temp_ / "tree/lib/alias").c_str()), 0);
  make(bundle_);
  struct Case {
    const char* name;
    std::function<void(const std::string& tree)> change;
  } cases[] = {
      {"content of the same size",
       [](const std::string& t) { writeFile(t + "/data.txt", "data two\n"); }},
      {"a removed file", [](const std::string& t) { unlink((t + "/lib/part.txt").c_str()); }},
      {"a changed mode", [](const std::string& t) { chmod((t + "/bin/run.sh").c_str(), 0644); }},
      {"a shorter file", [](const std::string& t) { truncate((t + "/data.txt").c_str(), 3); }},
      {"a longer file, its time put back",
       [](const std::string& t) {
         struct stat before;
         stat((t + "/data.txt").c_str(), &before);
         writeFile(t + "/data.txt", "data one\nand more\n");
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         utimensat(AT_FDCWD, (t + "/data.txt").c_str(), times, 0);
       }},
      {"a removed directory", [](const std::string& t) { rmdir((t + "/lib/empty").c_str()); }},
      {"a file become a directory",
       [](const std::string& t) {
         unlink((t + "/data.txt").c_str());
         mkdir((t + "/data.txt").c_str(), 0755);
       }},
      {"a file become a link",
       [](const std::string& t) {
         rename((t + "/data.txt").c_str(), (t + "/moved.txt").c_str());
         symlink("moved.txt", (t + "/data.txt").c_str());
       }},
      {"a link retargeted",
       [](const std::string& t) {
         unlink((t + "/lib/alias").c_str());
         symlink("../data.txt", (t + "/lib/alias").c_str());
       }},
      {"a link retargeted to the same length",
       [](const std::string& t) {
         unlink((t + "/lib/alias").c_str());
         symlink("part.tx2", (t + "/lib/alias").c_str());
       }},
      {"a link become the file it pointed to",
       [](const std::string& t) {
         unlink((t + "/lib/alias").c_str());
         writeFile(t + "/lib/alias", readFile(t + "/lib/part.txt"), 0640);
       }},
      {"a link removed", [](const std::string& t) { unlink((t + "/lib/alias").c_str()); }},
      // Ours to the last file: another user's could be changed under the run.
      {"a file of another user",
       [](const std::string& t) { chown((t + "/data.txt").c_str(), 65534, 65534); }},
      {"a set-user-ID bit added",
       [](const std::string& t) { chmod((t + "/bin/run.sh").c_str(), 04755); }},
      {"a link of another user",
       [](const std::string& t) { lchown((t + "/lib/alias").c_str(), 65534, 65534); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult first = run();
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string tree = treeOf(cache_);
    ASSERT_FALSE(tree.empty());
    c.change(tree);
    ProcessResult again = run({"--sfx-cache-dir", ""}, {{"SFX_STUB_DEBUG", "1"}});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, expected(tree));
    EXPECT_NE(again.err.find("-I- The unpacked tree in " + tree + " is not used: '"),
              std::string::npos)
        << again.err;
    EXPECT_EQ(readFile(tree + "/data.txt"), "data one\n");
    char target[64] = {};
    EXPECT_EQ(readlink((tree + "/lib/alias").c_str(), target, sizeof target - 1), 8);
    EXPECT_STREQ(target, "part.txt");
    // The tree set aside went while the command ran: no run held it.
    EXPECT_TRUE(contentsOf(cache_).leftovers.empty())
        << testing::PrintToString(contentsOf(cache_).leftovers);
    ProcessResult warm = run({"--sfx-cache-dir", ""}, {{"SFX_STUB_DEBUG", "1"}});
    EXPECT_EQ(warm.err, "-I- Using the unpacked tree in " + tree + "\n");
  }
}

// A tree whose own folder in the cache others may write, or another user
// owns, is never used: its files could be swapped under the run.
TEST_F(CachedRuns, ATreeFolderOthersCouldChangeIsNotUsed) {
  const struct {
    const char* what;
    std::function<void(const std::string& folder)> change;
  } kCases[] = {
      {"group-writable", [](const std::string& f) { chmod(f.c_str(), 0770); }},
      {"another user's", [](const std::string& f) { chown(f.c_str(), 65534, 65534); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(run().status, 0);
    const std::string tree = treeOf(cache_);
    ASSERT_FALSE(tree.empty());
    c.change(tree.substr(0, tree.size() - 5));
    ProcessResult again = run({"--sfx-cache-dir", ""}, {{"SFX_STUB_DEBUG", "1"}});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err.find("-I- Using the unpacked tree in " + tree), std::string::npos)
        << again.err;
    EXPECT_EQ(again.out.find("pwd=" + tree + " "), std::string::npos) << again.out;
    ASSERT_EQ(runShell("rm -rf '" + cache_ + "'").status, 0);
  }
}

// An archive without folder entries (zip -D): its folders are no entries
// to look at, and still one replaced by a link to a copy of it makes the
// tree unused.
TEST_F(CachedRuns, AFolderOfAnArchiveWithoutFolderEntriesReplacedByALinkIsNotUsed) {
  makeDirs(temp_ / "tree/deep/er");
  writeFile(temp_ / "tree/deep/er/x.txt", "deep\n");
  ASSERT_EQ(runShell("cd tree && zip -qrD ../nofolders.zip .", temp_.path()).status, 0);
  ProcessResult made =
      runProcess({generatorPath(), "--stub", stubPath(), "--zip", temp_ / "nofolders.zip", "--cmd",
                  "bin/run.sh %argv%", "--cache", "-o", bundle_});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(run().status, 0);
  const std::string tree = treeOf(cache_);
  ProcessResult warm = run({"--sfx-cache-dir", ""}, {{"SFX_STUB_DEBUG", "1"}});
  ASSERT_EQ(warm.err, "-I- Using the unpacked tree in " + tree + "\n");
  // The folder a level down, and one at the top of a deeper path.
  for (const char* folder : {"lib", "deep"}) {
    SCOPED_TRACE(folder);
    const std::string f = folder;
    ASSERT_EQ(runShell("cp -a " + f + " " + temp_.path() + "/copy-" + f + " && rm -rf " + f +
                           " && ln -s " + temp_.path() + "/copy-" + f + " " + f,
                       tree)
                  .status,
              0);
    ProcessResult again = run({"--sfx-cache-dir", ""}, {{"SFX_STUB_DEBUG", "1"}});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("-I- The unpacked tree in " + tree + " is not used: '"),
              std::string::npos)
        << again.err;
    ProcessResult warmAgain = run({"--sfx-cache-dir", ""}, {{"SFX_STUB_DEBUG", "1"}});
    ASSERT_EQ(warmAgain.err, "-I- Using the unpacked tree in " + tree + "\n");
  }
}

// A run started while the first run's command still runs shares the tree
// that first run placed.
TEST_F(CachedRuns, ARunBesideTheFirstSharesItsTree) {
  const std::string hold = temp_ / "hold";
  ProcessOptions holding;
  holding.env = {{"HOLD", hold}};
  RunningProcess first = startProcess({bundle_, "--sfx-cache-dir", cache_}, holding);
  // Its tree placed under its name, and the run in it: the command, held,
  // runs there (the run works in its private folder until it places it).
  ASSERT_TRUE(waitUntil([&] {
    const std::string placed = treeOf(cache_);
    return !placed.empty() && cwdOf(first.pid).rfind(placed, 0) == 0;
  }));
  const std::string tree = treeOf(cache_);
  ProcessResult beside = run({"--sfx-cache-dir", ""}, {{"SFX_STUB_DEBUG", "1"}});
  EXPECT_EQ(beside.status, 0) << beside.err;
  EXPECT_EQ(beside.err, "-I- Using the unpacked tree in " + tree + "\n");
  EXPECT_EQ(beside.out, expected(tree));
  writeFile(hold, "");
  EXPECT_EQ(finishProcess(first).status, 0);
  EXPECT_EQ(contentsOf(cache_).trees.size(), 1u);
}

// The warm check looks at each path as the last entry of it left it: a
// bundle with two entries of one path reuses its tree.
TEST_F(CachedRuns, TwoEntriesOfOnePathStillReuseTheTree) {
  // data.txt twice, the one a run leaves last.
  writeFile(temp_ / "twice.py",
            "import sys, warnings, zipfile\n"
            "warnings.simplefilter('ignore')\n"
            "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
            "z.write('tree/bin/run.sh', 'bin/run.sh')\n"
            "z.writestr('data.txt', 'an older one, longer\\n')\n"
            "z.write('tree/lib/part.txt', 'lib/part.txt')\n"
            "z.write('tree/data.txt', 'data.txt')\n"
            "z.close()\n");
  ASSERT_EQ(runShell("python3 twice.py twice.zip", temp_.path()).status, 0);
  // The generator refuses such an archive; other writers make them.
  writeFile(bundle_, handMadeCachedBundle(readFile(temp_ / "twice.zip"), "bin/run.sh %argv%"),
            0755);
  ProcessResult first = run();
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string tree = treeOf(cache_);
  ProcessResult warm = run({"--sfx-cache-dir", ""}, {{"SFX_STUB_DEBUG", "1"}});
  EXPECT_EQ(warm.err, "-I- Using the unpacked tree in " + tree + "\n");
}

// Trees of many files are looked at by several processes: a change to any
// one file is still found.
TEST_F(CachedRuns, AChangeAmongManyFilesIsFound) {
  for (int i = 0; i < 3000; ++i) {
    writeFile(temp_ / ("tree/lib/m" + std::to_string(i)), std::to_string(i));
  }
  make(bundle_);
  ASSERT_EQ(run().status, 0);
  const std::string tree = treeOf(cache_);
  for (int i : {0, 1499, 2999}) {
    SCOPED_TRACE(i);
    const std::string file = "lib/m" + std::to_string(i);
    ASSERT_EQ(chmod((tree + "/" + file).c_str(), 0600), 0);
    ProcessResult r = run({"--sfx-cache-dir", ""}, {{"SFX_STUB_DEBUG", "1"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("-I- The unpacked tree in " + tree + " is not used: '" + file +
                         "' has another mode\n"),
              0u)
        << r.err;
    EXPECT_EQ(modeOf(tree + "/" + file), 0644u);
  }
  ProcessResult warm = run({"--sfx-cache-dir", ""}, {{"SFX_STUB_DEBUG", "1"}});
  EXPECT_EQ(warm.err, "-I- Using the unpacked tree in " + tree + "\n");
}

// Parallel first runs each succeed, whoever wins the rename; one tree stays.
TEST_F(CachedRuns, ParallelFirstRunsAllSucceed) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<RunningProcess> runs;
    for (int i = 0; i < 16; ++i) runs.push_back(startProcess({bundle_, "--sfx-cache-dir", cache_}));
    std::vector<ProcessResult> results;
    for (RunningProcess& r : runs) results.push_back(finishProcess(r));
    const std::string tree = treeOf(cache_);
    ASSERT_FALSE(tree.empty()) << testing::PrintToString(namesIn(cache_));
    for (const ProcessResult& r : results) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, expected(tree));
      EXPECT_EQ(r.err, "");
    }
    EXPECT_TRUE(contentsOf(cache_).leftovers.empty())
        << testing::PrintToString(contentsOf(cache_).leftovers);
    EXPECT_TRUE(workRootsInTmp().empty());
    ASSERT_EQ(runShell("rm -rf " + cache_).status, 0);
  }
}

// A first run killed at any point leaves no tree a later run trusts: the
// next run gives the archive's files, and the killed run's folder goes.
TEST_F(CachedRuns, AFirstRunKilledAnywhereLeavesNoHalfTree) {
  for (int i = 0; i < 400; ++i) {
    writeFile(temp_ / ("tree/lib/f" + std::to_string(i)), std::string(20000 + i, 'a' + i % 26));
  }
  make(bundle_, {"--cache"}, hookedStubPath());
  // Killed while held at each step of a first run: before it unpacks, with
  // its tree unpacked but not checked, checked but not placed, and placed.
  // Held, not timed: under load a delay lands anywhere (it failed so).
  for (const char* step :
       {"started", "cache-unpack", "cache-extracted", "cache-checked", "cache-placed"}) {
    SCOPED_TRACE(step);
    const std::string fifo = temp_ / "hold";
    unlink(fifo.c_str());
    auto [killed, hold] = startHeld({bundle_, "--sfx-cache-dir", cache_}, step, fifo);
    ASSERT_GE(hold, 0) << "the run never came to the step";
    kill(killed.pid, SIGKILL);
    close(hold);
    finishProcess(killed);
    // Its workers end with it.
    ASSERT_TRUE(waitUntil([&] { return !anyoneIn(cache_); }));
    // A tree under its name is whole.
    for (const std::string& name : contentsOf(cache_).trees) {
      const std::string tree = cache_ + "/" + name + "/tree";
      for (int i = 0; i < 400; ++i) {
        const std::string file = "/lib/f" + std::to_string(i);
        ASSERT_EQ(readFile(tree + file), readFile(temp_ / "tree" + file)) << file;
      }
    }
    const bool placed = std::string(step) == "cache-placed";
    EXPECT_EQ(contentsOf(cache_).trees.size(), placed ? 1u : 0u);
    ProcessResult next = run({"--sfx-cache-dir", ""}, {{"SFX_STUB_DEBUG", "1"}});
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.out, expected(treeOf(cache_))) << next.err;
    EXPECT_TRUE(contentsOf(cache_).leftovers.empty())
        << testing::PrintToString(contentsOf(cache_).leftovers);
    ASSERT_EQ(runShell("rm -rf " + cache_ + " /tmp/sfxter_*").status, 0);
  }
}

// A cache folder that another user could change is never used: the run
// unpacks in /tmp, says why, and writes nothing there.
// A cache folder reached through a link another user owns is not used,
// and collection removes only folders the cache made (they carry its info
// file), whatever their names: another folder the link led to loses
// nothing.
TEST_F(CachedRuns, ACacheFolderIsTheUsersAllTheWayAndCollectionTakesOnlyItsOwn) {
  const std::string layers = temp_ / "layers";
  const std::string key(64, 'a');
  const std::vector<std::string> theirs = {key, ".old-config", ".new-x"};
  for (const std::string& name : theirs) makeDirs(layers + "/" + name);
  ASSERT_EQ(chmod(layers.c_str(), 0700), 0);
  ASSERT_EQ(symlink(layers.c_str(), "/tmp/sfx-cache"), 0);
  ASSERT_EQ(lchown("/tmp/sfx-cache", 65534, 65534), 0);
  ProcessResult r = run({"--sfx-cache-dir", "/tmp/sfx-cache"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "-I- The cache folder /tmp/sfx-cache is not used: the link /tmp/sfx-cache belongs to "
            "another user; unpacking in /tmp\n");
  // Root's own link to it is used; collection (a month on, and all trees
  // idle) leaves what the cache did not make.
  ASSERT_EQ(unlink("/tmp/sfx-cache"), 0);
  ASSERT_EQ(symlink(layers.c_str(), "/tmp/sfx-cache"), 0);
  r = run({"--sfx-cache-dir", "/tmp/sfx-cache"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const std::string& name : namesIn(layers)) setUsed(layers + "/" + name, 1000000);
  r = run({"--sfx-cache-dir", "/tmp/sfx-cache"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> left = namesIn(layers);
  for (const std::string& name : theirs) {
    EXPECT_NE(std::find(left.begin(), left.end(), name), left.end()) << name;
  }
}

// A cache whose file system cannot take the tree serves no run: it unpacks
// in /tmp, says why, and fills nothing.
TEST_F(CachedRuns, ACacheTooSmallForTheTreeIsPassedOver) {
  if (runShell("unshare -m true").status != 0) GTEST_SKIP() << "no mount namespaces here";
  makeDirs(cache_);
  const std::string script = "mount -t tmpfs -o size=64k tmpfs '" + cache_ + "' && chmod 700 '" +
                             cache_ + "' && '" + bundle_ + "' --sfx-cache-dir '" + cache_ +
                             "'; s=$?; ls -A '" + cache_ + "' > '" + cache_ + ".left'; exit $s";
  ProcessResult r = runProcess({"unshare", "-m", "sh", "-c", script});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("pwd=/tmp/sfxter_"), 0u) << r.out;
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("-I- The cache folder " + cache_ +
                        " cannot take the tree \\(0 MiB needed, 0 MiB free\\): unpacking in "
                        "/tmp\n")))
      << r.err;
  EXPECT_EQ(readFile(cache_ + ".left"), "");
}

// A cache short of files by as few as one (the tree's entries, its folder,
// its tree folder and its info file), or that fills up while the tree is
// unpacked: the run takes the /tmp way, says why, and leaves nothing
// behind.
TEST_F(CachedRuns, ACacheThatRunsOutOfRoomTakesTheTmpWay) {
  if (runShell("unshare -m true").status != 0) GTEST_SKIP() << "no mount namespaces here";
  makeDirs(cache_);
  // bin/, bin/run.sh, data.txt, lib/, lib/empty/, lib/part.txt
  constexpr int kEntries = 6;
  for (int files = kEntries; files <= kEntries + 5; ++files) {
    SCOPED_TRACE(files);
    // The tmpfs's own root takes one of its files.
    const std::string script = "mount -t tmpfs -o size=4m,nr_inodes=" + std::to_string(files + 1) +
                               " tmpfs '" + cache_ + "' && chmod 700 '" + cache_ + "' && '" +
                               bundle_ + "' --sfx-cache-dir '" + cache_ + "'";
    ProcessResult r = runProcess({"unshare", "-m", "sh", "-c", script});
    EXPECT_EQ(r.status, 0) << r.err;
    const bool tmpWay = r.out.find("pwd=/tmp/sfxter_") == 0;
    EXPECT_EQ(tmpWay, files < kEntries + 3) << r.out << r.err;
    EXPECT_EQ(r.err.find("-I- The cache folder") == 0, tmpWay) << r.err;
    EXPECT_TRUE(workRootsInTmp().empty());
  }
  // Filled by someone else once the room was counted.
  make(bundle_, {"--cache"}, hookedStubPath());
  const std::string fifo = temp_ / "hold";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string script = "mount -t tmpfs -o size=2m tmpfs '" + cache_ + "' && chmod 700 '" +
                             cache_ + "' && '" + bundle_ + "' --sfx-cache-dir '" + cache_ +
                             "' & pid=$!; exec 3>'" + fifo + "'; head -c 3m /dev/zero > '" +
                             cache_ + "/filler'; exec 3>&-; wait $pid; s=$?; rm '" + cache_ +
                             "/filler'; ls -A '" + cache_ + "' > '" + cache_ + ".left'; exit $s";
  ProcessOptions options;
  options.env = {{"SFX_STUB_HOLD", "cache-unpack=" + fifo}};
  ProcessResult r = runProcess({"unshare", "-m", "sh", "-c", script}, options);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("pwd=/tmp/sfxter_"), r.out.find("pwd=")) << r.out;
  EXPECT_NE(r.err.find("-I- The cache folder " + cache_ +
                       " ran out of room for the tree: unpacking in /tmp\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(readFile(cache_ + ".left"), "");
  EXPECT_TRUE(workRootsInTmp().empty());
}

TEST_F(CachedRuns, ACacheFolderOthersCouldChangeIsNotUsed) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* reason;
  } cases[] = {
      {"owned by another user",
       [](const std::string& d) {
         makeDirs(d);
         chown(d.c_str(), 65534, 65534);
       },
       "/owned by another user belongs to another user"},
      {"writable by all",
       [](const std::string& d) {
         makeDirs(d);
         chmod(d.c_str(), 0777);
       },
       "/writable by all may be written by its group or others"},
      {"writable by its group",
       [](const std::string& d) {
         makeDirs(d);
         chmod(d.c_str(), 0770);
       },
       "/writable by its group may be written by its group or others"},
      {"a file", [](const std::string& d) { writeFile(d, ""); }, "/a file is not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = temp_ / c.name;
    c.make(folder);
    ProcessResult r = run({"--sfx-cache-dir", folder});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("pwd=/tmp/sfxter_"), 0u) << r.out;
    EXPECT_EQ(r.err.find(std::string("-I- The cache folder ") + folder +
                         " is not used: " + temp_.path() + c.reason),
              0u)
        << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    EXPECT_TRUE(namesIn(folder).empty());
    EXPECT_TRUE(workRootsInTmp().empty());
  }
  // The folder the user's own, but the one holding it another user's:
  // they could swap it for one of theirs while a command runs.
  const std::string theirs = temp_ / "theirs";
  makeDirs(theirs + "/cache");
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  ProcessResult r = run({"--sfx-cache-dir", theirs + "/cache"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "-I- The cache folder " + theirs + "/cache is not used: " + theirs +
                       " belongs to another user; unpacking in /tmp\n");
  EXPECT_TRUE(namesIn(theirs + "/cache").empty());
  // The folder judged is the one the path ends in, whatever "." or ".."
  // levels follow the name that reaches it.
  makeDirs(temp_ / "shared/mine");
  ASSERT_EQ(chmod((temp_ / "shared").c_str(), 01777), 0);
  for (const std::string& path :
       {std::string("/tmp/."), temp_ / "shared/mine/..", temp_ / "shared/././."}) {
    SCOPED_TRACE(path);
    r = run({"--sfx-cache-dir", path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(" may be written by its group or others; unpacking in /tmp\n"),
              std::string::npos)
        << r.err;
  }
  EXPECT_EQ(namesIn(temp_ / "shared"), std::vector<std::string>{"mine"});
}

// A file of the cache that is no regular file of the user's (a FIFO, as
// another user could once plant one) is passed over at once: neither a run
// nor the generator's listing waits on it.
TEST_F(CachedRuns, AFifoInTheCacheStallsNothing) {
  ASSERT_EQ(run().status, 0);
  const std::string name = contentsOf(cache_).trees.at(0);
  const std::string planted = cache_ + "/" + std::string(64, 'a');
  makeDirs(planted + "/tree");
  ASSERT_EQ(mkfifo((planted + "/info").c_str(), 0644), 0);
  ASSERT_EQ(unlink((cache_ + "/" + name + "/info").c_str()), 0);
  ASSERT_EQ(mkfifo((cache_ + "/" + name + "/info").c_str(), 0644), 0);
  RunningProcess list = startProcess({generatorPath(), "--cache-list", cache_});
  RunningProcess again = startProcess({bundle_, "--sfx-cache-dir", cache_});
  auto bothGone = [&] { return processGone(list.pid) && processGone(again.pid); };
  const bool ended = waitUntil(bothGone);
  if (!ended) {
    // Whoever waits is let go, again and again (it may wait on the other
    // FIFO next), so that the test ends either way.
    waitUntil([&] {
      for (const std::string& fifo : {planted + "/info", cache_ + "/" + name + "/info"}) {
        const int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) close(fd);
      }
      return bothGone();
    });
  }
  ProcessResult listed = finishProcess(list), ran = finishProcess(again);
  EXPECT_TRUE(ended) << "a FIFO was waited on";
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out.find(std::string(64, 'a')), std::string::npos) << listed.out;
  EXPECT_EQ(ran.status, 0) << ran.err;
}

// Collection removes trees unused for 30 days, and the least recently used
// beyond 2 GiB in all, but never a tree that a run holds.
TEST_F(CachedRuns, CollectionSparesTreesInUse) {
  const std::string hold = temp_ / "hold";
  RunningProcess held = startProcess({bundle_, "--sfx-cache-dir", cache_}, {});
  ASSERT_EQ(finishProcess(held).status, 0);
  const std::string name = contentsOf(cache_).trees.at(0);
  // A run holds the tree, which then looks 40 days unused.
  ProcessOptions holding;
  holding.env = {{"HOLD", hold}};
  RunningProcess holder = startProcess({bundle_, "--sfx-cache-dir", cache_}, holding);
  // Its stub enters the tree once it holds it.
  ASSERT_TRUE(waitUntil([&] { return cwdOf(holder.pid).find(name) != std::string::npos; }));
  const time_t now = time(nullptr);
  setUsed(cache_ + "/" + name, now - 40 * 86400);

  // Another bundle's runs collect while their command runs.
  writeFile(temp_ / "tree/data.txt", "data two\n");
  const std::string other = temp_ / "other.run";
  make(other);
  ProcessResult collector = run({"--sfx-cache-dir", ""}, {}, other);
  ASSERT_EQ(collector.status, 0) << collector.err;
  EXPECT_EQ(contentsOf(cache_).trees.size(), 2u);
  EXPECT_TRUE(exists(cache_ + "/" + name + "/tree/data.txt"));

  writeFile(hold, "");
  ProcessResult released = finishProcess(holder);
  EXPECT_EQ(released.status, 0) << released.err;
  setUsed(cache_ + "/" + name, now - 40 * 86400);
  ASSERT_EQ(run({"--sfx-cache-dir", ""}, {}, other).status, 0);
  EXPECT_EQ(contentsOf(cache_).trees.size(), 1u);
  EXPECT_FALSE(exists(cache_ + "/" + name));

  // Past 2 GiB the least recently used go first, as their facts count them.
  const std::string a = std::string(64, 'a'), b = std::string(64, 'b');
  for (const std::string& fake : {a, b}) {
    makeDirs(cache_ + "/" + fake + "/tree");
    writeFile(cache_ + "/" + fake + "/info", "qzv-sfx cached tree 1\nbytes 1500000000\nbundle x\n");
  }
  setUsed(cache_ + "/" + a, now - 2 * 86400);
  setUsed(cache_ + "/" + b, now - 86400);
  ASSERT_EQ(run({"--sfx-cache-dir", ""}, {}, other).status, 0);
  EXPECT_FALSE(exists(cache_ + "/" + a));
  EXPECT_TRUE(exists(cache_ + "/" + b));
  EXPECT_EQ(contentsOf(cache_).trees.size(), 2u);
}

// A changed tree that another run holds is never renamed away under it (its
// command and extra tool are named by the tree's path): the run that finds
// the change unpacks a private tree, and the first run ends as it began.
// Once nobody holds it, the next run sets it aside and unpacks it again.
TEST_F(CachedRuns, AChangedTreeAnotherRunHoldsStaysUntilItEnds) {
  // The packed file's time lies in the past: the rewrite below, of the same
  // size, differs in its time whatever second the clock shows (a rewrite in
  // the second the file was packed in went unseen).
  ASSERT_EQ(runShell("touch -d '2020-01-01 12:00:00' tree/data.txt", temp_.path()).status, 0);
  make(bundle_);
  ASSERT_EQ(run().status, 0);
  const std::string tree = treeOf(cache_);
  const std::string hold = temp_ / "hold";
  ProcessOptions holding;
  holding.env = {{"HOLD", hold}};
  RunningProcess holder = startProcess({bundle_, "--sfx-cache-dir", cache_}, holding);
  ASSERT_TRUE(waitUntil([&] { return cwdOf(holder.pid).find("/tree") != std::string::npos; }));
  writeFile(tree + "/data.txt", "data two\n");  // the holder's tool changes its own tree

  ProcessResult next = run({"--sfx-cache-dir", ""}, {{"SFX_STUB_DEBUG", "1"}});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.out.find("data one\n"), std::string::npos) << next.out;
  EXPECT_EQ(next.out.find("pwd=" + tree), std::string::npos) << next.out;
  EXPECT_EQ(contentsOf(cache_).trees.size(), 1u);
  EXPECT_TRUE(contentsOf(cache_).leftovers.empty())
      << testing::PrintToString(contentsOf(cache_).leftovers);
  EXPECT_EQ(readFile(tree + "/data.txt"), "data two\n");

  writeFile(hold, "");
  ProcessResult held = finishProcess(holder);
  EXPECT_EQ(held.status, 0) << held.err;
  EXPECT_EQ(held.out.find("pwd=" + tree), 0u) << held.out;
  EXPECT_NE(held.out.find("data two\n"), std::string::npos) << held.out;
  ProcessResult after = run();
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out, expected(tree));
  EXPECT_EQ(readFile(tree + "/data.txt"), "data one\n");
  EXPECT_TRUE(contentsOf(cache_).leftovers.empty());
}

// A new archive gets a tree of its own: an updated bundle never runs the
// old files.
TEST_F(CachedRuns, AnUpdatedBundleGetsANewTree) {
  ASSERT_EQ(run().status, 0);
  const std::string oldTree = treeOf(cache_);
  writeFile(temp_ / "tree/data.txt", "data two\n");
  make(bundle_);
  ProcessResult updated = run();
  ASSERT_EQ(updated.status, 0) << updated.err;
  EXPECT_NE(updated.out.find("data two\n"), std::string::npos) << updated.out;
  EXPECT_EQ(updated.out.find("pwd=" + oldTree), std::string::npos);
  EXPECT_EQ(contentsOf(cache_).trees.size(), 2u);
}

// What goes around the cache: --sfx-no-cache, a named extraction directory,
// extract-only, and a bundle made without --cache, which never makes one.
TEST_F(CachedRuns, RunsThatBypassTheCache) {
  ProcessResult noCache = run({"--sfx-cache-dir", "", "--sfx-no-cache", "x"});
  ASSERT_EQ(noCache.status, 0) << noCache.err;
  EXPECT_EQ(noCache.out.find("pwd=/tmp/sfxter_"), 0u) << noCache.out;
  EXPECT_NE(noCache.out.find("args=[x]"), std::string::npos);
  EXPECT_FALSE(exists(cache_));

  const std::string named = temp_ / "named";
  makeDirs(named);
  ProcessResult extractDir = run({"--sfx-cache-dir", "", "--sfx-extract-dir", named});
  ASSERT_EQ(extractDir.status, 0) << extractDir.err;
  EXPECT_EQ(extractDir.out.find("pwd=" + named + "/kit-dir temp=" + named), 0u) << extractDir.out;
  EXPECT_FALSE(exists(cache_));

  const std::string plain = temp_ / "plain.run";
  make(plain, {});
  ProcessResult fresh = run({"--sfx-cache-dir", ""}, {}, plain);
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_EQ(fresh.out.find("pwd=/tmp/sfxter_"), 0u) << fresh.out;
  EXPECT_FALSE(exists(cache_));
  EXPECT_TRUE(workRootsInTmp().empty());
}

// The default places: /var/cache/qzv-sfx for root; for another user
// $XDG_CACHE_HOME/qzv-sfx, else ~/.cache/qzv-sfx, made private.
TEST_F(CachedRuns, TheDefaultPlaces) {
  ProcessResult root = run({});
  ASSERT_EQ(root.status, 0) << root.err;
  const std::string rootTree = treeOf("/var/cache/qzv-sfx");
  ASSERT_FALSE(rootTree.empty());
  EXPECT_EQ(root.out, expected(rootTree));

  const std::string home = temp_ / "home";
  makeDirs(home);
  ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(temp_.path().c_str(), 0755), 0);
  for (const auto& [env, folder] : std::vector<std::pair<Env, std::string>>{
           {{{"HOME", home}, {"XDG_CACHE_HOME", std::nullopt}}, home + "/.cache/qzv-sfx"},
           {{{"HOME", home}, {"XDG_CACHE_HOME", home + "/xdg"}}, home + "/xdg/qzv-sfx"}}) {
    SCOPED_TRACE(folder);
    if (folder.find("xdg") != std::string::npos) {
      makeDirs(home + "/xdg");
      ASSERT_EQ(chown((home + "/xdg").c_str(), 65534, 65534), 0);
    }
    ProcessOptions options;
    options.env = env;
    options.cwd = home;
    ProcessResult r = runProcess(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", bundle_}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string tree = treeOf(folder);
    ASSERT_FALSE(tree.empty()) << r.err;
    EXPECT_EQ(r.out, expected(tree));
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // Root never takes a user's tree, whatever HOME says.
  EXPECT_EQ(contentsOf("/var/cache/qzv-sfx").trees.size(), 1u);

  // A folder named relative to where the run starts.
  ProcessOptions fromTemp;
  fromTemp.cwd = temp_.path();
  ProcessResult relative = runProcess({bundle_, "--sfx-cache-dir", "rel/c"}, fromTemp);
  // Its parent is missing: the run unpacks in /tmp and says why.
  EXPECT_EQ(relative.status, 0);
  EXPECT_EQ(relative.out.find("pwd=/tmp/sfxter_"), 0u) << relative.out;
  EXPECT_EQ(relative.err.find("-I- The cache folder " + std::string(temp_ / "rel/c") +
                              " is not used: " + std::string(temp_ / "rel") +
                              " cannot be examined: No such file or directory"),
            0u)
      << relative.err;
  makeDirs(temp_ / "rel");
  relative = runProcess({bundle_, "--sfx-cache-dir", "rel/c"}, fromTemp);
  ASSERT_EQ(relative.status, 0) << relative.err;
  EXPECT_EQ(relative.out, expected(treeOf(temp_ / "rel/c")));
}

// The generator lists a cache and clears what no run holds.
TEST_F(CachedRuns, TheGeneratorListsAndCleansACache) {
  ASSERT_EQ(run().status, 0);
  const std::string name = contentsOf(cache_).trees.at(0);
  const std::string bytes = std::to_string(readFile(temp_ / "tree/bin/run.sh").size() +
                                           readFile(temp_ / "tree/data.txt").size() +
                                           readFile(temp_ / "tree/lib/part.txt").size());
  ProcessResult list = runProcess({generatorPath(), "--cache-list", cache_});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out.find(name + " "), 0u) << list.out;
  EXPECT_NE(list.out.find(" kit\n1 tree, " + bytes + " bytes in " + cache_ + "\n"),
            std::string::npos)
      << list.out;
  ProcessResult json = runProcess({generatorPath(), "--cache-list", "--json", cache_});
  EXPECT_NE(json.out.find("\"bytes\": " + bytes), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"in-use\": false"), std::string::npos) << json.out;

  const std::string hold = temp_ / "hold";
  ProcessOptions holding;
  holding.env = {{"HOLD", hold}};
  RunningProcess holder = startProcess({bundle_, "--sfx-cache-dir", cache_}, holding);
  ASSERT_TRUE(waitUntil([&] {
    return runProcess({generatorPath(), "--cache-list", cache_}).out.find("in-use") !=
           std::string::npos;
  }));
  ProcessResult kept = runProcess({generatorPath(), "--cache-clean", cache_});
  EXPECT_EQ(kept.out, "removed 0 trees from " + cache_ + "; 1 kept: in use by a run\n");
  writeFile(hold, "");
  EXPECT_EQ(finishProcess(holder).status, 0);
  ProcessResult cleaned = runProcess({generatorPath(), "--cache-clean", cache_});
  EXPECT_EQ(cleaned.out, "removed 1 tree from " + cache_ + "\n");
  EXPECT_TRUE(namesIn(cache_).empty());
}

// A program name that holds a line end stays one line of the tree's info
// file: the listing shows one tree, its size right, its name escaped.
TEST_F(CachedRuns, ANameWithALineEndIsOneLineOfTheList) {
  const std::string odd = temp_ / "k\nbytes 1.run";
  writeFile(odd, readFile(bundle_), 0755);
  ASSERT_EQ(run({"--sfx-cache-dir", ""}, {}, odd).status, 0);
  const std::string bytes = std::to_string(readFile(temp_ / "tree/bin/run.sh").size() +
                                           readFile(temp_ / "tree/data.txt").size() +
                                           readFile(temp_ / "tree/lib/part.txt").size());
  ProcessResult list = runProcess({generatorPath(), "--cache-list", cache_});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find(" k?bytes 1\n1 tree, " + bytes + " bytes in " + cache_ + "\n"),
            std::string::npos)
      << list.out;
}

}  // namespace

// A first run of a bundle that someone else may change while it runs (its
// owner another user, or its group or others allowed to write it) unpacks
// from a private copy of its archive beside the tree, as a plain run does,
// and takes the copy away before the tree is placed: what is held to the
// manifest is what is written. Its own bundles it unpacks in place.
TEST_F(CachedRuns, AFirstRunOfABundleOthersMayChangeUnpacksFromAPrivateCopy) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the bundle to another user";
  constexpr uid_t kNobody = 65534;
  make(bundle_, {"--cache"}, hookedStubPath());
  const struct {
    uid_t owner;
    mode_t mode;
    bool copied;
  } kCases[] = {{kNobody, 0755, true}, {0, 0775, true}, {0, 0755, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.owner) + " " + std::to_string(c.mode));
    removeTree(cache_);
    ASSERT_EQ(chown(bundle_.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(chmod(bundle_.c_str(), c.mode), 0);
    const std::string fifo = temp_ / "hold";
    unlink(fifo.c_str());
    auto [stub, hold] = startHeld({bundle_, "--sfx-cache-dir", cache_}, "cache-unpack", fifo);
    ASSERT_GE(hold, 0);
    // Held before it unpacks: what does it read the archive from?
    bool readsACopy = false;
    const std::string fds = "/proc/" + std::to_string(stub.pid) + "/fd";
    for (const std::string& fd : namesIn(fds)) {
      char target[4096];
      const ssize_t n = readlink((fds + "/" + fd).c_str(), target, sizeof target);
      const std::string path = n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
      readsACopy = readsACopy || (path.rfind(cache_ + "/", 0) == 0 && path.size() > 12 &&
                                  path.substr(path.size() - 12) == "/archive.zip");
    }
    close(hold);
    ProcessResult r = finishProcess(stub);
    EXPECT_EQ(readsACopy, c.copied);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string tree = treeOf(cache_);
    EXPECT_EQ(r.out, expected(tree));
    EXPECT_EQ(runShell("find '" + cache_ + "' -name archive.zip").out, "");
  }
}
