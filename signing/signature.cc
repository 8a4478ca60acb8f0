/*
 * Converts keys and signatures between their line-based base64 text and fixed-size structs, and
 * checks a message against them with libsodium. Both parsers step through the text with nextLine,
 * sharing one offset, and return an empty string or a phrase saying what is wrong. signatureText
 * builds the layout that parseSignature reads. verifySignature takes structs already filled and
 * needs two Ed25519 checks to pass, the second over what globallySignedBytes joins.
 */
#include "signing/signature.h"

#include <sodium.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

constexpr char kUntrusted[] = "untrusted comment: ";
constexpr char kTrusted[] = "trusted comment: ";

// The next line of `text` from `at`, without its line end ("\n" or "\r\n").
bool nextLine(std::string_view text, size_t& at, std::string_view& line) {
  if (at >= text.size()) return false;
  size_t end = text.find('\n', at);
  if (end == std::string_view::npos) end = text.size();
  line = text.substr(at, end - at);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Without a final "\n" this leaves `at` one past the size, which the >= above still takes as the
  // end. A text ending in "\n" yields no extra empty line.
  at = end + 1;
  return true;
}

// Exactly `size` bytes of base64, padding included.
bool decodeBase64(std::string_view text, uint8_t* out, size_t size) {
  size_t length = 0;
  const char* end = nullptr;
  // Given `end`, libsodium stops at the first character outside the alphabet and still returns 0,
  // so the comparison with the end of the text is what refuses trailing characters. The length
  // check refuses input that decodes to fewer bytes.
  return sodium_base642bin(out, size, text.data(), text.size(), nullptr, &length, &end,
                           sodium_base64_VARIANT_ORIGINAL) == 0 &&
         length == size && end == text.data() + text.size();
}

std::string encodeBase64(const uint8_t* bytes, size_t size) {
  // The length macro counts a terminating NUL: 74 bytes encode to 100 characters, so 101 are
  // reserved and the resize below drops the last.
  std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  text.resize(strlen(text.c_str()));
  return text;
}

// A comment line: its prefix, then the text.
bool commentLine(std::string_view line, const char* prefix, std::string& comment) {
  // substr clamps to the line's length, so a line shorter than the prefix compares unequal instead
  // of throwing.
  if (line.substr(0, strlen(prefix)) != prefix) return false;
  comment = line.substr(strlen(prefix));
  return true;
}

}  // namespace

std::string hexText(const uint8_t* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

std::string keyIdText(const KeyId& id) {
  uint64_t value = 0;
  // Starts from the last byte, so the first ends up lowest: 01 02 followed by six zero bytes gives
  // 0x201, shown as "201".
  for (size_t i = id.size(); i > 0; --i) value = (value << 8) | id[i - 1];
  char text[17];
  snprintf(text, sizeof text, "%" PRIX64, value);
  return text;
}

std::string parsePublicKey(std::string_view text, PublicKey& key) {
  size_t at = 0;
  std::string_view line;
  std::string comment;
  if (!nextLine(text, at, line) || !commentLine(line, kUntrusted, comment)) {
    return "it does not begin with an untrusted comment line";
  }
  uint8_t bytes[2 + 8 + 32];
  if (!nextLine(text, at, line) || !decodeBase64(line, bytes, sizeof bytes)) {
    return "its second line is not a base64 public key";
  }
  // `key` is written after this last check, so a refused text leaves it untouched.
  if (memcmp(bytes, "Ed", 2) != 0) return "it is not an Ed25519 key";
  memcpy(key.id.data(), bytes + 2, key.id.size());
  memcpy(key.key.data(), bytes + 10, key.key.size());
  return "";
}

std::string parseSignature(std::string_view text, Signature& signature) {
  size_t at = 0;
  std::string_view line;
  // Fields are filled as lines pass, so after an error `signature` may hold part of the new text.
  if (!nextLine(text, at, line) || !commentLine(line, kUntrusted, signature.untrustedComment)) {
    return "it does not begin with an untrusted comment line";
  }
  uint8_t bytes[2 + 8 + 64];
  if (!nextLine(text, at, line) || !decodeBase64(line, bytes, sizeof bytes)) {
    return "its second line is not a base64 signature";
  }
  if (memcmp(bytes, "ED", 2) == 0) {
    signature.prehashed = true;
  } else if (memcmp(bytes, "Ed", 2) == 0) {
    signature.prehashed = false;
  } else {
    return "it is not an Ed25519 signature";
  }
  memcpy(signature.keyId.data(), bytes + 2, signature.keyId.size());
  memcpy(signature.signature.data(), bytes + 10, signature.signature.size());
  if (!nextLine(text, at, line) || !commentLine(line, kTrusted, signature.trustedComment)) {
    return "its third line is not a trusted comment";
  }
  if (!nextLine(text, at, line) ||
      !decodeBase64(line, signature.globalSignature.data(), signature.globalSignature.size())) {
    return "its fourth line is not a base64 global signature";
  }
  while (nextLine(text, at, line)) {
    if (!line.empty()) return "it goes on after its global signature";
  }
  return "";
}

// Comments must hold no "\n", or the lines after them would shift and parseSignature would not
// read back the same fields.
std::string signatureText(const Signature& signature) {
  uint8_t bytes[2 + 8 + 64];
  memcpy(bytes, signature.prehashed ? "ED" : "Ed", 2);
  memcpy(bytes + 2, signature.keyId.data(), signature.keyId.size());
  memcpy(bytes + 10, signature.signature.data(), signature.signature.size());
  return std::string(kUntrusted) + signature.untrustedComment + "\n" +
         encodeBase64(bytes, sizeof bytes) + "\n" + kTrusted + signature.trustedComment + "\n" +
         encodeBase64(signature.globalSignature.data(), signature.globalSignature.size()) + "\n";
}

std::string globallySignedBytes(const Signature& signature) {
  return std::string(reinterpret_cast<const char*>(signature.signature.data()),
                     signature.signature.size()) +
         signature.trustedComment;
}

bool verifySignature(const PublicKey& key, const Signature& signature, std::string_view message) {
  if (key.id != signature.keyId) return false;
  // Declared outside the branch because `bytes` may still point into it when the signature is
  // checked.
  uint8_t digest[crypto_generichash_blake2b_BYTES_MAX];
  const auto* bytes = reinterpret_cast<const uint8_t*>(message.data());
  size_t size = message.size();
  if (signature.prehashed) {
    crypto_generichash_blake2b(digest, sizeof digest, bytes, size, nullptr, 0);
    bytes = digest;
    size = sizeof digest;
  }
  if (crypto_sign_ed25519_verify_detached(signature.signature.data(), bytes, size,
                                          key.key.data()) != 0) {
    return false;
  }
  // The first check does not cover the trusted comment; this one ties it to the signature just
  // checked. The untrusted comment is in neither.
  const std::string global = globallySignedBytes(signature);
  return crypto_sign_ed25519_verify_detached(signature.globalSignature.data(),
                                             reinterpret_cast<const uint8_t*>(global.data()),
                                             global.size(), key.key.data()) == 0;
}
