/*
 * Signs a bundle's manifest with a minisign key and writes the bundle anew with manifest and
 * signature between its stub and its archive. A key from loadSecretKey goes to signMessage, whose
 * result, as text, is what writeSignedBundle takes. The other route signs elsewhere:
 * printSignedData puts out the exact bytes to sign, and attachSignature takes the finished
 * signature back, checks it against the same text and ends in writeSignedBundle too. The functions
 * that return an int print their own message before they return 1.
 */
#include "generator/sign/signing.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "base/fd_io.h"
#include "base/report.h"
#include "generator/bundle/bundle_manifest.h"
#include "generator/bundle/output_file.h"
#include "payload/layout.h"
#include "signing/bundle_check.h"

namespace {

// Goes from the last byte down, so the first ends up lowest: 00 00 10 followed by five zero bytes
// gives 0x100000, or 1,048,576.
uint64_t littleEndian64(const uint8_t* bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// A minisign key file has a comment on its first line and the base64 data on its second. Text
// without a newline gives an empty line, which then fails the length check in loadSecretKey.
std::string secondLine(const std::string& text) {
  const size_t first = text.find('\n');
  if (first == std::string::npos) return "";
  size_t end = text.find('\n', first + 1);
  if (end == std::string::npos) end = text.size();
  std::string line = text.substr(first + 1, end - first - 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The password from the terminal, without echo.
bool askPassword(const std::string& keyPath, std::string& password) {
  // The terminal is opened by name, so the prompt works even when standard input and output are
  // redirected.
  int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) return false;
  struct termios saved, quiet;
  const bool isTerminal = tcgetattr(tty, &saved) == 0;
  if (isTerminal) {
    quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also drops what was typed before the prompt, so it cannot become part of the
    // password.
    tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  const std::string prompt = "Password for " + keyPath + ": ";
  bool ok = writeAll(tty, prompt.data(), prompt.size());
  password.clear();
  char c;
  while (ok) {
    ssize_t n = read(tty, &c, 1);
    // A signal only interrupts the wait and the read is tried again; end of input finishes the
    // password as a newline does.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    password += c;
  }
  if (isTerminal) tcsetattr(tty, TCSAFLUSH, &saved);
  // With echo off the user's own newline was not shown, so one is written to move the cursor on.
  ok = ok && writeAll(tty, "\n", 1);
  close(tty);
  return ok && isTerminal;
}

}  // namespace

// sodium_memzero is not optimised away, as a plain memset on a dying object may be.
SecretKey::~SecretKey() { sodium_memzero(key.data(), key.size()); }

// Decodes the key file's second line, decrypts its last 104 bytes where a password protects them,
// and checks the result before reporting success. With an empty passwordFile the password is asked
// for at the terminal, and only when the key is encrypted.
int loadSecretKey(const std::string& path, const std::string& passwordFile, SecretKey& key) {
  std::string text;
  if (!readSmallFile(path.c_str(), kMaxSmallFileSize, text)) {
    printSystemError(errno, "secret key '%s': ", path.c_str());
    return 1;
  }
  // sig_alg, kdf_alg, chk_alg, salt, opslimit, memlimit, then key ID,
  // secret key and checksum: the part that a password encrypts.
  uint8_t bytes[2 + 2 + 2 + 32 + 8 + 8 + 8 + 64 + 32];
  const std::string line = secondLine(text);
  size_t length = 0;
  const char* end = nullptr;
  sodium_memzero(text.data(), text.size());
  // The data must be exactly 158 bytes: a shorter line fails the length comparison, and a longer
  // one overruns the buffer's size and makes the decoder fail.
  if (sodium_base642bin(bytes, sizeof bytes, line.data(), line.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != sizeof bytes || memcmp(bytes, "Ed", 2) != 0 || memcmp(bytes + 4, "B2", 2) != 0) {
    printError("'%s' is not a minisign secret key\n", path.c_str());
    return 1;
  }
  // The fields before it take 2 + 2 + 2 + 32 + 8 + 8 = 54 bytes. Within the secret part the key ID
  // is at 0, the key at 8 and the checksum at 72.
  uint8_t* secret = bytes + 54;
  const size_t secretSize = 8 + 64 + 32;
  // "Sc" stands for scrypt and two zero bytes for no encryption; other values are refused before a
  // password is asked for.
  const bool encrypted = memcmp(bytes + 2, "Sc", 2) == 0;
  if (!encrypted && (bytes[2] != 0 || bytes[3] != 0)) {
    printError("secret key '%s' is encrypted in a way minisign does not write\n", path.c_str());
    return 1;
  }
  if (encrypted) {
    std::string password;
    if (!passwordFile.empty()) {
      if (!readSmallFile(passwordFile.c_str(), kMaxSmallFileSize, password)) {
        printSystemError(errno, "password file '%s': ", passwordFile.c_str());
        return 1;
      }
      // Only the first line counts, so the newline an editor leaves at the end is not part of the
      // password. Without a newline, find gives npos and substr keeps the whole text.
      password = password.substr(0, password.find('\n'));
      if (!password.empty() && password.back() == '\r') password.pop_back();
    } else if (!askPassword(path, password)) {
      printError(
          "secret key '%s' is encrypted: give its password with --key-password-file, or run at a "
          "terminal\n",
          path.c_str());
      return 1;
    }
    uint8_t stream[secretSize];
    // Salt, opslimit and memlimit come from the key file at offsets 6, 38 and 46, so the cost of
    // this step is the one the key was written with.
    const int derived = crypto_pwhash_scryptsalsa208sha256(
        stream, sizeof stream, password.data(), password.size(), bytes + 6,
        littleEndian64(bytes + 38), static_cast<size_t>(littleEndian64(bytes + 46)));
    sodium_memzero(password.data(), password.size());
    if (derived != 0) {
      printError("secret key '%s': cannot derive its key from the password (out of memory?)\n",
                 path.c_str());
      return 1;
    }
    // The XOR works in place and covers the checksum too. A wrong password therefore shows no
    // error here but garbles both key and checksum, which the comparison below finds.
    for (size_t i = 0; i < secretSize; ++i) secret[i] ^= stream[i];
    sodium_memzero(stream, sizeof stream);
  }
  uint8_t check[32];
  crypto_generichash_blake2b_state state;
  // The checksum covers the signature algorithm's two bytes, then key ID and key, in this order;
  // the key derivation fields are not part of it.
  crypto_generichash_blake2b_init(&state, nullptr, 0, sizeof check);
  crypto_generichash_blake2b_update(&state, bytes, 2);
  crypto_generichash_blake2b_update(&state, secret, 8 + 64);
  crypto_generichash_blake2b_final(&state, check, sizeof check);
  // minisign -W leaves an unencrypted key's checksum zero: the key's halves
  // must agree all the same.
  static const uint8_t kZero[32] = {};
  const bool unchecked = !encrypted && memcmp(secret + 72, kZero, sizeof kZero) == 0;
  uint8_t publicKey[32], derived[64];
  // An Ed25519 secret key is a 32-byte seed followed by its public key. Deriving the pair again
  // from the seed must give the same 64 bytes, or signatures made with the key would not verify
  // under its public key.
  crypto_sign_ed25519_seed_keypair(publicKey, derived, secret + 8);
  const bool matches = (unchecked || memcmp(check, secret + 72, sizeof check) == 0) &&
                       memcmp(derived, secret + 8, sizeof derived) == 0;
  // The copies are made before the buffer is wiped, and even when the check failed: a caller may
  // use the key only after a return of 0.
  memcpy(key.id.data(), secret, key.id.size());
  memcpy(key.key.data(), secret + 8, key.key.size());
  sodium_memzero(derived, sizeof derived);
  sodium_memzero(bytes, sizeof bytes);
  if (!matches) {
    printError(encrypted ? "secret key '%s': wrong password\n"
                         : "secret key '%s' is damaged: its checksum does not match\n",
               path.c_str());
    return 1;
  }
  return 0;
}

// Makes both signatures of the minisign format: one over the message's 64-byte BLAKE2b digest, one
// that binds the trusted comment to it.
Signature signMessage(const SecretKey& key, std::string_view message,
                      const std::string& trustedComment) {
  Signature signature;
  signature.prehashed = true;
  signature.keyId = key.id;
  signature.untrustedComment = "signature from qzv_fwsfx_gen, over a bundle's manifest";
  signature.trustedComment = trustedComment;
  uint8_t digest[crypto_generichash_blake2b_BYTES_MAX];
  crypto_generichash_blake2b(digest, sizeof digest,
                             reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                             nullptr, 0);
  crypto_sign_ed25519_detached(signature.signature.data(), nullptr, digest, sizeof digest,
                               key.key.data());
  // This has to wait until the first signature and the trusted comment are set, since the second
  // signature covers both.
  const std::string global = globallySignedBytes(signature);
  crypto_sign_ed25519_detached(signature.globalSignature.data(), nullptr,
                               reinterpret_cast<const uint8_t*>(global.data()), global.size(),
                               key.key.data());
  return signature;
}

// With SOURCE_DATE_EPOCH=1000 and the output out/app the comment is "timestamp:1000", "file:app"
// and "hashed", joined by tabs. The variable replaces the clock so that a repeated build signs the
// same comment.
std::string defaultTrustedComment(const std::string& outputPath) {
  unsigned long long when = static_cast<unsigned long long>(time(nullptr));
  if (const char* epoch = getenv("SOURCE_DATE_EPOCH"); epoch != nullptr && *epoch != '\0') {
    when = strtoull(epoch, nullptr, 10);
  }
  const size_t slash = outputPath.rfind('/');
  const std::string name = slash == std::string::npos ? outputPath : outputPath.substr(slash + 1);
  return "timestamp:" + std::to_string(when) + "\tfile:" + name + "\thashed";
}

// Writes the stub, the manifest, the signature, the block end and then the old payload with a new
// version field. An empty signatureText gives a bundle with a manifest only. The bundle's
// descriptor is only read from.
int writeSignedBundle(BundleFile& bundle, const std::string& manifest,
                      const std::string& signatureText, const std::string& outputPath) {
  const PayloadLocation& at = bundle.location;
  // The block end is 24 bytes: the magic, then both lengths as 8-byte big-endian numbers, so a
  // length of 300 ends in 01 2C. Its fixed size lets a reader start from here and step back over
  // signature and manifest.
  std::string blockEnd(layout::kSignatureBlockMagic, 8);
  for (uint64_t value : {uint64_t{manifest.size()}, uint64_t{signatureText.size()}}) {
    for (int shift = 56; shift >= 0; shift -= 8) {
      blockEnd += static_cast<char>((value >> shift) & 0xFF);
    }
  }
  // The stub reads no longer a signature: a trusted comment that makes one
  // so is refused here, not by every run.
  if (signatureText.size() > layout::kMaxSignatureSize) {
    printError(
        "the signature is %zu bytes, more than the %llu a bundle holds: give a shorter "
        "--trusted-comment\n",
        signatureText.size(), static_cast<unsigned long long>(layout::kMaxSignatureSize));
    return 1;
  }
  // Bytes that trail the old payload are not carried over.
  const uint64_t payloadEnd = at.fileSize - at.trailingCount;
  const uint64_t stubSize = stubEnd(at);
  // Checked before the output is created, so a refusal leaves nothing to discard.
  if (stubSize + manifest.size() + signatureText.size() + blockEnd.size() >
      layout::kMaxArchiveStart) {
    printError("the signed bundle's archive would start beyond 4 GiB\n");
    return 1;
  }
  OutputFile output;
  if (createOutputFile(outputPath, output) != 0) return 1;
  const int out = output.fd;
  std::unique_ptr<char[]> buffer(new char[kCopyBufferSize]);
  // The front block's kind follows from whether there is a signature; the other two properties are
  // carried over from the old bundle.
  const std::string version = layout::versionField(
      signatureText.empty() ? layout::FrontBlock::kManifest : layout::FrontBlock::kSigned,
      at.cacheable, at.ownOptionsOnly);
  // The version field is the payload's last part. The copy stops short of it because the new field
  // takes its place.
  const int64_t fieldsBeforeVersion =
      static_cast<int64_t>(payloadEnd - archiveFront(at)) - layout::kVersionFieldSize;
  // The order of these calls is the order in the file. The first failure stops the rest, so no
  // later write can change the errno it left.
  bool ok = copyToDescriptor(bundle.fd, 0, static_cast<int64_t>(stubSize), out, buffer.get(),
                             kCopyBufferSize)
                    .copied == static_cast<int64_t>(stubSize) &&
            writeAll(out, manifest.data(), manifest.size()) &&
            writeAll(out, signatureText.data(), signatureText.size()) &&
            writeAll(out, blockEnd.data(), blockEnd.size()) &&
            copyToDescriptor(bundle.fd, static_cast<int64_t>(archiveFront(at)), fieldsBeforeVersion,
                             out, buffer.get(), kCopyBufferSize)
                    .copied == fieldsBeforeVersion &&
            writeAll(out, version.data(), version.size());
  // A short copy may leave errno 0: it is a failed write all the same.
  int saved = ok ? makeOutputExecutable(output) : (errno != 0 ? errno : EIO);
  // The file is closed after a failure too, but an earlier error is the one kept. Only a file
  // written, made executable and closed without error is put in place.
  if (const int closed = closeOutputFile(output); saved == 0) saved = closed;
  if (saved == 0) saved = placeOutputFile(output);
  if (saved != 0) {
    discardOutputFile(output);
    printSystemError(saved, "cannot write the signed bundle '%s': ", outputPath.c_str());
    return 1;
  }
  return 0;
}

// Nothing is added to the text, not even a newline: attachSignature verifies over the same bytes,
// and one more would make the signature fail.
int printSignedData(const std::string& bundlePath) {
  BundleFile bundle;
  Manifest manifest;
  if (openBundleFile(bundlePath, bundle) != 0 ||
      bundleManifest(bundlePath, bundle, manifest) != 0) {
    return 1;
  }
  const std::string text = manifestText(manifest);
  if (!writeAll(STDOUT_FILENO, text.data(), text.size())) {
    printSystemError(errno, "cannot write the signed data: ");
    return 1;
  }
  return 0;
}

// Builds the manifest from the bundle again instead of taking it from the caller, so a signature
// made over another bundle's data fails against the trusted keys.
int attachSignature(const std::string& signaturePath, const std::string& bundlePath,
                    const std::string& outputPath, const std::vector<std::string>& trustedKeys) {
  std::string text;
  if (!readSmallFile(signaturePath.c_str(), kMaxSmallFileSize, text)) {
    printSystemError(errno, "signature '%s': ", signaturePath.c_str());
    return 1;
  }
  Signature signature;
  const std::string problem = parseSignature(text, signature);
  if (!problem.empty()) {
    printError("'%s' is not a minisign signature: %s\n", signaturePath.c_str(), problem.c_str());
    return 1;
  }
  BundleFile bundle;
  Manifest manifest;
  if (openBundleFile(bundlePath, bundle) != 0 ||
      bundleManifest(bundlePath, bundle, manifest) != 0) {
    return 1;
  }
  const std::string signedData = manifestText(manifest);
  // With no trusted keys there is nothing to verify against, and the signature is attached as
  // parsed.
  bool verified = trustedKeys.empty();
  // One matching key is enough, but the rest are still loaded, so an unreadable key file is an
  // error wherever it stands in the list.
  for (const std::string& path : trustedKeys) {
    PublicKey key;
    if (loadPublicKey(path, key) != 0) return 1;
    verified = verified || verifySignature(key, signature, signedData);
  }
  if (!verified) {
    printError(
        "the signature '%s' (key %s) does not verify over the signed data of '%s' with any "
        "--trusted-key\n",
        signaturePath.c_str(), keyIdText(signature.keyId).c_str(), bundlePath.c_str());
    return 1;
  }
  // The signature is written out again from its parsed fields, not copied from the file.
  return writeSignedBundle(bundle, signedData, signatureText(signature), outputPath);
}
