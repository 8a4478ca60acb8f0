// Keys and signatures in minisign's format (Ed25519), so that the keys a
// release team already keeps sign bundles, and `minisign -V` checks what
// the generator signs. A signature is made over BLAKE2b-512 of the signed
// bytes ("ED"), or over the bytes themselves (the older "Ed"); a second one,
// the global signature, covers the first and the trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
  KeyId id = {};
  std::array<uint8_t, 32> key = {};
};

struct Signature {
  bool prehashed = true;  // "ED"
  KeyId keyId = {};
  std::array<uint8_t, 64> signature = {};
  std::string untrustedComment;
  std::string trustedComment;
  std::array<uint8_t, 64> globalSignature = {};
};

// As minisign shows a key ID: its 8 bytes as one little-endian number, in
// uppercase hexadecimal without leading zeros.
std::string keyIdText(const KeyId& id);
// Lowercase hexadecimal of `size` bytes.
std::string hexText(const uint8_t* bytes, size_t size);

// The text of a .pub file (`minisign -G`). Empty, or what is wrong.
std::string parsePublicKey(std::string_view text, PublicKey& key);
// The text of a .minisig file. Empty, or what is wrong.
std::string parseSignature(std::string_view text, Signature& signature);
// The text of a .minisig file for `signature`, as minisign writes it.
std::string signatureText(const Signature& signature);

// Both signatures hold for `message` under `key`, whose ID they name.
bool verifySignature(const PublicKey& key, const Signature& signature, std::string_view message);

// The bytes that the global signature covers.
std::string globallySignedBytes(const Signature& signature);
