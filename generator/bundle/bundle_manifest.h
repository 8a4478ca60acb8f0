// What a bundle's bytes call for, as the stub reads them: the manifest a
// signature must cover, the signature block it holds, and how the two
// differ; and the small files that keys and signatures come in.
#pragma once

#include <string>
#include <vector>

#include "generator/bundle/bundle_file.h"
#include "generator/bundle/stub_identity.h"
#include "payload/archive_check.h"
#include "signing/manifest.h"
#include "signing/signature.h"

// The most the generator reads of a key, a signature or a password file
// (base/fd_io.h's readSmallFile).
inline constexpr size_t kMaxSmallFileSize = 4096;

// A minisign public key file. 0, or 1 after a message.
int loadPublicKey(const std::string& path, PublicKey& key);

// What the bundle's stub reads beyond the layout's first form, from its
// identity note: it decides the manifest's form (its times, its hashes).
StubFeatures bundleStubFeatures(const BundleFile& bundle);

// The manifest that the bundle's bytes call for: its stub, command, extra
// tool and every entry, each entry read and hashed. 0, or 1 after messages
// when the archive is damaged or unreadable, or its cache record names
// another archive: such a bundle is not signed.
int bundleManifest(const std::string& path, BundleFile& bundle, Manifest& manifest);
// The manifest of an archive already checked (its records taken from
// `check`) and of the bundle's stub; false, errno set, when the stub cannot
// be read.
bool manifestOf(const BundleFile& bundle, ArchiveCheck& check, Manifest& manifest);

// The bundle's archive checked as its stub reads it, its records kept and
// hashed in the form its stub reads (openBundleArchive first).
ArchiveCheck checkBundleArchive(const BundleFile& bundle, const char* progressVerb);

// The cache record must name the archive it stands in front of: why it
// does not, or empty (also for a bundle without one).
std::string cacheRecordProblem(const BundleFile& bundle);

// A bundle's manifest block, as stored: a signed one's, or a manifest
// alone. `problem` says what cannot be read.
struct StoredSignature {
  bool isSigned = false;
  std::string manifest;
  std::string signatureText;
  Signature signature;
  std::string problem;
};
StoredSignature readStoredSignature(const BundleFile& bundle);

// How a bundle's manifest (`isSigned`: a signed one) and the one the
// bundle's bytes call for differ: one line each, empty when they do not.
std::vector<std::string> manifestDifferences(const Manifest& signedManifest, const Manifest& actual,
                                             bool isSigned = true);
