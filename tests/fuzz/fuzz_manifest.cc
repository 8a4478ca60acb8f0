// The signed manifest and the minisign texts on arbitrary bytes: nothing
// crashes, and a manifest that is read is exactly what writing it back
// gives, so that no two texts mean the same. Seeds: a manifest that
// --signed-data printed, a signature and a public key that minisign wrote.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "signing/manifest.h"
#include "signing/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Manifest manifest;
  if (parseManifest(text, manifest).empty() && manifestText(manifest) != text) abort();
  Signature signature;
  if (parseSignature(text, signature).empty()) {
    Signature again;
    if (!parseSignature(signatureText(signature), again).empty() ||
        again.signature != signature.signature ||
        again.trustedComment != signature.trustedComment) {
      abort();
    }
  }
  PublicKey key;
  parsePublicKey(text, key);
  return 0;
}
