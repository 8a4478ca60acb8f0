// Which signing keys this machine trusts, and whether it runs only what
// they signed. Read from fixed places only: nothing in a bundle, its
// arguments or its environment adds a key for root or lifts the policy.
// Another user's own folder ($XDG_CONFIG_HOME, or ~/.config) counts for
// that user's runs.
#pragma once

#include <string>
#include <vector>

#include "signing/signature.h"

inline constexpr char kSystemTrustedKeys[] = "/etc/qzv-sfx/trusted-keys";
inline constexpr char kSignaturePolicyFile[] = "/etc/qzv-sfx/require-signature";

struct TrustedKey {
  PublicKey key;
  std::string path;
};

// The policy file is there (whatever it holds, and whoever made it: it can
// only forbid).
bool signatureRequired();

// The .pub files of the trusted-key folders. A folder or file that others
// than its owner could write, or whose owner is neither root nor the user,
// is passed over with a note on standard error, as is a file that holds no
// key.
std::vector<TrustedKey> loadTrustedKeys();
