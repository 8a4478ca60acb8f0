/*
 * Answers the two cache commands, one listing the unpacked trees and one clearing them, with
 * results on standard output. Both start in openFolder, whose three results keep a folder that
 * does not exist yet (nothing to show, status 0) apart from one that is refused (a message, status
 * 1). Each then takes what it needs from the cache and closes it before printing its result.
 */
#include "generator/view/cache_view.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/report.h"
#include "cache/tree_cache.h"
#include "generator/view/json_output.h"

namespace {

std::string utcText(time_t t) {
  struct tm parts;
  gmtime_r(&t, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// 0 with the cache open; 1 after a message; -1 when there is no folder yet.
int openFolder(const std::string& folder, TreeCache& cache) {
  struct stat st;
  // lstat does not follow links, so a dangling link here counts as present and goes on to
  // openTreeCache. So does a failure other than ENOENT, which must not pass for an empty cache.
  if (lstat(folder.c_str(), &st) != 0 && errno == ENOENT) return -1;
  const std::string reason = openTreeCache(folder, false, cache);
  if (!reason.empty()) {
    printError("cache folder '%s' is not used by the stub: %s\n", folder.c_str(), reason.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int listCache(const std::string& folder, OutputForm form) {
  TreeCache cache;
  const int opened = openFolder(folder, cache);
  if (opened > 0) return 1;
  // A missing folder takes the normal path with no entries, so text says "0 trees, 0 bytes" and
  // JSON still has all its keys. closeTreeCache then gets a cache that was never opened.
  const std::vector<CacheEntry> entries =
      opened == 0 ? listTreeCache(cache) : std::vector<CacheEntry>{};
  closeTreeCache(cache);
  uint64_t total = 0;
  for (const CacheEntry& entry : entries) total += entry.bytes;
  if (form.json) {
    Json list = Json::array();
    for (const CacheEntry& entry : entries) {
      list.push_back({{"name", entry.name},
                      {"bytes", entry.bytes},
                      {"last-used", utcText(entry.lastUsed)},
                      {"in-use", entry.inUse},
                      {"bundle", jsonSafeText(entry.bundle)}});
    }
    printJson({{"format-version", kJsonFormatVersion},
               {"cache", jsonSafeText(folder)},
               {"bytes", total},
               {"trees", list}});
    return 0;
  }
  for (const CacheEntry& entry : entries) {
    printf("%s %12llu %s %-6s %s\n", entry.name.c_str(),
           static_cast<unsigned long long>(entry.bytes), utcText(entry.lastUsed).c_str(),
           entry.inUse ? "in-use" : "-", shownText(entry.bundle, true).c_str());
  }
  printf("%zu tree%s, %llu bytes in %s\n", entries.size(), entries.size() == 1 ? "" : "s",
         static_cast<unsigned long long>(total), folder.c_str());
  return 0;
}

int cleanCache(const std::string& folder) {
  TreeCache cache;
  const int opened = openFolder(folder, cache);
  if (opened > 0) return 1;
  if (opened < 0) {
    printf("no trees in %s\n", folder.c_str());
    return 0;
  }
  const int removed = collectTreeCache(cache, CacheLimits{}, time(nullptr), true);
  // Listed after the collection and before the close, so the count is of the trees that remain.
  const std::vector<CacheEntry> kept = listTreeCache(cache);
  closeTreeCache(cache);
  printf("removed %d tree%s from %s", removed, removed == 1 ? "" : "s", folder.c_str());
  if (!kept.empty()) {
    printf("; %zu kept: in use by a run", kept.size());
  }
  printf("\n");
  return 0;
}
