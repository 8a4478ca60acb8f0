// A run's check of its bundle's signature, before anything of the bundle
// is written: the signature over the manifest, the policy, and what the
// manifest says of the stub, the command and the extra tool. Extraction
// then holds each entry to the manifest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/content_hash.h"
#include "base/outcome.h"
#include "base/worker_processes.h"
#include "signing/manifest.h"
#include "signing/stub_options.h"

// A signed bundle's manifest and signature text as they are stored, the
// block at `blockStart`; false when it cannot be read.
bool readSignatureBlock(int fd, uint64_t blockStart, uint64_t manifestLength,
                        uint64_t signatureLength, std::string& manifest,
                        std::string& signatureText);

// What a bundle says of itself, which its signed manifest must say too.
struct BundleClaims {
  int fd = -1;
  std::string path;  // for messages
  bool isSigned = false;
  bool hasManifest = false;  // signed, or a manifest without a signature
  // The stub is the bytes in front of the signature block, which holds the
  // manifest, then the signature.
  uint64_t blockStart = 0;
  uint64_t manifestLength = 0;
  uint64_t signatureLength = 0;
  std::string layoutVersion;
  std::string command;
  std::optional<std::string> extraTool;
  std::optional<ContentHash> cacheKey;
  bool ownOptionsOnly = false;
  CommandOptions commandOptions;
  // The most entries the archive could hold: a manifest of more is refused
  // before its entries are read.
  uint64_t maxEntries = UINT64_MAX;
  // The stub's hash may be computed beside the run's next steps (the run
  // then awaits result.stubCheck); otherwise before the check returns.
  bool stubLater = false;
};

// A signed stub's hash, being computed by a process of its own while the
// run copies and unpacks: some 1.4 ms for a stub of 950 KB, a tiny run's
// largest cost but the command. What it vouches for is awaited before
// anything of the bundle runs or is kept (awaitStubCheck).
struct StubCheck {
  WorkerProcesses worker;  // no pids: nothing pending
  ContentHash expected = {};
  std::string path;    // shown, for messages
  std::string signer;  // "key 0123456789ABCDEF"
};

// kOk when no check is pending, or the stub is the signed one; otherwise
// kRefused after its "-E- " line. The check is done with either way.
Outcome awaitStubCheck(StubCheck& check);
// Ends a pending check unawaited (a run that fails first).
void dropStubCheck(StubCheck& check);

struct SignedPayload {
  Manifest manifest;
  ContentHash manifestHash = {};  // of the manifest's bytes as they are stored
  std::string signer;             // "key 0123456789ABCDEF", for messages; empty unsigned
  bool signerVerified = false;    // a trusted key's signature holds
  StubCheck stubCheck;            // pending with BundleClaims::stubLater
};

// kOk when the bundle may be unpacked: an unsigned one without the policy,
// or one with a manifest (signed, or not), which is then in `result`.
// Otherwise kRefused after one "-E- " line.
Outcome checkBundleSignature(const BundleClaims& bundle, SignedPayload& result);
