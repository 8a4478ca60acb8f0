// Faults the file system does not give on demand, injected into the test
// binary's own calls (it is linked with -Wl,--wrap=close).
#pragma once

#include <string>

// The next close() of a descriptor open on `path` closes it, then fails with `error`.
void failNextCloseOf(const std::string& path, int error);
