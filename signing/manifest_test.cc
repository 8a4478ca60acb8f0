/*
 * Holds the manifest's text form, its refusals and the minisign-style keys and signatures to their
 * exact behavior. Most manifest tests start from one small sample, change one thing in the struct
 * or in its text, and look at what comes back from the parser or the comparison. The signature
 * tests make a fresh key pair with libsodium, sign a manifest's text and pass the result through
 * the signature file's own text before verifying it. Refusals are tested beside an accepted form,
 * which shows that the change is what caused them.
 */
#include "signing/manifest.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "signing/signature.h"

namespace {

// One directory and one file, in that order: the tests below change entries[1] as the file. The
// modes are octal literals whose leading 0 belongs to C++; the text has "40755" and "100755". No
// cache key and no stub options are set, so those lines are absent unless a test adds them.
Manifest sample() {
  Manifest manifest;
  manifest.layoutVersion = "2.0";
  manifest.stubHash.fill(0xAB);
  manifest.command = "bin/run.sh %argv% 'two words'";
  manifest.extraTool = "bin/flash %device%";
  ManifestEntry dir;
  dir.name = "bin/";
  dir.directory = true;
  dir.mode = 040755;
  dir.dosTime = 0x5d9544b4;
  manifest.entries.push_back(dir);
  ManifestEntry file;
  file.name = "bin/run.sh";
  file.mode = 0100755;
  file.size = 26;
  file.dosTime = 0x5d9544b4;
  file.method = 8;
  file.compressedSize = 20;
  file.hash.fill(0x01);
  manifest.entries.push_back(file);
  return manifest;
}

// Hashes count only for entries that are not directories: a directory's line holds "-", so a hash
// set on one could not come back.
bool sameManifest(const Manifest& a, const Manifest& b) {
  if (a.layoutVersion != b.layoutVersion || a.stubHash != b.stubHash || a.command != b.command ||
      a.extraTool != b.extraTool || a.cacheKey != b.cacheKey ||
      a.entries.size() != b.entries.size()) {
    return false;
  }
  for (size_t i = 0; i < a.entries.size(); ++i) {
    const ManifestEntry &x = a.entries[i], &y = b.entries[i];
    if (x.name != y.name || x.directory != y.directory || x.link != y.link || x.mode != y.mode ||
        x.size != y.size || x.dosTime != y.dosTime ||
        (!x.directory && (x.hash != y.hash || x.leafShift != y.leafShift))) {
      return false;
    }
  }
  return true;
}

// Texts and names of every byte a zip name or a command can hold come back
// as they went in, and every one stays on its own line.
TEST(Manifest, WhatIsWrittenIsReadBack) {
  // The empty text leaves a line that ends in its key and a space. "\\41" is the three characters
  // \41, which must be written "\5C41" and not come back as 'A'. Bytes above 0x7F, even such as
  // form no valid UTF-8, pass unescaped.
  const std::string awkward[] = {
      "",          "with space", " leading and trailing ", "back\\slash", "new\nline",
      "tab\tcr\r", "del\x7f",    "\xc3\xa9t\xc3\xa9 \xff", "100%",        "\\41",
  };
  for (const std::string& text : awkward) {
    SCOPED_TRACE(text);
    Manifest manifest = sample();
    // The same text goes through the three places that hold free text, each the rest of its line.
    // The name is the hardest, as seven fields stand in front of it and its own spaces must not be
    // split.
    manifest.command = text;
    manifest.extraTool = text;
    manifest.entries[1].name = text;
    const std::string written = manifestText(manifest);
    Manifest read;
    ASSERT_EQ(parseManifest(written, read), "") << written;
    EXPECT_TRUE(sameManifest(manifest, read)) << written;
    // A signature covers bytes, so reading and writing again must give the same ones. This also
    // reaches facts that sameManifest() does not compare, such as the method.
    EXPECT_EQ(manifestText(read), written);
  }
  Manifest noExtra = sample();
  noExtra.extraTool.reset();
  Manifest read;
  ASSERT_EQ(parseManifest(manifestText(noExtra), read), "");
  // An absent line must come back as no value, not as an empty text.
  EXPECT_FALSE(read.extraTool.has_value());
  EXPECT_FALSE(read.cacheKey.has_value());
  // A link is a type of its own.
  Manifest linked = sample();
  linked.entries[1].link = true;
  // The mode has to change with the flag: 0120000 is the Unix type of a symbolic link, and the
  // parser refuses an "l" line with any other type.
  linked.entries[1].mode = 0120777;
  const std::string linkText = manifestText(linked);
  // The line end in front makes sure that the type starts a line and is not found inside another
  // field.
  EXPECT_NE(linkText.find("\nl 120777 "), std::string::npos) << linkText;
  ASSERT_EQ(parseManifest(linkText, read), "");
  EXPECT_TRUE(sameManifest(linked, read));
  // A hash of leaves says their size.
  Manifest leaves = sample();
  leaves.entries[1].leafShift = 22;
  const std::string leafText = manifestText(leaves);
  EXPECT_NE(leafText.find(" tree22:"), std::string::npos) << leafText;
  ASSERT_EQ(parseManifest(leafText, read), "");
  EXPECT_EQ(read.entries[1].leafShift, 22);
  EXPECT_EQ(manifestText(read), leafText);
  // The reused tree's name is signed too.
  Manifest cached = sample();
  cached.cacheKey.emplace();
  cached.cacheKey->fill(0x5C);
  const std::string text = manifestText(cached);
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "5c";
  // Checks the place as well as the content: without stub options the cache line stands directly
  // before the entry count. 32 bytes of 0x5C give 64 digits.
  EXPECT_NE(text.find("\ncache blake2b-256 " + hex + "\nentries "), std::string::npos) << text;
  ASSERT_EQ(parseManifest(text, read), "");
  EXPECT_TRUE(sameManifest(cached, read));
}

// One manifest has one spelling: anything else is refused, so that no two
// texts mean the same and no text means two things.
TEST(Manifest, AnythingButTheWrittenFormIsRefused) {
  // Every case below is this text, or this text with one part changed.
  const std::string good = manifestText(sample());
  const std::string fileLine =
      "f 100755 26 5d9544b4 8 20 " + std::string(64, '0') + " bin/run.sh\n";
  // Replaces everything from the file's line to the end. The directory's line and the count of 2
  // stay, so a case with one line gets past the count check and is judged by its entry line. The +
  // 1 keeps the line end that closes the directory's line.
  auto withFileLine = [&](const std::string& line) {
    std::string text = good;
    const size_t at = text.find("\nf 100755") + 1;
    return text.replace(at, text.size() - at, line);
  };
  // Many cases stand just past a limit: octal 200000 is 65536, one over 16 bits;
  // 18446744073709551616 is 2^64; hexadecimal 100000000 is 2^32; tree19 and tree41 lie on either
  // side of the accepted 20 to 40. Others are a second spelling of something valid, such as a
  // leading zero, "\41" for 'A' or uppercase digits in a hash.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"no line end at the end", good.substr(0, good.size() - 1)},
      {"another header", "qzv-sfx manifest 2" + good.substr(good.find('\n'))},
      {"more lines than counted", good + fileLine},
      {"a missing stub hash",
       [&] {
         // Takes out the whole line with its line end, so that the parser meets "command" where it
         // expects "stub", not an empty line.
         std::string t = good;
         const size_t at = t.find("stub ");
         return t.erase(at, t.find('\n', at) + 1 - at);
       }()},
      {"an uppercase hash",
       withFileLine("f 100755 26 5d9544b4 8 20 " + std::string(64, 'A') + " bin/run.sh\n")},
      {"a short hash", withFileLine("f 100755 26 5d9544b4 8 20 " + std::string(62, '0') + " x\n")},
      {"a mode with a leading zero",
       withFileLine("f 0100755 26 5d9544b4 8 20 " + std::string(64, '0') + " x\n")},
      {"a mode over 16 bits",
       withFileLine("f 200000 26 5d9544b4 8 20 " + std::string(64, '0') + " x\n")},
      {"a size past 64 bits",
       withFileLine("f 100755 18446744073709551616 0 8 20 " + std::string(64, '0') + " x\n")},
      {"a time past 32 bits",
       withFileLine("f 100755 26 100000000 8 20 " + std::string(64, '0') + " x\n")},
      {"another type", withFileLine("x 100755 26 0 8 20 " + std::string(64, '0') + " x\n")},
      {"a link of a file's mode",
       withFileLine("l 100755 26 0 8 20 " + std::string(64, '0') + " x\n")},
      {"a file without hash", withFileLine("f 100755 26 0 8 20 - x\n")},
      {"an escape of a byte that needs none",
       withFileLine("f 100755 26 0 8 20 " + std::string(64, '0') + " \\41\n")},
      {"a lowercase escape",
       withFileLine("f 100755 26 0 8 20 " + std::string(64, '0') + " \\0a\n")},
      {"a cut escape", withFileLine("f 100755 26 0 8 20 " + std::string(64, '0') + " x\\0\n")},
      {"a raw control byte",
       withFileLine("f 100755 26 0 8 20 " + std::string(64, '0') + " x\ty\n")},
      {"a field missing", withFileLine("f 100755 26 0 8 " + std::string(64, '0') + " x\n")},
      {"a cache key of another hash",
       [&] {
         // Put directly before the entry count, where a cache line belongs, so that only the name
         // of the hash is wrong and not the order of the lines.
         std::string t = good;
         return t.insert(t.find("entries "), "cache sha256 " + std::string(64, '0') + "\n");
       }()},
      {"an uppercase cache key",
       [&] {
         // The place and the hash's name are right here; only the case of the digits is wrong.
         std::string t = good;
         return t.insert(t.find("entries "), "cache blake2b-256 " + std::string(64, 'A') + "\n");
       }()},
      {"leaves below a MiB",
       withFileLine("f 100755 26 0 8 20 tree19:" + std::string(64, '0') + " x\n")},
      {"leaves past a TiB",
       withFileLine("f 100755 26 0 8 20 tree41:" + std::string(64, '0') + " x\n")},
      {"a leaf size with a leading zero",
       withFileLine("f 100755 26 0 8 20 tree022:" + std::string(64, '0') + " x\n")},
      {"leaves without their size",
       withFileLine("f 100755 26 0 8 20 tree:" + std::string(64, '0') + " x\n")},
      {"leaves without a colon",
       withFileLine("f 100755 26 0 8 20 tree22" + std::string(64, '0') + " x\n")},
      {"a directory of leaves", withFileLine("d 40755 0 0 0 0 tree22:- x/\n")},
      {"a method past 16 bits",
       withFileLine("f 100755 26 0 65536 20 " + std::string(64, '0') + " x\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest read;
    // Only asks that there is an error, not which one. A new case must therefore be correct in
    // everything but the point it tests, or it passes for another reason.
    EXPECT_NE(parseManifest(c.text, read), "") << c.text;
  }
  Manifest read;
  // The counterpart to the cases: the same replacement with a correct line is accepted, so the
  // refusals come from what each case changed and not from the helper.
  EXPECT_EQ(parseManifest(withFileLine(fileLine), read), "");
}

// A manifest of more entries than its archive could hold is refused
// before its entries are read: a hostile one costs no more than the
// archive's own size, whatever it says.
TEST(Manifest, MoreEntriesThanTheArchiveHoldsAreRefusedUnread) {
  const Manifest written = sample();
  const std::string text = manifestText(written);
  Manifest read;
  // The bound is inclusive: 2 entries pass with a bound of 2 and are refused with 1.
  EXPECT_EQ(parseManifest(text, read, written.entries.size()), "");
  EXPECT_EQ(parseManifest(text, read, written.entries.size() - 1),
            "it lists more entries than its archive can hold");
  // `read` held two entries after the first parse. That it is empty now shows both that the parser
  // starts afresh and that it stopped before the first entry line.
  EXPECT_TRUE(read.entries.empty());
}

// A name from the bundle cannot rewrite the terminal's line that names it:
// the refusal shows its control characters escaped.
TEST(Manifest, RefusalsShowNamesWithTheirControlCharactersEscaped) {
  Manifest manifest = sample();
  ManifestEntry recorded = manifest.entries[0];
  // A carriage return and two terminal sequences, which would erase the line and hide what follows
  // if they were printed raw. The message shows them as \r and \033, not in the manifest's own
  // "\XX" form.
  recorded.name = "\r\x1b[2K\x1b[08mhidden";
  EXPECT_EQ(signedRecordRefusal(manifest, 0, recorded, "key 0123"),
            "Entry '\\r\\033[2K\\033[08mhidden' differs from the manifest signed by key 0123: "
            "its name is signed as '" +
                manifest.entries[0].name + "'\n");
  // An index equal to the number of entries is the first one past the end. The empty signer
  // changes the wording to a manifest without a signature.
  EXPECT_EQ(signedRecordRefusal(manifest, manifest.entries.size(), recorded, ""),
            "Entry '\\r\\033[2K\\033[08mhidden' is not in the bundle's manifest\n");
}

// Each case changes one field of a copy, so the message must come from that field. The type case
// leaves the mode alone, which also shows that the type is compared first and named from the
// signed entry.
TEST(Manifest, EntryDifferencesNameWhatDiffers) {
  const ManifestEntry signedEntry = sample().entries[1];
  struct Case {
    const char* name;
    // A lambda without captures converts to a plain function pointer, which keeps the table
    // simple; a change that captured something would not compile here.
    void (*change)(ManifestEntry&);
    const char* difference;
  } cases[] = {
      {"same", [](ManifestEntry&) {}, ""},
      {"name", [](ManifestEntry& e) { e.name = "bin/run.sh2"; },
       "its name is signed as 'bin/run.sh'"},
      {"type", [](ManifestEntry& e) { e.directory = true; }, "it is signed as a file"},
      {"mode", [](ManifestEntry& e) { e.mode = 0104755; }, "its mode is 104755, signed as 100755"},
      {"size", [](ManifestEntry& e) { e.size = 27; }, "its size is 27 bytes, signed as 26"},
      {"time", [](ManifestEntry& e) { e.dosTime = 1; }, "its time differs from the signed one"},
      {"method", [](ManifestEntry& e) { e.method = 0; },
       "its compression method is 0, signed as 8"},
      {"compressed size", [](ManifestEntry& e) { e.compressedSize = 21; },
       "its compressed size is 21 bytes, signed as 20"},
      // The content is compared as it is unpacked, not here.
      {"hash", [](ManifestEntry& e) { e.hash.fill(0x02); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManifestEntry recorded = signedEntry;
    c.change(recorded);
    // The third argument is left at its default, so the messages say "signed as" and not "recorded
    // as".
    EXPECT_EQ(entryDifference(signedEntry, recorded), c.difference);
  }
}

// A signature made the way minisign makes one: both signatures must hold,
// for these bytes, this key and this trusted comment.
TEST(Signature, VerifiesOnlyWhatWasSigned) {
  // The sizes are those libsodium uses for Ed25519: 32 bytes for the public key and 64 for the
  // secret one, which includes the public key.
  uint8_t publicKey[32], secretKey[64];
  crypto_sign_ed25519_keypair(publicKey, secretKey);
  PublicKey key;
  memcpy(key.key.data(), publicKey, 32);
  // Any eight bytes would do, as long as the signatures below carry the same ones.
  key.id = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::string message = manifestText(sample());

  auto sign = [&](bool prehashed, const std::string& signedBytes) {
    Signature s;
    s.prehashed = prehashed;
    s.keyId = key.id;
    s.untrustedComment = "test";
    s.trustedComment = "release 1.0";
    std::string input = signedBytes;
    // In this mode the signature is made over the 64-byte BLAKE2b digest and not over the message
    // itself, so a verifier must follow the flag to know which bytes were signed.
    if (prehashed) {
      uint8_t digest[64];
      crypto_generichash_blake2b(digest, 64, reinterpret_cast<const uint8_t*>(input.data()),
                                 input.size(), nullptr, 0);
      input.assign(reinterpret_cast<char*>(digest), 64);
    }
    crypto_sign_ed25519_detached(s.signature.data(), nullptr,
                                 reinterpret_cast<const uint8_t*>(input.data()), input.size(),
                                 secretKey);
    // Must come after the signature and the trusted comment are set: minisign's second signature
    // covers both, and it is what ties the comment to the first one.
    const std::string global = globallySignedBytes(s);
    crypto_sign_ed25519_detached(s.globalSignature.data(), nullptr,
                                 reinterpret_cast<const uint8_t*>(global.data()), global.size(),
                                 secretKey);
    // Through the file's text and back, as a bundle holds it.
    Signature read;
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and cannot stand in a
    // lambda that returns a Signature.
    EXPECT_EQ(parseSignature(signatureText(s), read), "");
    return read;
  };
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "ED" : "Ed");
    const Signature good = sign(prehashed, message);
    EXPECT_EQ(good.prehashed, prehashed);
    // Each refusal below changes one thing in a fresh copy: one more byte in the message, another
    // comment, one bit of the ID, one bit of the key.
    EXPECT_TRUE(verifySignature(key, good, message));
    EXPECT_FALSE(verifySignature(key, good, message + " "));
    Signature comment = good;
    // The message's own signature still holds here; only the one over the trusted comment can
    // fail.
    comment.trustedComment = "release 2.0";
    EXPECT_FALSE(verifySignature(key, comment, message));
    Signature otherId = good;
    // The key and both signatures are untouched, so this must be refused for the ID alone.
    otherId.keyId[0] ^= 1;
    EXPECT_FALSE(verifySignature(key, otherId, message));
    PublicKey otherKey = key;
    otherKey.key[5] ^= 1;
    EXPECT_FALSE(verifySignature(otherKey, good, message));
  }
}

TEST(Signature, KeyFilesAndSignatureFilesAreReadStrictly) {
  PublicKey key;
  // The ID as minisign shows it: little-endian, uppercase.
  const std::string pub =
      "untrusted comment: minisign public key 0807060504030201\n"
      "RWQBAgMEBQYHCAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n";
  ASSERT_EQ(parsePublicKey(pub, key), "");
  // Fifteen digits and not sixteen: the ID's leading zero is not printed.
  EXPECT_EQ(keyIdText(key.id), "807060504030201");
  // The key's line alone, without the comment line in front, is not a key file; in the next check
  // the comment is there but the key's line is too short.
  EXPECT_NE(parsePublicKey("RWQBAgMEBQYHCAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n", key), "");
  EXPECT_NE(parsePublicKey("untrusted comment: x\nRWQBAgMEBQYHCAAA\n", key), "");
  // Nothing may follow the base64 on its line.
  EXPECT_NE(parsePublicKey(pub.substr(0, pub.size() - 1) + " junk\n", key), "");
  EXPECT_NE(parsePublicKey(pub.substr(0, pub.size() - 1) + "=\n", key), "");

  // No signing is needed, as parseSignature() is tested for the form of the text and not for
  // whether the signature holds.
  Signature s;
  s.untrustedComment = "u";
  s.trustedComment = "t";
  const std::string text = signatureText(s);
  Signature read;
  EXPECT_EQ(parseSignature(text, read), "");
  EXPECT_NE(parseSignature(text + "more\n", read), "");
  // The start of the second line, from which the next line end is looked up, so that the junk
  // lands at the end of the signature's own line.
  const size_t signatureLine = text.find('\n') + 1;
  std::string junk = text;
  junk.insert(text.find('\n', signatureLine), " junk");
  EXPECT_NE(parseSignature(junk, read), "");
  // Cuts the text before its last comment line. rfind() matters: "untrusted comment" on the first
  // line contains the same words, and find() would stop there.
  EXPECT_NE(parseSignature(text.substr(0, text.rfind("trusted comment")), read), "");
}

}  // namespace
