#include "base/user_folders.h"

#include <unistd.h>

#include <cstdlib>

std::string userBaseFolder(const char* variable, const char* underHome) {
  const char* value = getenv(variable);
  if (value != nullptr && value[0] == '/') return value;
  const char* home = getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/" + underHome;
  return "";
}

std::string defaultCacheFolder() {
  if (geteuid() == 0) return "/var/cache/qzv-sfx";
  const std::string cache = userBaseFolder("XDG_CACHE_HOME", ".cache");
  return cache.empty() ? "" : cache + "/qzv-sfx";
}
