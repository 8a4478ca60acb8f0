// --verify: whether the stub would unpack a bundle in full, and whether
// its signature, cache record and hash are what they must be.
#pragma once

#include <string>
#include <vector>

#include "generator/view/bundle_view.h"

// `expectedSha256`, when not empty, is the lowercase hash the file must have.
// With trusted keys, one of them must have signed the bundle.
int verifyBundle(const std::string& bundle, OutputForm form, const std::string& expectedSha256,
                 const std::vector<std::string>& trustedKeys = {});
