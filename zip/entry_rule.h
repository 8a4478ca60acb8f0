// The one rule of what the stub makes of a central record, and of how the
// paths of several records meet. Planning, the warm-tree check, --verify,
// --zip, --list and the grouping of work among worker processes all decide
// by it, so that they agree by construction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zip/central_directory.h"

// The Unix mode word a record carries in the high half of its external
// attributes; 0 when its writer recorded none.
inline uint32_t recordedMode(uint32_t externalAttributes) {
  return (externalAttributes >> 16) & 0xFFFF;
}

// A mode word that makes a symbolic link (S_IFLNK), as Info-ZIP and the
// tar-based writers record one: the entry's data is the link's target.
inline bool isLinkMode(uint32_t mode) { return (mode & 0170000) == 0120000; }

enum class EntryAction {
  kSkip,           // a name that would leave the destination: passed over
  kMakeDirectory,  // a name that ends in a separator, or is empty
  kWriteFile,
  kMakeLink,  // its mode says a symbolic link: made after every other entry
  kStop,      // a file of a method the stub does not unpack: the walk ends there
};

EntryAction entryAction(const std::string& name, uint32_t externalAttributes, uint16_t method);
inline EntryAction entryAction(const CentralRecord& record) {
  return entryAction(record.name, record.externalAttributes, record.method);
}

// The longest target a link may have: what the system takes in one path.
inline constexpr size_t kMaxLinkTarget = 4095;
// Why a link's target cannot be made, or empty: none at all, a NUL in it,
// longer than kMaxLinkTarget.
const char* linkTargetProblem(const std::string& target);

// One entry's path as the walk makes it (resolvedEntryPath, or a key that
// spells paths more broadly), and whether the entry makes a folder.
struct EntryPath {
  std::string_view path;
  bool folder = false;
};

inline constexpr uint32_t kNoEntry = UINT32_MAX;

// The last entry of a path wins: for each entry, whether it is the one
// that stands at the end of a walk in order (no later entry, of any kind,
// has its path).
std::vector<bool> standingEntries(const std::vector<EntryPath>& entries);

// How the entries' paths meet, each list indexed as `entries`.
struct PathMeetings {
  // The first entry of the same path and kind (folder or not): itself when
  // none comes before it. A later one of a file's path rewrites it.
  std::vector<uint32_t> firstOfPath;
  // For a file entry: the first entry, in archive order, that needs its
  // path as a folder (lies below it, or is a folder of that path): a file
  // where a folder is needed. kNoEntry when none does, and for folders.
  std::vector<uint32_t> folderNeededBy;
  // For any entry: a file entry whose path it needs as a folder, or
  // kNoEntry. Their order matters, wherever they stand.
  std::vector<uint32_t> fileInTheWay;
};
PathMeetings meetPaths(const std::vector<EntryPath>& entries);
