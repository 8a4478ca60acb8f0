/*
 * Works out the manifest that a bundle's bytes call for and compares it with a stored one.
 * bundleManifest locates the archive if that is still to be done, has its entries read and hashed,
 * refuses damage, and lets manifestOf combine the records with the stub's hash and the payload's
 * settings. The stub's identity note decides the form, that is, whether leaf hashes and UTC times
 * are used. The stored block is read separately, and manifestDifferences puts the two manifests
 * side by side.
 */
#include "generator/bundle/bundle_manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/content_hash.h"
#include "base/fd_io.h"
#include "base/report.h"
#include "generator/bundle/stub_identity.h"
#include "payload/layout.h"
#include "signing/bundle_check.h"
#include "signing/signature.h"

int loadPublicKey(const std::string& path, PublicKey& key) {
  std::string text;
  if (!readSmallFile(path.c_str(), kMaxSmallFileSize, text)) {
    printSystemError(errno, "public key '%s': ", path.c_str());
    return 1;
  }
  const std::string problem = parsePublicKey(text, key);
  if (!problem.empty()) {
    printError("'%s' is not a minisign public key: %s\n", path.c_str(), problem.c_str());
    return 1;
  }
  return 0;
}

StubFeatures bundleStubFeatures(const BundleFile& bundle) {
  // Reads the file anew on each call, as nothing is kept in the BundleFile.
  return stubFeatures(readStubIdentity(bundle.fd, stubEnd(bundle.location)));
}

int bundleManifest(const std::string& path, BundleFile& bundle, Manifest& manifest) {
  // A caller that has already found the archive does not have it searched for again.
  if (!bundle.archiveFound && openBundleArchive(path, bundle) != 0) return 1;
  ArchiveCheck check = checkBundleArchive(bundle, nullptr);
  bool damaged = false;
  for (const ArchiveProblem& problem : check.problems) {
    // Skipped names and second names for a path do not bar signing. The loop goes on after damage,
    // so that all problems are printed before the refusal.
    if (problem.notDamage) continue;
    printError("'%s': %s\n", path.c_str(), problem.text.c_str());
    damaged = true;
  }
  if (const std::string problem = cacheRecordProblem(bundle); !problem.empty()) {
    printError("'%s': %s\n", path.c_str(), problem.c_str());
    damaged = true;
  }
  if (damaged) {
    printError("'%s' is damaged: a damaged bundle is not signed\n", path.c_str());
    return 1;
  }
  if (!manifestOf(bundle, check, manifest)) {
    printSystemError(errno, "cannot read the stub of '%s': ", path.c_str());
    return 1;
  }
  return 0;
}

ArchiveCheck checkBundleArchive(const BundleFile& bundle, const char* progressVerb) {
  ArchiveCheckOptions options;
  // manifestOf fills the manifest's entries from these records.
  options.keepRecords = true;
  // The hashes must take the form this stub computes, or its own would not match the manifest's.
  options.leafHashes = bundleStubFeatures(bundle).leafHashes;
  options.progressVerb = progressVerb;
  return checkArchive(bundle.fd, static_cast<int64_t>(bundle.archive.offset), bundle.archive.length,
                      options);
}

// Moves the records out of `check`, so they must not be used afterwards. `check` has to come from
// this same bundle, since nothing here compares the two.
bool manifestOf(const BundleFile& bundle, ArchiveCheck& check, Manifest& manifest) {
  const PayloadLocation& at = bundle.location;
  // Starts from an empty manifest, so that no cache key from earlier use stays behind when the
  // bundle is not cacheable.
  manifest = Manifest{};
  manifest.layoutVersion = layout::kLayoutVersion;
  manifest.command = at.commandTemplate;
  manifest.extraTool = at.extraToolCommand;
  if (at.cacheable) manifest.cacheKey = at.cacheKey;
  manifest.ownOptionsOnly = at.ownOptionsOnly;
  manifest.commandOptions = at.commandOptions;
  manifest.entries = std::move(check.records);
  // A stub that gives files no UTC times is not held to them, and reads
  // manifests from before they were recorded.
  if (!bundleStubFeatures(bundle).utcTimes) {
    for (ManifestEntry& entry : manifest.entries) entry.utcTime.reset();
  }
  std::unique_ptr<char[]> buffer(new char[kCopyBufferSize]);
  return hashFilePrefix(bundle.fd, stubEnd(at), buffer.get(), kCopyBufferSize, manifest.stubHash);
}

std::string cacheRecordProblem(const BundleFile& bundle) {
  const PayloadLocation& at = bundle.location;
  if (!at.cacheable) return "";
  std::unique_ptr<char[]> buffer(new char[kCopyBufferSize]);
  ContentHash actual;
  // Hashes the archive's raw bytes in a pass of their own, apart from the reading of its entries.
  if (!hashFileRange(bundle.fd, at.archiveStart, at.archiveLength, buffer.get(), kCopyBufferSize,
                     actual)) {
    return std::string("cannot read the archive: ") + strerror(errno);
  }
  if (actual == at.cacheKey) return "";
  return "the cache record names the archive " + hexText(at.cacheKey.data(), at.cacheKey.size()) +
         ", not this one (" + hexText(actual.data(), actual.size()) + ")";
}

StoredSignature readStoredSignature(const BundleFile& bundle) {
  StoredSignature stored;
  const PayloadLocation& at = bundle.location;
  // Set before the block is read, so a caller knows which kind of bundle it has even when
  // `problem` is filled.
  stored.isSigned = at.signedLayout;
  if (!readSignatureBlock(bundle.fd, at.blockStart, at.manifestLength, at.signatureLength,
                          stored.manifest, stored.signatureText)) {
    stored.problem = at.signedLayout ? "the signature block cannot be read"
                                     : "the manifest block cannot be read";
    return stored;
  }
  // A manifest alone has no signature to parse, and returns with `problem` empty.
  if (!at.signedLayout) return stored;
  const std::string problem = parseSignature(stored.signatureText, stored.signature);
  if (!problem.empty()) stored.problem = "the signature is damaged: " + problem;
  return stored;
}

std::vector<std::string> manifestDifferences(const Manifest& signedManifest, const Manifest& actual,
                                             bool isSigned) {
  std::vector<std::string> lines;
  const std::string whose = isSigned ? "the signed manifest" : "the manifest";
  const std::string by = " differs from " + whose;
  if (signedManifest.layoutVersion != actual.layoutVersion) lines.push_back("the layout" + by);
  if (signedManifest.stubHash != actual.stubHash) lines.push_back("the stub" + by);
  if (signedManifest.command != actual.command) lines.push_back("the command" + by);
  if (signedManifest.extraTool != actual.extraTool) lines.push_back("the extra tool" + by);
  if (signedManifest.cacheKey != actual.cacheKey) lines.push_back("the cache record" + by);
  if (signedManifest.ownOptionsOnly != actual.ownOptionsOnly ||
      signedManifest.commandOptions != actual.commandOptions) {
    lines.push_back("the options the stub takes" + by);
  }
  const size_t common = std::min(signedManifest.entries.size(), actual.entries.size());
  // Entries are compared by position, not by name. If the signed list is a, b and the archive
  // holds x, a, b, then x is held against a, a against b, and the last b is reported as not in the
  // manifest.
  for (size_t i = 0; i < common; ++i) {
    const ManifestEntry& want = signedManifest.entries[i];
    const ManifestEntry& have = actual.entries[i];
    const std::string which = "entry '" + shownName(have.name, true) + "': ";
    std::string difference = entryDifference(want, have, isSigned);
    // Contents are compared only when entryDifference found nothing, so an entry gives at most one
    // line. The leaf shift counts too, because the same data hashed in another form gives another
    // hash.
    if (difference.empty() && !have.directory &&
        (want.hash != have.hash || want.leafShift != have.leafShift)) {
      difference = contentDifference(isSigned);
    }
    if (!difference.empty()) lines.push_back(which + difference);
  }
  // At most one of these two loops has work, as `common` is the length of the shorter list.
  for (size_t i = common; i < actual.entries.size(); ++i) {
    lines.push_back("entry '" + shownName(actual.entries[i].name, true) + "' is not in " + whose);
  }
  for (size_t i = common; i < signedManifest.entries.size(); ++i) {
    lines.push_back("entry '" + shownName(signedManifest.entries[i].name, true) + "' of " + whose +
                    " is missing from the archive");
  }
  return lines;
}
