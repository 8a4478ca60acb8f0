// The bills of materials (--sbom) and depfiles (--depfile) of builds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/test_support.h"

namespace {

using Json = nlohmann::json;

// Builds one small kit with the real generator, then checks the bill of materials or depfile that
// comes out against hashes, a rule checker and ninja. Each test gets its own tree and temporary
// folder from SetUp. Builds and views run under one fixed epoch, so their documents can be
// compared byte for byte.
class Sbom : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_TMP();
    makeDirs(temp_ / "kit/bin");
    makeDirs(temp_ / "kit/empty");
    writeFile(temp_ / "kit/bin/run.sh", "#!/bin/sh\necho ran\n", 0755);
    writeFile(temp_ / "kit/a b.txt", "alpha\n");
    writeFile(temp_ / "kit/none", "");
    ASSERT_EQ(symlink("a b.txt", (temp_ / "kit/to-a").c_str()), 0);
  }

  // `extra` follows the fixed arguments, so a test adds options such as --sbom without repeating
  // the inputs. `name` is relative to the temporary folder, and its parent must exist.
  ProcessResult build(const std::string& name, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {generatorPath(), "--stub",      stubPath(),
                                     "--dir",         temp_ / "kit", "--cmd",
                                     "bin/run.sh",    "-o",          temp_ / name};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ProcessOptions options;
    options.env = kEpoch;
    return runProcess(argv, options);
  }

  ProcessResult view(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {generatorPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.env = kEpoch;
    return runProcess(argv, options);
  }

  // The fourth character tells the tools apart: '1' in "sha1sum" gives 40 hex digits, '2' in
  // "sha256sum" gives 64. cut drops the file name, substr the newline. Each call overwrites the
  // file "hashed".
  std::string sha(const char* tool, const std::string& text) {
    writeFile(temp_ / "hashed", text);
    return runShell(std::string(tool) + " hashed | cut -c1-" + (tool[3] == '1' ? "40" : "64"),
                    temp_.path())
        .out.substr(0, tool[3] == '1' ? 40 : 64);
  }

  // The exit status comes first, then all output, so exactly "0" means the checker passed and
  // printed nothing.
  static std::string checkWithRules(const char* format, const std::string& path) {
    ProcessResult r =
        runProcess({"/usr/bin/python3", sourcePath("tests/sbom_check.py"), format, path});
    return std::to_string(r.status) + r.out + r.err;
  }

  const std::map<std::string, std::optional<std::string>> kEpoch = {
      {"SOURCE_DATE_EPOCH", "1767225600"}};
  ScopedTempDir temp_;
};

}  // namespace

// A build's SPDX document: valid, every entry that is no folder with the
// hashes of its content (a link's of its target), the stub and its
// libraries; the same bytes from a second build and from a view.
TEST_F(Sbom, ASpdxDocumentListsEveryEntryAndIsReproducible) {
  // The second bundle goes to another folder but keeps the name one.run, because the document has
  // a package of that name.
  makeDirs(temp_ / "again");
  ProcessResult made = build("one.run", {"--sbom", temp_ / "one.spdx.json"});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(build("again/one.run", {"--sbom", temp_ / "again/one.spdx.json"}).status, 0);
  const std::string document = readFile(temp_ / "one.spdx.json");
  // Compared inside EXPECT_TRUE so that a failure doesn't print both whole documents.
  EXPECT_TRUE(readFile(temp_ / "again/one.spdx.json") == document) << "two builds differ";
  ProcessResult viewed = view({"--sbom", temp_ / "one.run"});
  EXPECT_EQ(viewed.status, 0) << viewed.err;
  EXPECT_TRUE(viewed.out == document) << "the view differs from the build's";
  EXPECT_EQ(checkWithRules("spdx", temp_ / "one.spdx.json"), "0");

  const Json doc = Json::parse(document);
  EXPECT_EQ(doc["creationInfo"]["created"], "2026-01-01T00:00:00Z");
  std::map<std::string, std::pair<std::string, std::string>> files;
  for (const Json& file : doc["files"]) {
    std::string sha1, sha256;
    for (const Json& sum : file["checksums"])
      (sum["algorithm"] == "SHA1" ? sha1 : sha256) = sum["checksumValue"];
    files[file["fileName"]] = {sha1, sha256};
  }
  // kit/empty is absent because folders get no entry. With the sizes equal and each name here
  // matched below, no unexpected entry can hide.
  const std::map<std::string, std::string> contents = {{"./a b.txt", "alpha\n"},
                                                       {"./bin/run.sh", "#!/bin/sh\necho ran\n"},
                                                       {"./none", ""},
                                                       {"./to-a", "a b.txt"}};
  ASSERT_EQ(files.size(), contents.size()) << document;
  for (const auto& [name, content] : contents) {
    SCOPED_TRACE(name);
    EXPECT_EQ(files[name].first, sha("sha1sum", content));
    EXPECT_EQ(files[name].second, sha("sha256sum", content));
  }
  EXPECT_NE(document.find("\"comment\": \"symbolic link to a b.txt\""), std::string::npos);
  std::map<std::string, std::string> packages;
  // value() gives an empty string where a package has no versionInfo.
  for (const Json& package : doc["packages"])
    packages[package["name"]] = package.value("versionInfo", "");
  EXPECT_EQ(packages.count("one.run"), 1u);
  EXPECT_EQ(packages["sfx_stub"], "1.0.0.0");
  for (const char* library : {"glibc", "libstdc++", "zlib", "libdeflate", "libsodium"}) {
    // Checked before the lookup below, since operator[] would insert a missing library with an
    // empty version.
    ASSERT_EQ(packages.count(library), 1u) << library;
    EXPECT_NE(packages[library], "unknown") << library;
  }
  // The hash of the finished bundle itself must also appear.
  EXPECT_NE(document.find(sha("sha256sum", readFile(temp_ / "one.run"))), std::string::npos);
}

TEST_F(Sbom, ACycloneDxDocumentIsValidAndTheSameFromAView) {
  ASSERT_EQ(
      build("one.run", {"--sbom", temp_ / "one.cdx.json", "--sbom-format", "cyclonedx"}).status, 0);
  EXPECT_EQ(checkWithRules("cyclonedx", temp_ / "one.cdx.json"), "0");
  ProcessResult viewed = view({"--sbom", temp_ / "one.run", "--sbom-format", "cyclonedx"});
  EXPECT_TRUE(viewed.out == readFile(temp_ / "one.cdx.json"))
      << "the view differs from the build's";
  const Json doc = Json::parse(viewed.out);
  size_t files = 0;
  // Each comparison adds 0 or 1; the four are a b.txt, bin/run.sh, none and to-a.
  for (const Json& component : doc["components"]) files += component["type"] == "file";
  EXPECT_EQ(files, 4u);
  // The checks refuse what breaks the format's rules.
  Json broken = doc;
  // No component is file:99 with only four files, and "ABC" is too short for a hash.
  broken["dependencies"][0]["dependsOn"].push_back("file:99");
  broken["components"][0]["hashes"][0]["content"] = "ABC";
  writeFile(temp_ / "broken.json", broken.dump());
  const std::string verdict = checkWithRules("cyclonedx", temp_ / "broken.json");
  EXPECT_EQ(verdict.substr(0, 1), "1") << verdict;
  EXPECT_NE(verdict.find("file:99"), std::string::npos) << verdict;
}

TEST_F(Sbom, ADamagedBundleGetsNone) {
  // Level 0 stores the content uncompressed, so "alpha" can be found and changed in the bundle's
  // bytes.
  ASSERT_EQ(build("one.run", {"--level", "0"}).status, 0);
  std::string bytes = readFile(temp_ / "one.run");
  ASSERT_NE(bytes.find("alpha\n"), std::string::npos);
  // One letter changes and no length does, so only the content is wrong.
  bytes[bytes.find("alpha\n")] = 'A';
  writeFile(temp_ / "bad.run", bytes, 0755);
  ProcessResult viewed = view({"--sbom", temp_ / "bad.run"});
  EXPECT_EQ(viewed.status, 1);
  EXPECT_TRUE(viewed.out.empty());
  EXPECT_NE(viewed.err.find("is damaged: no bill of materials is made of it"), std::string::npos)
      << viewed.err;
  // The intact bundle is used here, so the unknown format alone causes status 2.
  EXPECT_EQ(view({"--sbom", temp_ / "one.run", "--sbom-format", "xml"}).status, 2);
}

// ninja reads the depfile: a second build does nothing, a changed tree
// file, a new one or a changed stub makes it again.
TEST_F(Sbom, NinjaRebuildsExactlyWhenAnInputOfTheDepfileChanged) {
  // The build line names no inputs, so ninja can learn of the tree and the stub only from the
  // depfile. Paths are relative because ninja runs in the temporary folder.
  writeFile(temp_ / "build.ninja", "rule pack\n  command = " + generatorPath() +
                                       " --stub $stub --dir kit --cmd bin/run.sh -o $out"
                                       " --depfile $out.d\n  depfile = $out.d\n  deps = gcc\n"
                                       "build kit.run: pack\n  stub = stub\n");
  // A copy, so that touching it below leaves the real stub alone.
  writeFile(temp_ / "stub", readFile(stubPath()), 0755);
  auto ninja = [this](const std::string& args) {
    return runShell("ninja " + args + " 2>&1", temp_.path()).out;
  };
  EXPECT_NE(ninja("").find("[1/1]"), std::string::npos);
  EXPECT_NE(ninja("-t deps").find("kit/a b.txt"), std::string::npos) << ninja("-t deps");
  // -n is a dry run: it reports what is out of date without building it.
  EXPECT_NE(ninja("-n").find("no work to do"), std::string::npos);
  // The new file is in no earlier depfile; what ninja can notice is the changed time of its
  // folder, kit/bin, so folders must be listed too. The changes add up from one round to the next.
  for (const char* change :
       {"echo more >> 'kit/a b.txt'", "echo new > kit/bin/new", "touch stub"}) {
    SCOPED_TRACE(change);
    ASSERT_EQ(runShell(change, temp_.path()).status, 0);
    EXPECT_NE(ninja("").find("[1/1]"), std::string::npos);
    EXPECT_NE(ninja("-n").find("no work to do"), std::string::npos);
  }
}
