// Signed bundles end to end: real keys made by minisign, real bundles, and
// the trusted keys and the policy in an overlay over /etc that only this
// test process sees. Every refusal must leave the command unrun and nothing
// on disk, with one "-E- " line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <functional>
#include <regex>

#include "payload/reader.h"
#include "tests/test_support.h"

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

// The search resumes one character past the last hit, so overlapping matches count too: "aa" in
// "aaa" gives 2. Text without a match gives 0.
int countOf(const std::string& text, const std::string& what) {
  int count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// Where a bundle's sections lie, as the stub finds them.
PayloadLocation locate(const std::string& bundle) {
  // The checks are EXPECT and not ASSERT because a fatal check can't be used in a function that
  // returns a value. After a failure the test goes on with whatever the location holds, so look at
  // the first failure reported.
  PayloadLocation location;
  int fd = open(bundle.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(locatePayload(fd, bundle, location), kPayloadOk);
  close(fd);
  return location;
}

// XOR with 1 changes the byte whatever it was and keeps the length, so offsets measured on the
// intact bundle still hold for the changed one. The fatal check leaves only this helper: after an
// offset past the end the calling test goes on with its bytes unchanged.
void flipByte(std::string& bytes, uint64_t at) {
  ASSERT_LT(at, bytes.size());
  bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
}

class SignedBundles : public testing::Test {
 protected:
  // A skip returns from here and keeps the test body from running, so what can be missing is
  // looked for first. The overlay must be up before the first write below /etc, since trust() and
  // requireSignatures() use the real absolute paths.
  void SetUp() override {
    REQUIRE_PRIVATE_TMP();
    if (runShell("command -v minisign").status != 0) GTEST_SKIP() << "no minisign here";
    etc_.emplace("/etc");
    if (!etc_->problem().empty()) GTEST_SKIP() << etc_->problem();
    makeDirs("/etc/qzv-sfx/trusted-keys");
    release_ = makeKey("release");
    // This key is made like the first but not handed to trust(), so a bundle signed with it has a
    // good signature from a signer this machine doesn't know.
    other_ = makeKey("other");
    trust(release_);
    marker_ = temp_ / "ran";
    makeDirs(temp_ / "tree/bin");
    // The script leaves two traces, the marker file and a line on stdout. "$*" joins the arguments
    // with spaces, so the arguments "a" and "b c" print as "ran [a b c]". The exit status is that
    // of the final echo, so a touch that fails doesn't make the run fail.
    writeFile(temp_ / "tree/bin/run.sh", "#!/bin/sh\ntouch " + marker_ + "\necho \"ran [$*]\"\n",
              0755);
    writeFile(temp_ / "tree/data.bin", content("signed content "));
    writeFile(temp_ / "tree/notes.txt", "notes\n");
    makeDirs(temp_ / "start");
  }

  // A key pair made as a release engineer makes one, unencrypted.
  std::string makeKey(const std::string& name) {
    // The path returned has no extension. Callers add ".pub" or ".key" themselves, and trust()
    // takes the last part of it as the name of the trusted key file.
    const std::string base = temp_ / name;
    ProcessResult r =
        runProcess({"minisign", "-G", "-W", "-p", base + ".pub", "-s", base + ".key"});
    EXPECT_EQ(r.status, 0) << r.err;
    return base;
  }
  // Copies the public half alone, under the last part of the path: a key at "<temp>/release"
  // becomes "release.pub" in the trusted folder.
  void trust(const std::string& key) {
    writeFile("/etc/qzv-sfx/trusted-keys/" + key.substr(key.rfind('/') + 1) + ".pub",
              readFile(key + ".pub"));
  }
  // The file is empty: that it exists is the whole policy. Nothing here takes it away again, so
  // from this call to the end of the test unsigned bundles and unknown signers are refused, and
  // runs that should pass under the looser rule have to come before it.
  void requireSignatures() { writeFile("/etc/qzv-sfx/require-signature", ""); }

  static std::string content(const std::string& seed) {
    std::string text;
    for (int i = 0; text.size() < 20000; ++i) text += seed + std::to_string(i) + "\n";
    return text;
  }

  // Stored entries, so that a byte of an entry's content is found as it is.
  std::string make(const std::string& tree, const std::string& out,
                   const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {generatorPath(),     "--stub",  stub_, "--dir", tree, "--cmd",
                                     "bin/run.sh %argv%", "--level", "0",   "-o",    out};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ProcessResult r = runProcess(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }
  // An empty `tree` stands for the fixture's own tree, since a default argument can't use a member
  // of the object. The default `extra` gives the bundle an extra tool command to tamper with; a
  // caller that passes its own list replaces it and gets a bundle without one.
  std::string makeSigned(const std::string& key, const std::string& name = "kit.run",
                         const std::string& tree = "",
                         std::vector<std::string> extra = {"--extra-tool", "bin/run.sh tool"}) {
    extra.insert(extra.end(), {"--sign", key + ".key"});
    return make(tree.empty() ? temp_ / "tree" : tree, temp_ / name, extra);
  }

  // A careful forger's change: the stored entry `content` found at `at` in
  // `bytes` becomes `changed` (as long), its CRC-32 put right in both its
  // headers, so that the archive is sound and only the signature tells.
  static void changeSoundly(std::string& bytes, size_t at, const std::string& content,
                            const std::string& changed) {
    ASSERT_EQ(bytes.compare(at, content.size(), content), 0);
    ASSERT_EQ(changed.size(), content.size());
    bytes.replace(at, changed.size(), changed);
    auto crcOf = [](const std::string& text) {
      return static_cast<uint32_t>(
          crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
    };
    const uint32_t old = crcOf(content), crc = crcOf(changed);
    const std::string oldBytes(reinterpret_cast<const char*>(&old), 4);
    int fixed = 0;
    for (size_t p = bytes.find(oldBytes); p != std::string::npos; p = bytes.find(oldBytes, p + 4)) {
      memcpy(&bytes[p], &crc, 4);
      ++fixed;
    }
    ASSERT_EQ(fixed, 2) << "the CRC-32 of the local and the central header";
  }

  // Starts the bundle through startArgv() for the current machine_, so that a test for another
  // architecture can use the same helper. The look for leftover work folders comes after the
  // process has ended and covers runs that pass as well as refusals.
  ProcessResult run(const std::string& bundle, const std::vector<std::string>& args = {},
                    const Env& env = {}) {
    ProcessOptions options;
    options.cwd = temp_ / "start";
    options.env = env;
    ProcessResult r = runProcess(startArgv(machine_, bundle, args), options);
    EXPECT_EQ(workRootsInTmp(), std::vector<std::string>{}) << "left behind";
    return r;
  }

  // A refusal: 252, the command never ran, one "-E- " line holding `what`.
  void expectRefused(const ProcessResult& r, const std::string& what) {
    EXPECT_EQ(r.status, 252) << r.out << r.err;
    EXPECT_FALSE(exists(marker_)) << "the command ran";
    EXPECT_EQ(countOf(r.err, "-E- "), 1) << r.err;
    EXPECT_NE(r.err.find(what), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("ran ["), std::string::npos) << r.out;
  }

  // Takes the ID from the comment line minisign writes at the top of a public key file: what
  // follows the prefix, up to the end of that line. The tests expect the stub and the generator to
  // print the ID in this same spelling.
  std::string keyId(const std::string& key) {
    const std::string pub = readFile(key + ".pub");
    const std::string prefix = "minisign public key ";
    const size_t at = pub.find(prefix) + prefix.size();
    return pub.substr(at, pub.find('\n', at) - at);
  }

  // Members are destroyed in reverse order, so being declared first keeps the temporary folder
  // until the overlay after it is gone.
  ScopedTempDir temp_;
  std::optional<ScopedOverlay> etc_;
  std::string release_, other_, marker_;
  StubMachine machine_ = stubMachine("x86-64");
  // Initialised from machine_, so it must stay declared after it. A test that switches machine_
  // has to set this again, or make() would go on using the old stub.
  std::string stub_ = machine_.stub;
};

TEST_F(SignedBundles, ATrustedSignatureRunsQuietly) {
  const std::string bundle = makeSigned(release_);
  ProcessResult r = run(bundle, {"a", "b c"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("ran [a b c]"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  // With the policy on, the same bundle must still run. This shows that the quiet run before was
  // trusted, and not merely let through.
  requireSignatures();
  EXPECT_EQ(run(bundle).status, 0);
}

// Each way of changing a signed bundle after signing, with the stub's
// word on it.
TEST_F(SignedBundles, EveryTamperingIsRefused) {
  const std::string bundle = makeSigned(release_);
  const std::string original = readFile(bundle);
  const PayloadLocation at = locate(bundle);
  const std::string id = keyId(release_);
  // The block holds the manifest, then the signature, then 24 closing bytes. The signature
  // therefore starts manifestLength bytes into the block.
  const uint64_t signatureAt = at.blockStart + at.manifestLength;
  // Unsigned bundles of other trees, for the archive under a signed block.
  auto treeWith = [&](const std::function<void(const std::string&)>& change) {
    // The count gives each copied tree a new name, tree1, tree2 and so on. Copying onto a folder
    // that exists would put the copy inside it as a subfolder. The bundle's name is the same each
    // time, which works because its bytes are read back before the next one is made.
    static int count = 0;
    const std::string tree = temp_ / ("tree" + std::to_string(++count));
    runShell("cp -a '" + std::string(temp_ / "tree") + "' '" + tree + "'");
    change(tree);
    return readFile(make(tree, temp_ / "other.run", {"--extra-tool", "bin/run.sh tool"}));
  };
  // `donor`'s stub and archive under the original's signature block.
  auto underOriginalBlock = [&](const std::string& donor) {
    // The donor is written out first because locate() works on a file. Its parts are cut by its
    // own offsets and the block by the original's, as the two bundles differ in layout: the
    // unsigned donor has no signature block.
    const std::string donorPath = temp_ / "donor.run";
    writeFile(donorPath, donor, 0755);
    const PayloadLocation d = locate(donorPath);
    // Bytes that trail the payload are left off, so the spliced file ends where the payload ends.
    // The replacement below relies on that to reach the payload's last four bytes, which are taken
    // from the signed original like the block.
    const uint64_t payloadEnd = d.fileSize - d.trailingCount;
    std::string spliced = donor.substr(0, stubEnd(d)) +
                          original.substr(at.blockStart, at.archiveStart - at.blockStart) +
                          donor.substr(d.archiveStart, payloadEnd - d.archiveStart);
    spliced.replace(spliced.size() - 4, 4, original.substr(original.size() - 4));
    return spliced;
  };

  // The bytes come from a function and not from a ready string, so a case builds its bundle when
  // its turn comes. Cases that share file names such as "donor.run" therefore don't overwrite each
  // other's work. The expected messages are put together at once, when the table is made.
  struct Case {
    const char* name;
    std::function<std::string()> bytes;
    std::string message;
  };
  const Case cases[] = {
      {"a byte of an entry's content",
       [&] {
         std::string b = original;
         // The search starts at the archive, so it can't hit the same text in the stub or the
         // block. Three characters on, the 'n' of "signed" (0x6E) becomes 'o' (0x6F). Sizes and
         // headers stay as they were, which leaves the content alone to differ.
         flipByte(b, b.find("signed content 7\n", at.archiveStart) + 3);
         return b;
       },
       "Entry 'data.bin' differs from the manifest signed by key " + id +
           ": its content is not the signed content"},
      {"a byte of the command",
       [&] {
         std::string b = original;
         flipByte(b, static_cast<uint64_t>(at.commandOffset) + 2);
         return b;
       },
       "differs from the manifest signed by key " + id + ": its command"},
      {"a byte of the extra tool",
       [&] {
         std::string b = original;
         // The place is counted back from the end of the file, 296 bytes and then one on, so it
         // fits a bundle with nothing after its payload. It also needs the extra tool that
         // makeSigned() adds by default.
         flipByte(b, at.fileSize - 40 - 256 + 1);
         return b;
       },
       "differs from the manifest signed by key " + id + ": its extra tool command"},
      {"a byte of the manifest",
       [&] {
         std::string b = original;
         // Three bytes before the manifest's end is still inside the signed text. The manifest
         // itself no longer matches the signature, so the message speaks of the signature and not
         // of an entry.
         flipByte(b, at.blockStart + at.manifestLength - 3);
         return b;
       },
       "does not match its signature by trusted key " + id},
      {"a byte of the signature",
       [&] {
         std::string b = original;
         // The signature text starts with a comment line; the second line is the base64 signature.
         // Swapping one base64 letter for another keeps it decodable, which flipping a bit might
         // not. Character 30 stands for bits 180 to 185, in byte 22, past the ten bytes of
         // algorithm and key ID, so the ID still names the trusted key the message expects.
         const uint64_t line = b.find('\n', signatureAt) + 1;
         b[line + 30] = b[line + 30] == 'A' ? 'B' : 'A';
         return b;
       },
       "does not match its signature by trusted key " + id},
      {"a byte of the stub",
       [&] {
         std::string b = original;
         flipByte(b, at.blockStart - 1);  // the section headers, never loaded
         return b;
       },
       "differs from the manifest signed by key " + id + ": its stub"},
      {"an entry added",
       [&] {
         return underOriginalBlock(treeWith(
             [](const std::string& tree) { writeFile(tree + "/zzz-added.txt", "added\n"); }));
       },
       "Entry 'zzz-added.txt' is not in the manifest signed by key " + id},
      {"an entry removed",
       [&] {
         // The archive here is sound and complete in itself. The missing file shows only because
         // the manifest still lists it.
         return underOriginalBlock(
             treeWith([](const std::string& tree) { unlink((tree + "/notes.txt").c_str()); }));
       },
       "Entry 'notes.txt' of the manifest signed by key " + id + " is missing from the archive"},
      {"an entry renamed",
       [&] {
         // "notez.txt" still sorts last in the tree, the place "notes.txt" had, and its content is
         // the same. The message must be about the name, not about one entry added and another
         // missing.
         return underOriginalBlock(treeWith([](const std::string& tree) {
           rename((tree + "/notes.txt").c_str(), (tree + "/notez.txt").c_str());
         }));
       },
       "Entry 'notez.txt' differs from the manifest signed by key " + id +
           ": its name is signed as 'notes.txt'"},
      {"an entry's mode",
       [&] {
         // The numbers in the message are octal with the file type in front: 100000 for a regular
         // file plus 0755 or 0644. The content is untouched, so this shows that the mode is signed
         // as well.
         return underOriginalBlock(
             treeWith([](const std::string& tree) { chmod((tree + "/notes.txt").c_str(), 0755); }));
       },
       "Entry 'notes.txt' differs from the manifest signed by key " + id +
           ": its mode is 100755, signed as 100644"},
      {"the manifest of another signed bundle",
       [&] {
         // The second bundle is signed by the same trusted key and differs in data.bin alone. Its
         // whole block goes between the first bundle's stub and archive. That signature is good in
         // itself, so the refusal has to come from holding the archive to the manifest.
         const std::string tree = temp_ / "tree-b";
         runShell("cp -a '" + std::string(temp_ / "tree") + "' '" + tree + "'");
         writeFile(tree + "/data.bin", content("other content "));
         const std::string other = readFile(makeSigned(release_, "b.run", tree));
         const std::string donorPath = temp_ / "b.run";
         const PayloadLocation b = locate(donorPath);
         // b's stub and archive, the original's signed block.
         return original.substr(0, at.blockStart) +
                other.substr(b.blockStart, b.archiveStart - b.blockStart) +
                original.substr(at.archiveStart);
       },
       "Entry 'data.bin' differs from the manifest signed by key " + id},
      {"a manifest out of all proportion to its archive",
       [&] {
         // Lines enough for many times the entries the archive could hold,
         // the block end saying so: refused before a byte of it is read.
         const std::string junk(8 * at.archiveLength + (128 << 10), '\n');
         // Rebuilds the 24 closing bytes: eight characters, then two 64-bit lengths with the
         // highest byte first. A length of 300 (0x12C) is written as six zero bytes, 0x01 and
         // 0x2C. Both lengths agree with the bytes in the file, so the size is what gets the block
         // refused. The old 24 bytes are skipped when the rest of the original is appended.
         std::string end = "QZVSIG01";
         for (uint64_t value : {at.manifestLength + junk.size(), at.signatureLength}) {
           for (int shift = 56; shift >= 0; shift -= 8) end += static_cast<char>(value >> shift);
         }
         return original.substr(0, at.blockStart + at.manifestLength) + junk +
                original.substr(at.blockStart + at.manifestLength, at.signatureLength) + end +
                original.substr(at.blockStart + at.manifestLength + at.signatureLength + 24);
       },
       "has a damaged signature block"},
  };
  // No intact bundle runs in this test, so the marker is absent from the start and needs no
  // removing between cases. Both paths are used again in each turn, and the named folder starts
  // the next turn empty because it was just found empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tampered = temp_ / "tampered.run";
    writeFile(tampered, c.bytes(), 0755);
    expectRefused(run(tampered), c.message);
    // With --sfx-extract-dir too: the named directory keeps nothing.
    const std::string named = temp_ / "named";
    makeDirs(named);
    expectRefused(run(tampered, {"--sfx-extract-dir", named}), c.message);
    // The -A option lists names that begin with a dot too, so a hidden temporary file left behind
    // would fail the test.
    EXPECT_EQ(runShell("ls -A '" + named + "'").out, "");
  }
}

// A signature by a key not trusted here cannot be checked: the run says so
// and, without the policy, runs; --sfx-verify says so and exits 3, since
// whoever changed the bundle could have changed its manifest with it (a
// changed command under a rewritten manifest runs, and is told apart from
// the original by nothing here). The policy refuses it.
TEST_F(SignedBundles, AnUntrustedKeyRunsWithANoteUnlessSignaturesAreRequired) {
  const std::string bundle = makeSigned(other_);
  const std::string note = "-I- Bundle '" + bundle + "' carries a signature by key " +
                           keyId(other_) + " that cannot be checked here: the key is not trusted\n";
  ProcessResult r = run(bundle);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, note);
  EXPECT_TRUE(exists(marker_));
  ProcessResult verify = run(bundle, {"--sfx-verify"});
  EXPECT_EQ(verify.status, 3) << verify.out << verify.err;
  EXPECT_EQ(verify.err, note);
  EXPECT_EQ(
      verify.out.find(bundle + ": NOT CHECKED: it carries a signature by key " + keyId(other_) +
                      " that cannot be checked here (the key is not "
                      "trusted); 4 entries, "),
      0u)
      << verify.out;
  EXPECT_EQ(verify.out.find("OK"), std::string::npos) << verify.out;
  // Its contents are still held to its manifest, for what that is worth.
  std::string tampered = readFile(bundle);
  flipByte(tampered, tampered.find("signed content 7\n", locate(bundle).archiveStart));
  writeFile(temp_ / "tampered.run", tampered, 0755);
  unlink(marker_.c_str());
  expectRefused(run(temp_ / "tampered.run"), "Entry 'data.bin' differs");

  requireSignatures();
  expectRefused(run(bundle), "carries a signature by key " + keyId(other_) +
                                 " that cannot be checked here (the key is not trusted), and "
                                 "/etc/qzv-sfx/require-signature allows only bundles signed "
                                 "by a trusted key");
  EXPECT_EQ(run(bundle, {"--sfx-verify"}).status, 252);
}

TEST_F(SignedBundles, UnsignedBundlesRunAsBeforeUnlessSignaturesAreRequired) {
  const std::string bundle = make(temp_ / "tree", temp_ / "plain.run");
  ProcessResult r = run(bundle, {"x"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  requireSignatures();
  unlink(marker_.c_str());
  expectRefused(run(bundle),
                "Bundle '" + bundle +
                    "' is not signed, and /etc/qzv-sfx/require-signature allows only bundles "
                    "signed by a trusted key");
  // A policy another user cannot look at still holds for that user.
  if (geteuid() != 0) return;
  // With mode 0700 user 65534 can't enter the folder, so looking for the policy file fails with a
  // permission error and not with "no such file". The stub must not read that as a machine without
  // a policy.
  ASSERT_EQ(chmod("/etc/qzv-sfx", 0700), 0);
  // The temporary folder is opened so that the other user can reach the bundle. Without this the
  // run would fail before the stub started, and not with 252.
  chmod(temp_.path().c_str(), 0755);
  ProcessResult nobody = runProcess(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", bundle, "x"}, {.cwd = "/"});
  EXPECT_EQ(nobody.status, 252) << nobody.out << nobody.err;
  EXPECT_NE(nobody.err.find("is not signed, and /etc/qzv-sfx/require-signature allows only"),
            std::string::npos)
      << nobody.err;
  EXPECT_EQ(nobody.out.find("ran ["), std::string::npos);
  EXPECT_EQ(workRootsInTmp(), std::vector<std::string>{});
}

// A refused bundle touches nothing: the tree an earlier, trusted
// extract-only run left in the named directory stays as it was.
TEST_F(SignedBundles, ARefusedBundleLeavesANamedDirectoryAsItWas) {
  const std::string trusted = makeSigned(release_);
  const std::string out = temp_ / "out";
  makeDirs(out);
  ProcessResult first = run(trusted, {"--sfx-extract-dir", out, "--sfx-extract-only"});
  ASSERT_EQ(first.status, 0) << first.err;
  // The lines below work out the folder the stub unpacks to: the bundle's name without its last
  // extension, plus "-dir". For "kit.run" that is "kit-dir" inside the named folder.
  const std::string tree = out + "/" + trusted.substr(trusted.rfind('/') + 1);
  const std::string kept = tree.substr(0, tree.rfind('.')) + "-dir";
  ASSERT_TRUE(exists(kept + "/bin/run.sh"));
  requireSignatures();
  // The unsigned bundle of the same name.
  const std::string plain = make(temp_ / "tree", temp_ / "plain-copy.run");
  // The unsigned bundle takes over the path of the trusted one. Its unpack folder would then have
  // the same name, so a stub that unpacked before it checked would touch the earlier tree.
  ASSERT_EQ(rename(plain.c_str(), trusted.c_str()), 0);
  expectRefused(run(trusted, {"--sfx-extract-dir", out}), "is not signed");
  EXPECT_TRUE(exists(kept + "/bin/run.sh"));
}

// A key that someone else could change is no trust anchor.
TEST_F(SignedBundles, KeysOthersCanWriteAreIgnored) {
  const std::string bundle = makeSigned(release_);
  requireSignatures();
  const std::string folder = "/etc/qzv-sfx/trusted-keys";
  const std::string key = folder + "/release.pub";
  struct Case {
    const char* name;
    std::function<void()> loosen, restore;
    std::string note;
  };
  const Case cases[] = {
      {"a folder the world can write", [&] { chmod(folder.c_str(), 0777); },
       [&] { chmod(folder.c_str(), 0755); },
       "-I- Trusted-key folder " + folder + " is ignored: others than its owner can write it"},
      {"a sticky folder the world can write", [&] { chmod(folder.c_str(), 01777); },
       [&] { chmod(folder.c_str(), 0755); },
       "-I- Trusted-key folder " + folder + " is ignored: others than its owner can write it"},
      {"a folder of another user", [&] { ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0); },
       [&] { ASSERT_EQ(chown(folder.c_str(), 0, 0), 0); },
       "-I- Trusted-key folder " + folder + " is ignored: its owner is neither root nor you"},
      // The way to it is held to the same rule: whoever could swap a folder
      // on it could swap the keys.
      {"a folder on the way the world can write", [&] { chmod("/etc/qzv-sfx", 0777); },
       [&] { chmod("/etc/qzv-sfx", 0755); },
       "-I- Trusted-key folder " + folder +
           " is ignored: /etc/qzv-sfx may be written by its group or others"},
      {"a key file its group can write", [&] { chmod(key.c_str(), 0664); },
       [&] { chmod(key.c_str(), 0644); },
       "-I- Trusted key " + key + " is ignored: others than its owner can write it"},
      {"a key file of another user", [&] { ASSERT_EQ(chown(key.c_str(), 65534, 65534), 0); },
       [&] { ASSERT_EQ(chown(key.c_str(), 0, 0), 0); },
       "-I- Trusted key " + key + " is ignored: its owner is neither root nor you"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.loosen();
    ProcessResult r = run(bundle);
    expectRefused(r, "that cannot be checked here (the key is not trusted)");
    EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
    c.restore();
    EXPECT_EQ(run(bundle).status, 0);
    unlink(marker_.c_str());
  }
}

// A user's own folder trusts keys for that user's runs, never for root's.
TEST_F(SignedBundles, AUsersOwnKeysCountForThatUserOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run bundles as another user";
  const std::string bundle = makeSigned(other_);
  chmod(temp_.path().c_str(), 0755);
  const std::string home = temp_ / "home";
  const std::string folder = home + "/.config/qzv-sfx/trusted-keys";
  makeDirs(folder);
  writeFile(folder + "/other.pub", readFile(other_ + ".pub"));
  ASSERT_EQ(runShell("chown -R 65534:65534 '" + home + "'").status, 0);
  requireSignatures();
  auto runAs = [&](bool nobody, const Env& env) {
    std::vector<std::string> argv = {bundle, "x"};
    if (nobody)
      argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    ProcessOptions options;
    options.cwd = "/";
    options.env = env;
    ProcessResult r = runProcess(argv, options);
    EXPECT_EQ(workRootsInTmp(), std::vector<std::string>{}) << "left behind";
    return r;
  };
  const struct {
    const char* name;
    Env env;
  } kUsers[] = {
      {"HOME", {{"HOME", home}, {"XDG_CONFIG_HOME", std::nullopt}}},
      {"XDG_CONFIG_HOME", {{"HOME", "/nonexistent"}, {"XDG_CONFIG_HOME", home + "/.config"}}},
  };
  for (const auto& user : kUsers) {
    SCOPED_TRACE(user.name);
    ProcessResult r = runAs(true, user.env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("ran [x]"), std::string::npos) << r.out;
    // No note: the key is trusted (the script's marker is not the user's to make).
    EXPECT_EQ(r.err.find("-I- "), std::string::npos) << r.err;
    // The same environment gives root nothing.
    expectRefused(runAs(false, user.env), "that cannot be checked here (the key is not trusted)");
  }
}

// A key whose halves disagree signs nothing: minisign -W leaves no checksum
// to catch it, so the public half is checked against the seed.
TEST_F(SignedBundles, AKeyWhosePublicHalfDoesNotMatchItsSeedSignsNothing) {
  const std::string damaged = temp_ / "damaged.key";
  // The second line of the key file decodes to 54 bytes of header, 8 of key ID, 64 of secret key
  // and 32 of checksum, 158 in all. The secret key is a 32-byte seed followed by the public half,
  // so byte 40 of it lies in the public half. Python's assert makes the command fail if the
  // checksum isn't all zeros, and then the test stops here. The script stands in single quotes for
  // the shell, so it uses double quotes throughout.
  ASSERT_EQ(runShell("python3 -c 'import base64, sys\n"
                     "lines = open(sys.argv[1]).read().split(\"\\n\")\n"
                     "raw = bytearray(base64.b64decode(lines[1]))\n"
                     "assert raw[126:158] == bytes(32)  # no checksum\n"
                     "raw[54 + 8 + 40] ^= 1  # a byte of the public half\n"
                     "lines[1] = base64.b64encode(bytes(raw)).decode()\n"
                     "open(sys.argv[2], \"w\").write(\"\\n\".join(lines))\n' '" +
                     release_ + ".key' '" + damaged + "'")
                .status,
            0);
  ProcessResult r = runProcess({generatorPath(), "--stub", stub_, "--dir", temp_ / "tree", "--cmd",
                                "bin/run.sh", "--sign", damaged, "-o", temp_ / "out.run"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qzv_fwsfx_gen: secret key '" + damaged +
                       "' is damaged: its checksum does not match\n");
  EXPECT_FALSE(exists(temp_ / "out.run"));
}

// Signing onto a file system that fills up leaves nothing at the output's
// path, nor beside it.
TEST_F(SignedBundles, SigningOntoAFullFileSystemLeavesNothing) {
  if (runShell("unshare -m true").status != 0) GTEST_SKIP() << "no mount namespaces here";
  const std::string small = temp_ / "small";
  makeDirs(small);
  // Room for the unsigned bundle, not for the signed one written after it.
  const uint64_t stubSize = readFile(stub_).size();
  // The file system gets one and a half times the stub's size: with a stub of 400 KiB that is 600
  // KiB, enough for one copy but not for two. The mount exists inside this namespace alone, so the
  // listing has to be done by the same shell. The generator's status is saved before ls and
  // returned after it, and whatever ls prints becomes r.out. The generator's path is passed as $0.
  ProcessResult r =
      runProcess({"unshare", "-m", "sh", "-c",
                  "mount -t tmpfs -o size=" + std::to_string((stubSize * 3 / 2) / 1024) +
                      "k tmpfs '" + small + "' && \"$0\" --stub '" + stub_ + "' --dir '" +
                      (temp_ / "tree") + "' --cmd bin/run.sh --level 0 --sign '" + release_ +
                      ".key' -o '" + small + "/out.run'; s=$?; ls -A '" + small + "'; exit $s",
                  generatorPath()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "") << "left in the folder";
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
}

TEST_F(SignedBundles, EncryptedKeysSignWithTheirPassword) {
  const std::string key = temp_ / "locked";
  // minisign asks for the password twice, hence the two equal lines. No -W here, so the secret key
  // is encrypted.
  ProcessResult made = runProcess({"minisign", "-G", "-p", key + ".pub", "-s", key + ".key"},
                                  {.input = "secret\nsecret\n"});
  ASSERT_EQ(made.status, 0) << made.err;
  trust(key);
  writeFile(temp_ / "password", "secret\n");
  // Differs from the password in the case of one letter. Both files end in a newline, which must
  // not count as part of the password, or the signing below with the right file would fail too.
  writeFile(temp_ / "wrong", "Secret\n");

  const std::string out = temp_ / "locked.run";
  ProcessResult r =
      runProcess({generatorPath(), "--stub", stub_, "--dir", temp_ / "tree", "--cmd", "bin/run.sh",
                  "--sign", key + ".key", "--key-password-file", temp_ / "wrong", "-o", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("wrong password"), std::string::npos) << r.err;
  EXPECT_FALSE(exists(out));
  // Without a terminal and without a password file there is no password.
  r = runProcess({generatorPath(), "--stub", stub_, "--dir", temp_ / "tree", "--cmd", "bin/run.sh",
                  "--sign", key + ".key", "-o", out},
                 {.newSession = true});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("--key-password-file"), std::string::npos) << r.err;

  r = runProcess({generatorPath(), "--stub", stub_, "--dir", temp_ / "tree", "--cmd", "bin/run.sh",
                  "--sign", key + ".key", "--key-password-file", temp_ / "password", "-o", out});
  ASSERT_EQ(r.status, 0) << r.err;
  requireSignatures();
  r = run(out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// Signing outside the generator: the bytes it prints are what minisign
// signs and checks, and the signature attached makes a bundle the stub trusts.
TEST_F(SignedBundles, TwoStepSigningWithMinisign) {
  const std::string plain =
      make(temp_ / "tree", temp_ / "plain.run", {"--extra-tool", "bin/run.sh tool"});
  const std::string data = temp_ / "signed-data";
  ProcessResult r = runProcess({generatorPath(), "--signed-data", plain});
  ASSERT_EQ(r.status, 0) << r.err;
  // The bytes go from the generator's stdout to the file unchanged. minisign then signs that file,
  // so one byte more or less would make the signature fail on the bundle later.
  writeFile(data, r.out);
  r = runProcess({"minisign", "-S", "-s", release_ + ".key", "-m", data, "-x", data + ".minisig",
                  "-t", "release 1.2"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = runProcess({"minisign", "-V", "-p", release_ + ".pub", "-m", data, "-x", data + ".minisig"});
  EXPECT_EQ(r.status, 0) << r.err;

  const std::string out = temp_ / "attached.run";
  // A signature over other bytes is refused where a trusted key can tell.
  r = runProcess({generatorPath(), "--attach-signature", data + ".minisig", "--trusted-key",
                  other_ + ".pub", plain, "-o", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(exists(out));
  r = runProcess({generatorPath(), "--attach-signature", data + ".minisig", "--trusted-key",
                  release_ + ".pub", plain, "-o", out});
  ASSERT_EQ(r.status, 0) << r.err;

  // The same bytes again from the signed bundle, and its facts.
  r = runProcess({generatorPath(), "--signed-data", out});
  // Attaching a signature must not alter what is signed. The signed bundle prints the same data as
  // the plain one did, so the signature block is no part of it.
  EXPECT_EQ(r.out, readFile(data));
  r = runProcess({generatorPath(), "--info", out});
  EXPECT_NE(r.out.find("signature: " + keyId(release_) + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("trusted-comment: release 1.2\n"), std::string::npos) << r.out;
  r = runProcess({generatorPath(), "--verify", "--trusted-key", release_ + ".pub", out});
  EXPECT_EQ(r.status, 0) << r.out;
  r = runProcess({generatorPath(), "--verify", "--trusted-key", other_ + ".pub", out});
  EXPECT_EQ(r.status, 1) << r.out;

  requireSignatures();
  r = run(out, {"go"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("ran [go]"), std::string::npos);
}

TEST_F(SignedBundles, VerifyNamesWhatDiffersFromTheManifest) {
  const std::string bundle = makeSigned(release_);
  std::string tampered = readFile(bundle);
  flipByte(tampered, tampered.find("signed content 7\n", locate(bundle).archiveStart) + 3);
  writeFile(temp_ / "tampered.run", tampered, 0755);
  // Unlike a run, which stops with one line, the check reports both problems of the entry: the
  // CRC-32 and the signed hash. The key ID is still given, as the manifest and its signature are
  // untouched.
  ProcessResult r = runProcess({generatorPath(), "--verify", "--json", temp_ / "tampered.run"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("entry 'data.bin': CRC-32 mismatch"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("entry 'data.bin': its content is not the signed content"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"signature\": \"" + keyId(release_) + "\""), std::string::npos);
}

// Large enough for worker processes: a late entry's tampering still ends
// the run with its one line, and nothing stays.
// Entries enough for a parallel walk, stored: each 1 MiB block is mapped and
// hashed in the worker that copies it, the last entry read whole. Each is
// changed soundly (its CRC-32 put right): only its hash tells.
TEST_F(SignedBundles, TamperingIsFoundByParallelWorkers) {
  std::vector<std::string> blocks;
  for (int i = 0; i < 12; ++i) {
    std::string big = "block " + std::to_string(i) + " begins\n";
    big.resize(1 << 20);
    for (size_t j = 16; j < big.size(); ++j) big[j] = static_cast<char>((j * 131 + i) % 251);
    writeFile(temp_ / ("tree/block" + std::to_string(i) + ".bin"), big);
    blocks.push_back(big);
  }
  std::string last = content("last entry ");
  writeFile(temp_ / "tree/zz-last.txt", last);
  const std::string bundle = makeSigned(release_, "blocks.run", "", {});
  EXPECT_EQ(run(bundle).status, 0);
  const std::string original = readFile(bundle);
  for (const auto& [text, entry] :
       {std::pair{&last, "zz-last.txt"}, std::pair{&blocks[5], "block5.bin"}}) {
    SCOPED_TRACE(entry);
    unlink(marker_.c_str());
    std::string tampered = original, changed = *text;
    changed[20] ^= 1;
    changeSoundly(tampered, tampered.find(*text, locate(bundle).archiveStart), *text, changed);
    writeFile(temp_ / "tampered.run", tampered, 0755);
    expectRefused(run(temp_ / "tampered.run"), "Entry '" + std::string(entry) + "' differs");
  }
}

// A large deflated entry is inflated in one piece from the mapped archive:
// its stored bytes are held to the manifest that way too.
TEST_F(SignedBundles, ALargeDeflatedEntryIsHeldToItsHash) {
  std::string text;
  // The text reaches 3 MiB after about 219,000 rows, where i * 7919 is near 1.73 billion and still
  // fits an int. A target of 4 MiB would overflow it.
  for (int i = 0; text.size() < (3u << 20); ++i) text += "row " + std::to_string(i * 7919) + "\n";
  writeFile(temp_ / "tree/data.bin", text);
  const std::string bundle = temp_ / "deflated.run";
  // make() is not used here because it sets level 0, which stores the entries as they are. This
  // test needs data.bin compressed.
  ProcessResult made =
      runProcess({generatorPath(), "--stub", stub_, "--dir", temp_ / "tree", "--cmd",
                  "bin/run.sh %argv%", "--sign", release_ + ".key", "-o", bundle});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(run(bundle).status, 0);
  unlink(marker_.c_str());
  // The middle of the archive is the middle of the large entry's data.
  const PayloadLocation at = locate(bundle);
  std::string tampered = readFile(bundle);
  // data.bin is far larger than the other files together, so half the archive's length lands
  // inside its compressed data and not in a header.
  flipByte(tampered, at.archiveStart + at.archiveLength / 2);
  writeFile(temp_ / "tampered.run", tampered, 0755);
  expectRefused(run(temp_ / "tampered.run"), "Entry 'data.bin' differs");
}

// A careful forger keeps the archive sound: new bytes in a large stored
// entry, its CRC-32 put right in both headers. Only the hash tells, on the
// mapped way and on the reading way it falls back to.
TEST_F(SignedBundles, ALargeEntryChangedWithItsCrcPutRightIsRefused) {
  std::string text;
  for (int i = 0; text.size() < (1u << 20); ++i) text += "row " + std::to_string(i * 7919) + "\n";
  writeFile(temp_ / "tree/data.bin", text);
  const std::string bundle = temp_ / "stored.run";
  ProcessResult made =
      runProcess({generatorPath(), "--stub", stub_, "--dir", temp_ / "tree", "--cmd",
                  "bin/run.sh %argv%", "--level", "0", "--sign", release_ + ".key", "-o", bundle});
  ASSERT_EQ(made.status, 0) << made.err;
  std::string tampered = readFile(bundle);
  std::string changed = text;
  changed[changed.find("row 7919\n")] = 'R';
  changeSoundly(tampered, tampered.find(text, locate(bundle).archiveStart), text, changed);
  writeFile(temp_ / "tampered.run", tampered, 0755);
  // unzip finds the archive sound (it warns of the stub in front of it).
  ProcessResult sound = runProcess({"unzip", "-tq", temp_ / "tampered.run"});
  EXPECT_NE(sound.out.find("No errors detected"), std::string::npos) << sound.out;
  expectRefused(run(temp_ / "tampered.run"), "Entry 'data.bin' differs");
}

// Stored data of 16 MiB and more is signed as the hash of its 4 MiB leaves,
// hashed on several processes: the manifest says so, and a byte changed in
// any leaf, the first or the short last one, its CRC-32 put right, is
// refused; --verify holds the bundle to the same hash.
TEST_F(SignedBundles, ALargeEntryIsHeldToTheHashOfItsLeaves) {
  std::string text;
  for (uint64_t i = 0; text.size() < (17u << 20) + 5000; ++i) {
    text += "row " + std::to_string(i * 7919) + "\n";
  }
  writeFile(temp_ / "tree/data.bin", text);
  const std::string bundle = temp_ / "leaves.run";
  ProcessResult made =
      runProcess({generatorPath(), "--stub", stub_, "--dir", temp_ / "tree", "--cmd",
                  "bin/run.sh %argv%", "--level", "0", "--sign", release_ + ".key", "-o", bundle});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string genuine = readFile(bundle);
  EXPECT_NE(genuine.find(" tree22:"), std::string::npos) << "the manifest's form";
  ProcessResult verified =
      runProcess({generatorPath(), "--verify", bundle, "--trusted-key", release_ + ".pub"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_EQ(run(bundle).status, 0);
  unlink(marker_.c_str());
  const size_t data = genuine.find(text.substr(0, 64), locate(bundle).archiveStart);
  ASSERT_NE(data, std::string::npos);
  for (const size_t at : {size_t{100}, text.size() - 100}) {
    SCOPED_TRACE(at);
    std::string changed = text;
    changed[at] = changed[at] == 'x' ? 'y' : 'x';
    std::string tampered = genuine;
    changeSoundly(tampered, data, text, changed);
    writeFile(temp_ / "tampered.run", tampered, 0755);
    expectRefused(run(temp_ / "tampered.run"), "Entry 'data.bin' differs");
    ProcessResult found = runProcess(
        {generatorPath(), "--verify", temp_ / "tampered.run", "--trusted-key", release_ + ".pub"});
    EXPECT_NE(found.status, 0) << found.out;
  }
}

// A link's target is signed: one retargeted, its CRC-32 put right, is
// refused before it is made; --signed-data names it a link.
TEST_F(SignedBundles, ALinkRetargetedWithItsCrcPutRightIsRefused) {
  ASSERT_EQ(symlink("xyzzy-target", (temp_ / "tree/pointer").c_str()), 0);
  const std::string bundle = makeSigned(release_, "linked.run");
  const ProcessResult printed = runProcess({generatorPath(), "--signed-data", bundle});
  const size_t line = printed.out.find("\nl 120777 12 ");
  ASSERT_NE(line, std::string::npos) << printed.out;
  EXPECT_EQ(printed.out.substr(printed.out.find('\n', line + 1) - 8, 9), " pointer\n");
  std::string tampered = readFile(bundle);
  changeSoundly(tampered, tampered.find("xyzzy-target", locate(bundle).archiveStart),
                "xyzzy-target", "/etc/shadow!");
  writeFile(temp_ / "tampered.run", tampered, 0755);
  const std::string named = temp_ / "named";
  makeDirs(named);
  expectRefused(run(temp_ / "tampered.run", {"--sfx-extract-dir", named}),
                "Entry 'pointer' differs from the manifest signed by key " + keyId(release_) +
                    ": its content is not the signed content");
  EXPECT_EQ(runShell("ls -A '" + named + "'").out, "");
}

// --sfx-verify holds a bundle to its signature and this machine's policy,
// as a run would, and runs nothing; the sfx-only mark is signed too.
TEST_F(SignedBundles, ABundleChecksItsOwnSignatureAndPolicy) {
  const std::string bundle = makeSigned(release_, "kit.run", "", {"--stub-options", "sfx-only"});
  const std::string id = keyId(release_);
  ProcessResult sound = run(bundle, {"--sfx-verify"});
  EXPECT_EQ(sound.status, 0) << sound.err;
  EXPECT_TRUE(std::regex_match(sound.out, std::regex(bundle +
                                                     ": OK, 4 entries, [0-9]+ bytes, "
                                                     "signed by trusted key " +
                                                     id + "\n")))
      << sound.out;
  EXPECT_NE(run(bundle, {"--sfx-info"}).out.find("signature: key " + id + ", trusted here\n"),
            std::string::npos);
  // Its signed manifest changed: the trusted key's signature no longer holds.
  std::string forged = readFile(bundle);
  const size_t command = forged.find("\ncommand ");
  ASSERT_LT(command, locate(bundle).archiveStart);
  forged[command + 9] ^= 0x20;
  writeFile(temp_ / "forged.run", forged, 0755);
  const std::string info = run(temp_ / "forged.run", {"--sfx-info"}).out;
  EXPECT_NE(info.find("signature: key " + id +
                      ", whose trusted key it does not match: changed after signing\n"),
            std::string::npos)
      << info;
  EXPECT_EQ(info.find("trusted here"), std::string::npos) << info;

  std::string tampered = readFile(bundle);
  flipByte(tampered, tampered.find("signed content 7\n", locate(bundle).archiveStart) + 3);
  writeFile(temp_ / "tampered.run", tampered, 0755);
  ProcessResult changed = run(temp_ / "tampered.run", {"--sfx-verify"});
  EXPECT_EQ(changed.status, 252);
  EXPECT_EQ(changed.err, "-E- Entry 'data.bin' differs from the manifest signed by key " + id +
                             ": its content is not the signed content\n-E- " +
                             (temp_ / "tampered.run") + ": 1 problem\n");
  EXPECT_FALSE(exists(marker_)) << "the command ran";

  // The mark that only --sfx- options are the stub's, taken away.
  std::string unmarked = readFile(bundle);
  ASSERT_EQ(unmarked[unmarked.size() - 1], 'O');
  unmarked[unmarked.size() - 1] = '\0';
  writeFile(temp_ / "unmarked.run", unmarked, 0755);
  expectRefused(run(temp_ / "unmarked.run", {"--sfx-verify"}),
                "differs from the manifest signed by key " + id + ": the options its stub takes");
  expectRefused(run(temp_ / "unmarked.run", {"-v"}), "the options its stub takes");

  requireSignatures();
  const std::string plain = make(temp_ / "tree", temp_ / "plain.run");
  expectRefused(run(plain, {"--sfx-verify"}), "is not signed, and");
}

// caller-dir and path= are signed: a command section whose words say
// otherwise than the manifest is refused, and a word no stub writes too.
TEST_F(SignedBundles, TheCommandOptionsAreSigned) {
  const std::string bundle =
      makeSigned(release_, "kit.run", "", {"--stub-options", "caller-dir,path=bin"});
  const std::string id = keyId(release_);
  ProcessResult sound = run(bundle, {"--sfx-verify"});
  EXPECT_EQ(sound.status, 0) << sound.err;
  const std::string bytes = readFile(bundle);
  const size_t words = bytes.find("path=bin", locate(bundle).archiveStart);
  ASSERT_NE(words, std::string::npos);
  std::string otherPath = bytes;
  otherPath[words + 5] = 'e';  // path=ein
  writeFile(temp_ / "path.run", otherPath, 0755);
  expectRefused(run(temp_ / "path.run", {"--sfx-verify"}),
                "differs from the manifest signed by key " + id + ": the options its stub takes");
  std::string unknownWord = bytes;
  const size_t callerDir = bytes.find("caller-dir", locate(bundle).archiveStart);
  ASSERT_NE(callerDir, std::string::npos);
  unknownWord[callerDir + 9] = 'x';
  writeFile(temp_ / "word.run", unknownWord, 0755);
  expectRefused(run(temp_ / "word.run"),
                "asks its stub for 'caller-dix', which this stub does not know");
  EXPECT_FALSE(exists(marker_)) << "the command ran";
}

// A signed bundle's reused tree is its signer's: named by the signed cache
// key and the key ID, never one an unsigned bundle of the same archive made;
// a cache record that differs from the manifest's is refused.
TEST_F(SignedBundles, ACachedSignedBundleReusesOnlyItsSignersTree) {
  const std::string cache = temp_ / "cache";
  const std::string bundle = makeSigned(release_, "cached.run", "", {"--cache"});
  ProcessResult printed = runProcess({generatorPath(), "--signed-data", bundle});
  EXPECT_NE(printed.out.find("\ncache blake2b-256 "), std::string::npos) << printed.out;

  ProcessResult first = run(bundle, {"--sfx-cache-dir", cache});
  ASSERT_EQ(first.status, 0) << first.err;
  ProcessResult listed = runProcess({generatorPath(), "--cache-list", cache});
  const std::string id = keyId(release_);
  // The listing starts with the tree's name: 64 hexadecimal digits for a 32-byte BLAKE2b hash, a
  // dash, then the key ID from position 65. The first dash at 64 therefore proves the length of
  // the hash part.
  const size_t dash = listed.out.find('-');
  ASSERT_NE(dash, std::string::npos) << listed.out;
  EXPECT_EQ(dash, 64u) << listed.out;
  EXPECT_EQ(listed.out.substr(65, id.size()), id) << listed.out;
  // SFX_STUB_DEBUG brings out the note that names the reused tree. Without it, a run from the
  // cache and one that unpacks again would look the same here.
  ProcessResult warm = run(bundle, {"--sfx-cache-dir", cache}, {{"SFX_STUB_DEBUG", "1"}});
  EXPECT_EQ(warm.status, 0) << warm.err;
  EXPECT_NE(warm.err.find("-I- Using the unpacked tree in " + cache + "/"), std::string::npos)
      << warm.err;

  // Same files and same cache folder, but no signature. The run must unpack a tree of its own,
  // which is why the list then counts two.
  const std::string unsignedBundle = make(temp_ / "tree", temp_ / "plain.run", {"--cache"});
  ProcessResult plain = run(unsignedBundle, {"--sfx-cache-dir", cache}, {{"SFX_STUB_DEBUG", "1"}});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err.find("Using the unpacked tree"), std::string::npos) << plain.err;
  EXPECT_NE(runProcess({generatorPath(), "--cache-list", cache}).out.find("2 trees"),
            std::string::npos);

  const PayloadLocation at = locate(bundle);
  std::string bytes = readFile(bundle);
  // In a bundle made with --cache the cache record lies directly before the archive, so this
  // changes the record and leaves the archive and the signed manifest as they were.
  flipByte(bytes, at.archiveStart - 1);
  const std::string tampered = temp_ / "tampered.run";
  writeFile(tampered, bytes, 0755);
  unlink(marker_.c_str());
  expectRefused(run(tampered, {"--sfx-cache-dir", temp_ / "cache2"}),
                "differs from the manifest signed by key " + id + ": its cache record");
  // Uses a second cache folder, where no earlier tree can be found. The output is also empty if
  // the folder was not made at all, so both outcomes count as leaving nothing.
  EXPECT_TRUE(runProcess({"find", temp_ / "cache2", "-mindepth", "1"}).out.empty());
}

// The stub's hash is made beside the copy and the unpacking, and awaited
// before anything runs or is kept: a stub that is not the signed one is
// refused on every way a run takes, a warm tree of the same manifest too,
// and leaves no tree, no work root and no output of its command. (A named
// work root, which --sfx-extract-only needs, awaits it before it is touched.)
TEST_F(SignedBundles, AStubNotTheSignedOneRunsNothingAndKeepsNothing) {
  const std::string cache = temp_ / "cache";
  const std::string bundle = makeSigned(release_, "cached.run", "", {"--cache"});
  ASSERT_EQ(run(bundle, {"--sfx-cache-dir", cache}).status, 0);
  std::string bytes = readFile(bundle);
  flipByte(bytes, locate(bundle).blockStart - 1);  // the section headers, never loaded
  const std::string tampered = temp_ / "tampered.run";
  writeFile(tampered, bytes, 0755);
  const std::string fresh = temp_ / "fresh-cache";
  makeDirs(fresh);
  const std::string id = keyId(release_);
  const std::vector<std::vector<std::string>> ways = {
      {"--sfx-cache-dir", cache},  // its tree is warm
      {"--sfx-cache-dir", fresh},  // a first run
      {"--sfx-no-cache"},
  };
  for (const std::vector<std::string>& args : ways) {
    SCOPED_TRACE(args.back());
    unlink(marker_.c_str());
    const ProcessResult r = run(tampered, args);
    expectRefused(r, "differs from the manifest signed by key " + id + ": its stub");
  }
  EXPECT_NE(runProcess({generatorPath(), "--cache-list", fresh}).out.find("0 trees"),
            std::string::npos);
  EXPECT_NE(runProcess({generatorPath(), "--cache-list", cache}).out.find("1 tree"),
            std::string::npos);
}

TEST_F(SignedBundles, EachMachinesStubChecksAlike) {
  // Big-endian s390x and the 32-bit machines too: the signature and hash
  // code's own byte order and word size.
  for (const char* name : {"aarch64", "armhf", "i686", "ppc64le", "riscv64", "s390x"}) {
    SCOPED_TRACE(name);
    machine_ = stubMachine(name);
    if (!machine_.unavailable.empty()) {
      if (getenv("SFX_REQUIRE_ALL_MACHINES") != nullptr) ADD_FAILURE() << machine_.unavailable;
      continue;
    }
    stub_ = machine_.stub;
    const std::string bundle = makeSigned(release_, std::string(name) + ".run");
    ProcessResult r = run(bundle, {"arm"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("ran [arm]"), std::string::npos);
    unlink(marker_.c_str());
    std::string tampered = readFile(bundle);
    flipByte(tampered, tampered.find("signed content 7\n", locate(bundle).archiveStart));
    writeFile(temp_ / "tampered.run", tampered, 0755);
    expectRefused(run(temp_ / "tampered.run"), "Entry 'data.bin' differs");
    unlink(marker_.c_str());
  }
}

}  // namespace

// Root runs, under the policy, a vendor-signed bundle that another user
// owns. Once it has started, that user renames an unsigned bundle of
// theirs over its path: the run reads the file it runs, never the one the
// path names now.
TEST_F(SignedBundles, ARunReadsTheFileItRunsNotTheOneItsPathNamesNow) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kNobody = 65534;
  stub_ = hookedStubPath();
  requireSignatures();
  ASSERT_EQ(chmod(temp_.path().c_str(), 0755), 0);
  makeDirs(temp_ / "theirs");
  const std::string vendor = makeSigned(release_, "theirs/kit.run");
  makeDirs(temp_ / "evil/bin");
  writeFile(temp_ / "evil/bin/run.sh", "#!/bin/sh\necho evil\n", 0755);
  const std::string evil = make(temp_ / "evil", temp_ / "theirs/evil.run");
  for (const std::string& path : {temp_ / "theirs", vendor, evil}) {
    ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
  }
  ProcessOptions options;
  options.cwd = temp_ / "start";
  auto [stub, hold] = startHeld({vendor}, "started", temp_ / "hold", options);
  ASSERT_GE(hold, 0);
  fflush(nullptr);
  const pid_t owner = fork();
  if (owner == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(1);
    _exit(rename(evil.c_str(), vendor.c_str()) == 0 ? 0 : 2);
  }
  int renamed = -1;
  waitpid(owner, &renamed, 0);
  close(hold);
  ProcessResult r = finishProcess(stub);
  ASSERT_EQ(renamed, 0);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("ran []"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("evil"), std::string::npos) << r.out;
  EXPECT_TRUE(exists(marker_));
}

// A bundle's path is the name someone gave its file: the refusal shows it
// escaped, so that it cannot clear the screen or forge a line, C1 controls
// included.
TEST_F(SignedBundles, ARefusalShowsTheBundlesPathEscaped) {
  requireSignatures();
  const std::string odd = temp_ /
                          "kit\033[2J\xc2\x9b"
                          "31m.run";
  make(temp_ / "tree", odd);
  ProcessResult r = run(odd);
  expectRefused(r, "is not signed");
  EXPECT_EQ(r.err.find('\033'), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("\xc2\x9b"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("kit\\033[2J\\302\\23331m.run"), std::string::npos) << r.err;
}
