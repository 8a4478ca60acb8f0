// Signing bundles with minisign keys: the manifest a bundle's bytes call
// for, the secret key, the signature, and the signed bundle written from an
// unsigned (or differently signed) one.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "generator/bundle/bundle_file.h"
#include "signing/manifest.h"
#include "signing/signature.h"

struct SecretKey {
  KeyId id = {};
  std::array<uint8_t, 64> key = {};
  ~SecretKey();
};

// A minisign secret key file; an encrypted one with the password from the
// first line of `passwordFile`, or without one, asked for at the terminal.
// 0, or 1 after a message.
int loadSecretKey(const std::string& path, const std::string& passwordFile, SecretKey& key);
// Signs as minisign does: over BLAKE2b-512 of `message`.
Signature signMessage(const SecretKey& key, std::string_view message,
                      const std::string& trustedComment);
// minisign's own form: "timestamp:T<tab>file:NAME<tab>hashed", T from
// SOURCE_DATE_EPOCH when it is set, so that rebuilds sign alike.
std::string defaultTrustedComment(const std::string& outputPath);

// Writes the bundle's stub, a signature block of `manifest` and
// `signatureText`, and its archive and payload fields, marked signed, to
// outputPath, which is replaced only by a complete bundle. 0, or 1.
int writeSignedBundle(BundleFile& bundle, const std::string& manifest,
                      const std::string& signatureText, const std::string& outputPath);

// --signed-data: the manifest's bytes on standard output.
int printSignedData(const std::string& bundlePath);
// --attach-signature: the bundle with that signature over its manifest.
// With trusted keys, one of them must verify it.
int attachSignature(const std::string& signaturePath, const std::string& bundlePath,
                    const std::string& outputPath, const std::vector<std::string>& trustedKeys);
