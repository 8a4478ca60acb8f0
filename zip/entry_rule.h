// The one rule of what the stub makes of a central record, and of how the
// paths of several records meet. Planning, the warm-tree check, the
// archive check (--sfx-verify, --verify, --zip), --list and the grouping
// of work among worker processes all decide by it, so that they agree by
// construction, and each problem is worded here once.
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
  kMakeDirectory,  // a name that ends in a separator, or is empty with no data
  kWriteFile,
  kMakeLink,  // its mode says a symbolic link: made after every other entry
  kStop,      // a record the stub refuses (its problem says why): the walk ends there
  kFail,      // a name no file system takes: the entry fails, the walk goes on
};

// Why a record is refused, or fails.
enum class EntryProblem {
  kNone,
  kNulInName,          // the name would be cut there, its data go elsewhere
  kEmptyNameWithData,  // a name that makes nothing, and data that would be lost
  kEncrypted,          // no password is ever used
  kUnsupportedMethod,  // only stored and deflated data is unpacked
  kNameTooLong,        // a level past NAME_MAX, or a path past PATH_MAX
};

struct EntryVerdict {
  EntryAction action = EntryAction::kSkip;
  EntryProblem problem = EntryProblem::kNone;
};

EntryVerdict entryVerdict(const CentralRecord& record);
inline EntryAction entryAction(const CentralRecord& record) { return entryVerdict(record).action; }

// The problem's one wording, a phrase ("compression method 12 (bzip2) is
// not supported"; empty for none), and the line every reader of the
// archive names it in, without a line end: "entry 'data.bz2': compression
// method 12 (bzip2) is not supported". The run prints it after "error ".
std::string entryProblemText(const CentralRecord& record, EntryProblem problem);
std::string entryProblemLine(const CentralRecord& record, EntryProblem problem);

// Why no Linux file system can make the path a name makes (its empty and
// "." levels dropped), or empty: a level longer than NAME_MAX (255 bytes),
// a path longer than PATH_MAX less its NUL.
std::string uncreatableName(std::string_view name);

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

// The first file entry, in archive order, whose path another entry needs
// as a folder, and the first entry that needs it (PathMeetings's
// folderNeededBy), or kNoEntry twice: for an archive's plan, with an index
// of the folders needed alone.
struct FolderConflict {
  uint32_t file = kNoEntry, needer = kNoEntry;
};
FolderConflict firstFolderConflict(const std::vector<EntryPath>& entries);

// The one wording of a file (or link) where another entry needs a folder:
// "the archive makes 'a' a symbolic link, and its entry 'a/passwd' needs a
// folder there". No archive with one is unpacked.
std::string folderConflict(const std::string& blocked, bool link, const std::string& needer);
