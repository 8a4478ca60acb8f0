// The signature check of a run, before anything of the bundle is written:
// the signature over the manifest, the policy, and what the manifest says
// of the stub, the command and the extra tool. Extraction then holds each
// entry to the manifest (extract_plan.h, unpack_entry.h).
#pragma once

#include <string>

#include "payload/manifest.h"
#include "payload/reader.h"

// BLAKE2b-256 of `length` bytes of the file from `offset` (a bundle's stub,
// its archive), read through `buffer`. False, errno set, when they cannot be
// read.
bool hashFileRange(int fd, uint64_t offset, uint64_t length, char* buffer, size_t bufferSize,
                   ContentHash& hash);
inline bool hashFilePrefix(int fd, uint64_t length, char* buffer, size_t bufferSize,
                           ContentHash& hash) {
  return hashFileRange(fd, 0, length, buffer, bufferSize, hash);
}

// A signed bundle's manifest and signature text as they are stored; false
// when the block cannot be read.
bool readSignatureBlock(int fd, const PayloadLocation& location, std::string& manifest,
                        std::string& signatureText);

struct SignedPayload {
  Manifest manifest;
  std::string signer;  // "key 0123456789ABCDEF", for messages
};

// kPayloadOk when the bundle may be unpacked: an unsigned one without the
// policy (`isSigned` false), or a signed one whose manifest is then in
// `result`. Otherwise kPayloadRefused after one "-E- " line.
PayloadResult checkPayloadSignature(int fd, const std::string& selfPath,
                                    const PayloadLocation& location, bool& isSigned,
                                    SignedPayload& result);
