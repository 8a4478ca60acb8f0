// The XDG base directories of the user: $XDG_CONFIG_HOME, $XDG_CACHE_HOME.
#pragma once

#include <string>

// The absolute value of `variable`, else $HOME + "/" + `underHome`; empty
// when neither is an absolute path.
std::string userBaseFolder(const char* variable, const char* underHome);
