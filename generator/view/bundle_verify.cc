/*
 * Decides whether a bundle is whole and, with trusted keys, whether one of them signed it.
 * Findings gather in one list of problems, and a bundle passes when that list is empty; notes are
 * printed but do not count. The checks run from the outside in: layout fields, the archive's
 * place, its entries, then manifest, signature and cache record. The inner ones rely on offsets
 * the outer ones have tested, so they are skipped once a problem is found. The whole-file hash
 * needs no archive and is compared even for a bundle with a bad layout.
 */
#include "generator/view/bundle_verify.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "base/content_hash.h"
#include "generator/bundle/bundle_file.h"
#include "generator/bundle/bundle_manifest.h"
#include "generator/bundle/digest.h"
#include "generator/view/json_output.h"
#include "signing/signature.h"
#include "zip/central_directory.h"

namespace {

// How many bytes stand in the archive window in front of the archive proper:
// its end record says where the central directory lies, relative to the
// archive's first byte. 0 for a well-placed archive; -1 when no end record.
int64_t bytesBeforeArchive(int fd, off_t start, uint64_t length) {
  // The directory should end at its offset plus its size, so whatever endPosition has beyond that
  // sum lies in front of the archive. With endPosition 940, size 100 and offset 800, 40 bytes come
  // first.
  CentralDirectory directory;
  if (!findCentralDirectory(fd, start, length, directory)) return -1;
  return static_cast<int64_t>(directory.endPosition - directory.size - directory.offset);
}

// What a signed bundle's block says against its bytes, and whether one of
// `trustedKeys` signed it. `signer` is the key ID, empty when unsigned;
// `verified` is left alone without trusted keys.
void checkSignature(BundleFile& bundle, ArchiveCheck& check,
                    const std::vector<std::string>& trustedKeys, std::string& signer,
                    std::optional<bool>& verified, std::vector<std::string>& problems) {
  const PayloadLocation& at = bundle.location;
  // Asking for a trusted key makes an unsigned bundle a failure. There is no return here, since an
  // unsigned bundle may still carry a manifest to compare.
  if (!at.signedLayout && !trustedKeys.empty()) {
    problems.push_back("the bundle is not signed, and --trusted-key asks for a signature");
    verified = false;
  }
  if (!at.manifestLayout) return;
  const StoredSignature stored = readStoredSignature(bundle);
  if (!stored.problem.empty()) {
    problems.push_back(stored.problem);
    return;
  }
  // Set before any key is tried, so the report names the claimed signer even when verification
  // fails.
  if (at.signedLayout) signer = keyIdText(stored.signature.keyId);
  Manifest signedManifest;
  const std::string problem = parseManifest(stored.manifest, signedManifest);
  // A manifest that does not parse ends the comparison but not the function: the signature covers
  // the raw manifest text and can still be checked below.
  if (!problem.empty()) {
    problems.push_back(
        (at.signedLayout ? "the signed manifest is damaged: " : "the manifest is damaged: ") +
        problem);
  } else {
    // The manifest is built anew from the bundle and the results of the archive check, so
    // checkBundleArchive must have run first. The stored one is then compared with it line by
    // line.
    Manifest actual;
    if (!manifestOf(bundle, check, actual)) {
      problems.push_back(std::string("cannot read the stub: ") + strerror(errno));
      return;
    }
    for (std::string& line : manifestDifferences(signedManifest, actual, at.signedLayout)) {
      problems.push_back(std::move(line));
    }
  }
  if (!at.signedLayout || trustedKeys.empty()) return;
  // Starts as false, and one matching key is enough to turn it true. The loop reads the remaining
  // key files regardless, and an unreadable one is a problem even if another key verifies.
  verified = false;
  for (const std::string& keyPath : trustedKeys) {
    PublicKey key;
    if (loadPublicKey(keyPath, key) != 0) {
      problems.push_back("cannot read the trusted key '" + keyPath + "'");
      continue;
    }
    // This ties the key to the manifest text alone; the comparison above is what ties the manifest
    // to the bundle's bytes. Both are needed for the signature to say anything about the contents.
    if (verifySignature(key, stored.signature, stored.manifest)) verified = true;
  }
  if (!*verified) {
    problems.push_back("the signature (key " + signer + ") does not verify with any --trusted-key");
  }
}

}  // namespace

int verifyBundle(const std::string& path, OutputForm form, const std::string& expectedSha256,
                 const std::vector<std::string>& trustedKeys) {
  BundleFile bundle;
  std::vector<std::string> problems;
  // What the stub passes over as its walk says (names it skips, a second
  // name for one path): said, and no failure, as a run of it succeeds.
  std::vector<std::string> notes;
  // These stay 0 unless the archive check runs, so a bundle with a broken layout reports no
  // entries and no bytes.
  uint64_t entries = 0, bytes = 0;
  std::string signer;
  std::optional<bool> verified;
  const bool isBundle = openBundleFile(path, bundle, false) == 0;
  if (!isBundle) {
    problems.push_back("not a bundle");
  } else {
    const PayloadLocation& at = bundle.location;
    // The archive lies before the command section, so its length cannot exceed that section's
    // offset: with the section at 5000, a length of 6000 would start before the file does.
    const uint64_t room = static_cast<uint64_t>(at.commandOffset);
    if (at.archiveLength > room) {
      problems.push_back("the length field says " + std::to_string(at.archiveLength) +
                         " archive bytes, but only " + std::to_string(room) +
                         " precede the command section");
    }
    if (at.trailingCount > 0) {
      problems.push_back(std::to_string(at.trailingCount) + " byte" +
                         (at.trailingCount == 1 ? "" : "s") + " follow the version trailer");
    }
    // The archive's start and length are used for reading only when the fields above hold
    // together.
    if (problems.empty()) {
      int64_t before = bytesBeforeArchive(bundle.fd, at.archiveStart, at.archiveLength);
      if (before < 0) {
        problems.push_back("the archive has no zip end record where the length field puts its end");
      } else if (before > 0) {
        problems.push_back("the length field takes in " + std::to_string(before) +
                           " bytes in front of the archive");
      }
    }
    // A failed open takes this branch, so the next one runs only with an opened archive and no
    // problem so far.
    if (problems.empty() && openBundleArchive(path, bundle) != 0) {
      problems.push_back("the archive cannot be opened");
    } else if (problems.empty()) {
      ArchiveCheck check = checkBundleArchive(bundle, "Verifying");
      entries = check.entries;
      bytes = check.bytes;
      for (const ArchiveProblem& problem : check.problems) {
        (problem.notDamage ? notes : problems).push_back(problem.text);
      }
      checkSignature(bundle, check, trustedKeys, signer, verified, problems);
      if (std::string problem = cacheRecordProblem(bundle); !problem.empty()) {
        problems.push_back(problem);
      }
    } else if (!trustedKeys.empty()) {
      // The signature was never reached, so with trusted keys the answer is false rather than left
      // open.
      verified = false;
    }
    if (!expectedSha256.empty()) {
      std::vector<std::string> digests;
      // Hashes the file from its first byte to its last. The comparison is of plain text, so
      // upper-case digits in the expected hash would not match.
      if (!sha256OfRanges(bundle.fd, {{0, at.fileSize}}, digests)) {
        problems.push_back(std::string("cannot read the file: ") + strerror(errno));
      } else if (digests[0] != expectedSha256) {
        problems.push_back("SHA-256 is " + digests[0] + ", not the expected " + expectedSha256);
      }
    }
  }

  const bool ok = problems.empty();
  if (form.json) {
    Json list = Json::array(), noteList = Json::array();
    for (const std::string& problem : problems) list.push_back(jsonSafeText(problem));
    for (const std::string& note : notes) noteList.push_back(jsonSafeText(note));
    Json document = {{"format-version", kJsonFormatVersion},
                     {"bundle", jsonSafeText(path)},
                     {"ok", ok},
                     {"entries", entries},
                     {"bytes", bytes},
                     {"uncompressed-size", bytes},
                     {"problems", list},
                     {"notes", noteList}};
    if (!expectedSha256.empty()) document["expected-sha256"] = expectedSha256;
    document["signature"] = signer.empty() ? Json(nullptr) : Json(signer);
    // Three states: true or false once keys were asked for and judged, null when no verdict was
    // reached.
    document["signature-verified"] = verified ? Json(*verified) : Json(nullptr);
    printJson(document);
    return ok ? 0 : 1;
  }
  for (const std::string& note : notes) printf("%s: note: %s\n", path.c_str(), note.c_str());
  for (const std::string& problem : problems) printf("%s: %s\n", path.c_str(), problem.c_str());
  if (ok) {
    // Testing whether `verified` holds a value is enough here: wherever it ends as false a problem
    // is recorded too, and then `ok` is false.
    const std::string signature =
        signer.empty() ? ""
        : verified     ? ", signed by trusted key " + signer
                       : ", signed by key " + signer + " (not checked: no --trusted-key)";
    printf("%s: OK, %llu entries, %llu bytes%s\n", path.c_str(),
           static_cast<unsigned long long>(entries), static_cast<unsigned long long>(bytes),
           signature.c_str());
    return 0;
  }
  // A file that is no bundle has its one line already, so the count is left out.
  if (isBundle) {
    printf("%s: %zu problem%s\n", path.c_str(), problems.size(), problems.size() == 1 ? "" : "s");
  }
  return 1;
}
