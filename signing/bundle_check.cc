#include "signing/bundle_check.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/fd_io.h"
#include "base/report.h"
#include "signing/signature.h"
#include "signing/trust.h"

namespace {

// A short read is a failure, since the count must equal `length`. `bytes` has its full size by
// then, so after false its contents mean nothing.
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

// What a stub check's process reports: the hash, or the errno of the read
// that failed.
struct StubReport {
  ContentHash hash;
  int error;
};

bool readReport(int fd, StubReport& report) {
  auto* at = reinterpret_cast<char*>(&report);
  size_t got = 0;
  while (got < sizeof report) {
    const ssize_t n = read(fd, at + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

StubReport hashStub(int fd, uint64_t length, char* buffer, size_t size) {
  StubReport report = {};
  if (buffer == nullptr || !hashFilePrefix(fd, length, buffer, size, report.hash)) {
    report.error = buffer == nullptr ? ENOMEM : errno;
  }
  return report;
}

Outcome judgeStub(const StubReport& report, const ContentHash& expected, const char* path,
                  const char* signer) {
  if (report.error != 0) {
    printSystemError(report.error, "Failed to read the stub of '%s': ", path);
    return Outcome::kRefused;
  }
  if (report.hash != expected) {
    printError("Bundle '%s' differs from the manifest signed by %s: its stub\n", path, signer);
    return Outcome::kRefused;
  }
  return Outcome::kOk;
}

// Starts the stub's hash in a process of its own; false when none can be
// had, and the caller hashes it itself.
bool startStubCheck(int fd, uint64_t length, StubCheck& check) {
  check.worker = startWorkers(1, true, [fd, length](std::atomic<uint64_t>&, int out) {
    // A small buffer of its own: the scratch buffer's pages would each be
    // copied on the first write.
    std::vector<char> buffer(64 << 10);
    const StubReport report = hashStub(fd, length, buffer.data(), buffer.size());
    if (!writeAll(out, reinterpret_cast<const char*>(&report), sizeof report)) _exit(1);
  });
  return !check.worker.pids.empty();
}

// What the manifest says that the bundle must say too, but for the stub:
// the name of the thing it differs in, or nullptr.
const char* claimsDiffer(const BundleClaims& bundle, const Manifest& manifest) {
  if (manifest.layoutVersion != bundle.layoutVersion) return "its layout version";
  if (manifest.command != bundle.command) return "its command";
  if (manifest.extraTool != bundle.extraTool) return "its extra tool command";
  if (manifest.cacheKey != bundle.cacheKey) return "its cache record";
  if (manifest.ownOptionsOnly != bundle.ownOptionsOnly ||
      manifest.commandOptions != bundle.commandOptions) {
    return "the options its stub takes";
  }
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
  // The signature begins where the manifest ends: a block at 1000 with a manifest of 300 bytes has
  // its signature at 1300. It is not read when the manifest could not be.
  return readRange(fd, blockStart, manifestLength, manifest) &&
         readRange(fd, blockStart + manifestLength, signatureLength, signatureText);
}

namespace {

// A signed bundle's signature, the policy, and what its manifest says of
// the bundle but for its stub.
Outcome checkSignedManifest(const BundleClaims& bundle, SignedPayload& result) {
  const std::string shown = shownText(bundle.path);
  const char* path = shown.c_str();
  const int fd = bundle.fd;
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
  if (const char* differs = claimsDiffer(bundle, result.manifest)) {
    printError("Bundle '%s' differs from the manifest signed by %s: %s\n", path, signer, differs);
    return Outcome::kRefused;
  }
  return Outcome::kOk;
}

}  // namespace

Outcome checkBundleSignature(const BundleClaims& bundle, SignedPayload& result) {
  if (!bundle.isSigned) {
    if (signatureRequired()) {
      printError("Bundle '%s' is not signed, and %s allows only bundles signed by a trusted key\n",
                 shownText(bundle.path).c_str(), kSignaturePolicyFile);
      return Outcome::kRefused;
    }
    return bundle.hasManifest ? checkUnsignedManifest(bundle, result) : Outcome::kOk;
  }
  // The stub is hashed from the start, beside the signature's check.
  StubCheck& check = result.stubCheck;
  if (bundle.stubLater && !startStubCheck(bundle.fd, bundle.blockStart, check)) {
    waitForWorkers(check.worker, false);  // gives back what was mapped
    check.worker = WorkerProcesses{};
  }
  if (const Outcome outcome = checkSignedManifest(bundle, result); outcome != Outcome::kOk) {
    dropStubCheck(check);
    return outcome;
  }
  check.expected = result.manifest.stubHash;
  check.path = shownText(bundle.path);
  check.signer = result.signer;
  if (!check.worker.pids.empty()) return Outcome::kOk;
  return judgeStub(hashStub(bundle.fd, bundle.blockStart, scratchBuffer(), kScratchSize),
                   check.expected, check.path.c_str(), check.signer.c_str());
}

Outcome awaitStubCheck(StubCheck& check) {
  if (check.worker.pids.empty()) return Outcome::kOk;
  StubReport report = {};
  const bool read = readReport(check.worker.reports[0], report);
  close(check.worker.reports[0]);
  const bool ended = waitForWorkers(check.worker, true);
  check.worker = WorkerProcesses{};
  if (!read || !ended) report = {ContentHash{}, EIO};
  return judgeStub(report, check.expected, check.path.c_str(), check.signer.c_str());
}

void dropStubCheck(StubCheck& check) {
  if (check.worker.pids.empty()) return;
  killWorkers(check.worker);
  close(check.worker.reports[0]);
  waitForWorkers(check.worker, false);
  check.worker = WorkerProcesses{};
}
