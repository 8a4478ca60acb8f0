// Looks into existing bundles with the stub's own payload reader: their
// layout, their entries, and whether the stub would unpack them in full.
#pragma once

#include <string>

// Each returns the exit status: 0, or 1 after its messages.
int printBundleInfo(const std::string& bundle);
int listBundle(const std::string& bundle);
int verifyBundle(const std::string& bundle);
