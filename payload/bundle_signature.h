// The signature check of a run, before anything of the bundle is written:
// the signature over the manifest, the policy, and what the manifest says
// of the stub, the command and the extra tool. Extraction then holds each
// entry to the manifest (extract_plan.h, unpack_entry.h).
#pragma once

#include <string>

#include "payload/manifest.h"
#include "payload/reader.h"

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
