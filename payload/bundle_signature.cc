/*
 * Decides whether a bundle may be unpacked, from its signature block, the trusted keys and the
 * policy. checkPayloadSignature reads the block, looks the key up, verifies the stored manifest
 * bytes when the key is trusted, and only then parses them. Last it compares the manifest with
 * what the bundle's location says and with the hash of the stub. The first failure prints its line
 * and refuses the bundle.
 */
#include "payload/bundle_signature.h"

#include <algorithm>
#include <cerrno>

#include "base/fd_io.h"
#include "base/report.h"
#include "payload/layout.h"
#include "payload/signature.h"
#include "payload/trust.h"

namespace {

// The bytes are resized before the read, so after false they have the full length but not the full
// content. A short read is a failure.
bool readRange(int fd, uint64_t offset, uint64_t length, std::string& bytes) {
  bytes.resize(length);
  return readAt(fd, bytes.data(), static_cast<int64_t>(length), static_cast<int64_t>(offset)) ==
         static_cast<int64_t>(length);
}

}  // namespace

// Reads in chunks of at most bufferSize, which must be above zero or `at` would never advance.
// 150000 bytes through a buffer of 65536 take reads of 65536, 65536 and 18928. `hash` is set only
// on success.
bool hashFileRange(int fd, uint64_t offset, uint64_t length, char* buffer, size_t bufferSize,
                   ContentHash& hash) {
  ContentHasher hasher;
  for (uint64_t at = 0; at < length;) {
    const int64_t chunk = static_cast<int64_t>(std::min<uint64_t>(bufferSize, length - at));
    if (readAt(fd, buffer, chunk, static_cast<int64_t>(offset + at)) != chunk) {
      if (errno == 0) errno = EIO;  // the file ends early
      return false;
    }
    hasher.add(buffer, static_cast<size_t>(chunk));
    at += static_cast<uint64_t>(chunk);
  }
  hash = hasher.finish();
  return true;
}

// The signature follows the manifest directly: with blockStart 1000, manifestLength 300 and
// signatureLength 80, the manifest is read from 1000 and the signature from 1300.
bool readSignatureBlock(int fd, const PayloadLocation& location, std::string& manifest,
                        std::string& signatureText) {
  return readRange(fd, location.blockStart, location.manifestLength, manifest) &&
         readRange(fd, location.blockStart + location.manifestLength, location.signatureLength,
                   signatureText);
}

PayloadResult checkPayloadSignature(int fd, const std::string& selfPath,
                                    const PayloadLocation& location, bool& isSigned,
                                    SignedPayload& result) {
  const char* path = selfPath.c_str();
  isSigned = location.signedLayout;
  if (!isSigned) {
    // An unsigned bundle leaves `result` untouched, so callers must look at isSigned before they
    // use it.
    if (!signatureRequired()) return kPayloadOk;
    printError("Bundle '%s' is not signed, and %s allows only bundles signed by a trusted key\n",
               path, kSignaturePolicyFile);
    return kPayloadRefused;
  }

  std::string manifestBytes, signatureBytes;
  Signature signature;
  std::string problem;
  if (!readSignatureBlock(fd, location, manifestBytes, signatureBytes)) {
    problem = "it cannot be read";
  } else {
    problem = parseSignature(signatureBytes, signature);
  }
  if (!problem.empty()) {
    printError("Bundle '%s' has a damaged signature: %s\n", path, problem.c_str());
    return kPayloadRefused;
  }
  result.signer = "key " + keyIdText(signature.keyId);
  // Points into result.signer, which must not change while messages still use it.
  const char* signer = result.signer.c_str();

  const std::vector<TrustedKey> keys = loadTrustedKeys();
  // Points into `keys`, so that vector must stay as it is until the last use of `trusted`.
  const TrustedKey* trusted = nullptr;
  for (const TrustedKey& key : keys) {
    // The loop goes on after a match: of two keys with one id, the last is used.
    if (key.key.id == signature.keyId) trusted = &key;
  }
  if (trusted == nullptr) {
    if (signatureRequired()) {
      printError(
          "Bundle '%s' is signed by %s, which is not trusted here, and %s allows only bundles "
          "signed by a trusted key\n",
          path, signer, kSignaturePolicyFile);
      return kPayloadRefused;
    }
    // Without the policy an unknown key is no refusal. There is no key to verify with, so the run
    // goes on to the manifest's own checks.
    printNote(
        "Bundle '%s' is signed by %s, which is not trusted here: its contents are checked "
        "against its manifest, its signer is not\n",
        path, signer);
  } else if (!verifySignature(trusted->key, signature, manifestBytes)) {
    printError(
        "Bundle '%s' does not match its signature by trusted %s (%s): it was changed after "
        "signing\n",
        path, signer, trusted->path.c_str());
    return kPayloadRefused;
  }

  problem = parseManifest(manifestBytes, result.manifest);
  if (!problem.empty()) {
    printError("Bundle '%s' has a damaged manifest, signed by %s: %s\n", path, signer,
               problem.c_str());
    return kPayloadRefused;
  }
  const Manifest& manifest = result.manifest;
  // Names the first difference only. The stub comes last because it alone needs the file read
  // again.
  const char* differs = nullptr;
  ContentHash stubHash;
  if (manifest.layoutVersion != layout::kLayoutVersion) {
    differs = "its layout version";
  } else if (manifest.command != location.commandTemplate) {
    differs = "its command";
  } else if (manifest.extraTool != location.extraToolCommand) {
    differs = "its extra tool command";
  } else if (manifest.cacheKey.has_value() != location.cacheable ||
             (location.cacheable && *manifest.cacheKey != location.cacheKey)) {
    // Either just one side has a cache key, or both have one and they differ. The manifest's key
    // is read only when cacheable is set, and the first test has then shown that it exists.
    differs = "its cache record";
  } else if (scratchBuffer() == nullptr ||
             !hashFilePrefix(fd, location.blockStart, scratchBuffer(), kScratchSize, stubHash)) {
    // A stub that cannot be hashed is a system error, not a difference, so errno is printed here.
    printSystemError(errno, "Failed to read the stub of '%s': ", path);
    return kPayloadRefused;
  } else if (stubHash != manifest.stubHash) {
    differs = "its stub";
  }
  if (differs != nullptr) {
    printError("Bundle '%s' differs from the manifest signed by %s: %s\n", path, signer, differs);
    return kPayloadRefused;
  }
  return kPayloadOk;
}
