// The XDG base directories of the user ($XDG_CONFIG_HOME, $XDG_CACHE_HOME)
// and the stub's folders in them.
#pragma once

#include <string>

// The absolute value of `variable`, else $HOME + "/" + `underHome`; empty
// when neither is an absolute path.
std::string userBaseFolder(const char* variable, const char* underHome);

// The cache's default place: /var/cache/qzv-sfx for root, else
// $XDG_CACHE_HOME/qzv-sfx (when absolute), else $HOME/.cache/qzv-sfx.
// Empty when there is none (no HOME).
std::string defaultCacheFolder();
