// Compares two bundles as diff(1) compares files: their stubs, layout,
// commands and entries.
#pragma once

#include <string>

#include "generator/view/bundle_view.h"

// Exit statuses as diff(1) has them.
enum DiffResult : int {
  kDiffSame = 0,
  kDiffDifferent = 1,
  kDiffTrouble = 2,  // a file cannot be read as a bundle
};

// With `ignoreMtime` a change of entry times alone is no difference.
DiffResult diffBundles(const std::string& a, const std::string& b, OutputForm form,
                       bool ignoreMtime = false);
