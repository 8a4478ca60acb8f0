#include "signing/bundle_check.h"

#include <cerrno>

#include "base/fd_io.h"
#include "base/report.h"
#include "signing/signature.h"
#include "signing/trust.h"

namespace {

bool readRange(int fd, uint64_t offset, uint64_t length, std::string& bytes) {
  bytes.resize(length);
  return readAt(fd, bytes.data(), static_cast<int64_t>(length), static_cast<int64_t>(offset)) ==
         static_cast<int64_t>(length);
}

ContentHash hashOf(const std::string& bytes) {
  ContentHasher hasher;
  hasher.add(bytes.data(), bytes.size());
  return hasher.finish();
}

// What the manifest says that the bundle must say too, but for the stub:
// the name of the thing it differs in, or nullptr.
const char* claimsDiffer(const BundleClaims& bundle, const Manifest& manifest) {
  if (manifest.layoutVersion != bundle.layoutVersion) return "its layout version";
  if (manifest.command != bundle.command) return "its command";
  if (manifest.extraTool != bundle.extraTool) return "its extra tool command";
  if (manifest.cacheKey != bundle.cacheKey) return "its cache record";
  if (manifest.ownOptionsOnly != bundle.ownOptionsOnly) return "the options its stub takes";
  return nullptr;
}

// A cacheable bundle's manifest without a signature: what the run holds
// its entries to, and what names its reused tree. No one vouches for it,
// so its stub is not compared.
Outcome checkUnsignedManifest(const BundleClaims& bundle, SignedPayload& result) {
  const std::string shown = shownText(bundle.path);
  const char* path = shown.c_str();
  std::string manifestBytes, signatureBytes;
  std::string problem = "it cannot be read";
  if (readSignatureBlock(bundle.fd, bundle.blockStart, bundle.manifestLength, 0, manifestBytes,
                         signatureBytes)) {
    problem = parseManifest(manifestBytes, result.manifest, bundle.maxEntries);
  }
  if (!problem.empty()) {
    printError("Bundle '%s' has a damaged manifest: %s\n", path, problem.c_str());
    return Outcome::kRefused;
  }
  if (const char* differs = claimsDiffer(bundle, result.manifest)) {
    printError("Bundle '%s' differs from its manifest: %s\n", path, differs);
    return Outcome::kRefused;
  }
  result.manifestHash = hashOf(manifestBytes);
  return Outcome::kOk;
}

}  // namespace

bool readSignatureBlock(int fd, uint64_t blockStart, uint64_t manifestLength,
                        uint64_t signatureLength, std::string& manifest,
                        std::string& signatureText) {
  return readRange(fd, blockStart, manifestLength, manifest) &&
         readRange(fd, blockStart + manifestLength, signatureLength, signatureText);
}

Outcome checkBundleSignature(const BundleClaims& bundle, SignedPayload& result) {
  const std::string shown = shownText(bundle.path);
  const char* path = shown.c_str();
  const int fd = bundle.fd;
  if (!bundle.isSigned) {
    if (signatureRequired()) {
      printError("Bundle '%s' is not signed, and %s allows only bundles signed by a trusted key\n",
                 path, kSignaturePolicyFile);
      return Outcome::kRefused;
    }
    return bundle.hasManifest ? checkUnsignedManifest(bundle, result) : Outcome::kOk;
  }

  std::string manifestBytes, signatureBytes;
  Signature signature;
  std::string problem;
  if (!readSignatureBlock(fd, bundle.blockStart, bundle.manifestLength, bundle.signatureLength,
                          manifestBytes, signatureBytes)) {
    problem = "it cannot be read";
  } else {
    problem = parseSignature(signatureBytes, signature);
  }
  if (!problem.empty()) {
    printError("Bundle '%s' has a damaged signature: %s\n", path, problem.c_str());
    return Outcome::kRefused;
  }
  result.signer = "key " + keyIdText(signature.keyId);
  result.manifestHash = hashOf(manifestBytes);
  const char* signer = result.signer.c_str();

  const std::vector<TrustedKey> keys = loadTrustedKeys();
  const TrustedKey* trusted = nullptr;
  for (const TrustedKey& key : keys) {
    if (key.key.id == signature.keyId) trusted = &key;
  }
  if (trusted == nullptr) {
    if (signatureRequired()) {
      printError(
          "Bundle '%s' carries a signature by %s that cannot be checked here (the key is not "
          "trusted), and %s allows only bundles signed by a trusted key\n",
          path, signer, kSignaturePolicyFile);
      return Outcome::kRefused;
    }
    // Whoever changed the bundle could have changed its manifest with it:
    // nothing here vouches for either.
    printNote(
        "Bundle '%s' carries a signature by %s that cannot be checked here: the key is "
        "not trusted\n",
        path, signer);
  } else if (verifySignature(trusted->key, signature, manifestBytes)) {
    result.signerVerified = true;
  } else {
    printError(
        "Bundle '%s' does not match its signature by trusted %s (%s): it was changed after "
        "signing\n",
        path, signer, shownText(trusted->path).c_str());
    return Outcome::kRefused;
  }

  problem = parseManifest(manifestBytes, result.manifest, bundle.maxEntries);
  if (!problem.empty()) {
    printError("Bundle '%s' has a damaged manifest, signed by %s: %s\n", path, signer,
               problem.c_str());
    return Outcome::kRefused;
  }
  const Manifest& manifest = result.manifest;
  const char* differs = claimsDiffer(bundle, manifest);
  ContentHash stubHash;
  if (differs != nullptr) {
  } else if (scratchBuffer() == nullptr ||
             !hashFilePrefix(fd, bundle.blockStart, scratchBuffer(), kScratchSize, stubHash)) {
    printSystemError(errno, "Failed to read the stub of '%s': ", path);
    return Outcome::kRefused;
  } else if (stubHash != manifest.stubHash) {
    differs = "its stub";
  }
  if (differs != nullptr) {
    printError("Bundle '%s' differs from the manifest signed by %s: %s\n", path, signer, differs);
    return Outcome::kRefused;
  }
  return Outcome::kOk;
}
