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

}  // namespace

bool readSignatureBlock(int fd, uint64_t blockStart, uint64_t manifestLength,
                        uint64_t signatureLength, std::string& manifest,
                        std::string& signatureText) {
  return readRange(fd, blockStart, manifestLength, manifest) &&
         readRange(fd, blockStart + manifestLength, signatureLength, signatureText);
}

Outcome checkBundleSignature(const BundleClaims& bundle, SignedPayload& result) {
  const char* path = bundle.path.c_str();
  const int fd = bundle.fd;
  if (!bundle.isSigned) {
    if (!signatureRequired()) return Outcome::kOk;
    printError("Bundle '%s' is not signed, and %s allows only bundles signed by a trusted key\n",
               path, kSignaturePolicyFile);
    return Outcome::kRefused;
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
  const char* signer = result.signer.c_str();

  const std::vector<TrustedKey> keys = loadTrustedKeys();
  const TrustedKey* trusted = nullptr;
  for (const TrustedKey& key : keys) {
    if (key.key.id == signature.keyId) trusted = &key;
  }
  if (trusted == nullptr) {
    if (signatureRequired()) {
      printError(
          "Bundle '%s' is signed by %s, which is not trusted here, and %s allows only bundles "
          "signed by a trusted key\n",
          path, signer, kSignaturePolicyFile);
      return Outcome::kRefused;
    }
    printNote(
        "Bundle '%s' is signed by %s, which is not trusted here: its contents are checked "
        "against its manifest, its signer is not\n",
        path, signer);
  } else if (!verifySignature(trusted->key, signature, manifestBytes)) {
    printError(
        "Bundle '%s' does not match its signature by trusted %s (%s): it was changed after "
        "signing\n",
        path, signer, trusted->path.c_str());
    return Outcome::kRefused;
  }

  problem = parseManifest(manifestBytes, result.manifest);
  if (!problem.empty()) {
    printError("Bundle '%s' has a damaged manifest, signed by %s: %s\n", path, signer,
               problem.c_str());
    return Outcome::kRefused;
  }
  const Manifest& manifest = result.manifest;
  const char* differs = nullptr;
  ContentHash stubHash;
  if (manifest.layoutVersion != bundle.layoutVersion) {
    differs = "its layout version";
  } else if (manifest.command != bundle.command) {
    differs = "its command";
  } else if (manifest.extraTool != bundle.extraTool) {
    differs = "its extra tool command";
  } else if (manifest.cacheKey != bundle.cacheKey) {
    differs = "its cache record";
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
