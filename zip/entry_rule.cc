/*
 * Decides what becomes of an entry, and which entries of an archive get in each other's way.
 * entryVerdict judges one record by itself and entryProblemText puts its problem into words. The
 * functions over a list of EntryPath compare entries with one another through a PathIndex, where
 * an entry is known by its place in the list and kNoEntry stands for none. They compare paths as
 * given, so names have to be resolved before.
 */
#include "zip/entry_rule.h"

#include "base/report.h"
#include "zip/entry_names.h"
#include "zip/path_index.h"

namespace {

// Both count bytes, without the NUL that ends a path.
constexpr size_t kLevelMax = 255, kPathMax = 4095;

bool encrypted(const CentralRecord& record) {
  return (record.flags & (kFlagEncrypted | kFlagStrongEncryption)) != 0 ||
         record.method == kMethodAes;
}

const char* encryptionName(const CentralRecord& record) {
  // AES is told by the method and may come with the flags set, so it is asked first. The last
  // answer is right only for a record that encrypted() accepts.
  if (record.method == kMethodAes) return "AES";
  if ((record.flags & kFlagStrongEncryption) != 0) return "strong encryption";
  return "traditional zip encryption";
}

}  // namespace

// The first rule that fits decides, so the order matters: an encrypted "../x" is skipped and does
// not stop the run, and a folder's name is held to the length limits before it is made.
EntryVerdict entryVerdict(const CentralRecord& record) {
  const std::string& name = record.name;
  // Every other rule reads the name whole.
  if (name.find('\0') != std::string::npos) {
    return {EntryAction::kStop, EntryProblem::kNulInName};
  }
  if (escapesDestination(name)) return {EntryAction::kSkip, EntryProblem::kNone};
  // An empty name without data passes on and ends as a directory, since isDirectoryName takes it
  // for one.
  if (name.empty() && record.size > 0) {
    return {EntryAction::kStop, EntryProblem::kEmptyNameWithData};
  }
  if (!uncreatableName(name).empty()) return {EntryAction::kFail, EntryProblem::kNameTooLong};
  if (isDirectoryName(name)) return {EntryAction::kMakeDirectory, EntryProblem::kNone};
  // A folder has no data to decrypt or inflate.
  if (encrypted(record)) return {EntryAction::kStop, EntryProblem::kEncrypted};
  if (!methodSupported(record.method)) {
    return {EntryAction::kStop, EntryProblem::kUnsupportedMethod};
  }
  if (isLinkMode(recordedMode(record.externalAttributes))) {
    return {EntryAction::kMakeLink, EntryProblem::kNone};
  }
  return {EntryAction::kWriteFile, EntryProblem::kNone};
}

std::string entryProblemText(const CentralRecord& record, EntryProblem problem) {
  switch (problem) {
    case EntryProblem::kNone:
      break;
    case EntryProblem::kNulInName:
      return "its name holds a NUL byte, which no file name may";
    case EntryProblem::kEmptyNameWithData:
      return "it has no name, and " + std::to_string(record.size) + " bytes of data";
    case EntryProblem::kEncrypted:
      return std::string("it is encrypted (") + encryptionName(record) +
             "), and encrypted entries are not supported";
    case EntryProblem::kUnsupportedMethod:
      return "compression method " + std::to_string(record.method) + " (" +
             methodName(record.method) + ") is not supported";
    case EntryProblem::kNameTooLong:
      // Worked out again from the name, so `record` must be the one the verdict was given for.
      return uncreatableName(record.name);
  }
  return "";
}

std::string entryProblemLine(const CentralRecord& record, EntryProblem problem) {
  return "entry '" + shownName(record.name, true) + "': " + entryProblemText(record, problem);
}

// Empty when the name can be made. A level of 255 bytes passes and one of 256 does not.
std::string uncreatableName(std::string_view name) {
  size_t path = 0;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view level = name.substr(start, end - start);
    if (level.size() > kLevelMax) {
      return "a name level of " + std::to_string(level.size()) + " bytes, more than the " +
             std::to_string(kLevelMax) + " a file system takes";
    }
    // Adds up the length resolvedEntryPath would give without building the path: "./d//big" counts
    // 1 for "d", then 1 + 3, and makes 5 as "d/big" does.
    if (!level.empty() && level != ".") path += (path > 0 ? 1 : 0) + level.size();
    start = end + 1;
  }
  if (path > kPathMax) {
    return "a path of " + std::to_string(path) + " bytes, more than the " +
           std::to_string(kPathMax) + " a file system takes";
  }
  return "";
}

// Null when the target can be used.
const char* linkTargetProblem(const std::string& target) {
  if (target.empty()) return "an empty target";
  if (target.find('\0') != std::string::npos) return "a target that holds a NUL byte";
  if (target.size() > kMaxLinkTarget) return "a target longer than a path may be";
  return nullptr;
}

std::vector<bool> standingEntries(const std::vector<EntryPath>& entries) {
  std::vector<bool> standing(entries.size(), false);
  PathIndex last(entries.size());
  // Later entries overwrite earlier ones, so the index must be complete before it is asked: paths
  // "a", "b", "a" give false, true, true.
  for (uint32_t i = 0; i < entries.size(); ++i) last.assign(entries[i].path, i);
  for (uint32_t i = 0; i < entries.size(); ++i) {
    standing[i] = last.find(entries[i].path, kNoEntry) == i;
  }
  return standing;
}

namespace {

// Each level above an entry, and a folder's own path, is a folder it needs.
template <typename Visit>
void forEachFolderNeeded(const EntryPath& entry, Visit visit) {
  // Goes from the outermost folder inwards: the file "a/b/c" visits "a" and "a/b", and a folder of
  // that path visits "a/b/c" as well.
  const std::string_view path = entry.path;
  for (size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    visit(path.substr(0, slash));
  }
  if (entry.folder) visit(path);
}

// The folders the entries need, each with the first entry that needs it.
PathIndex neededFolders(const std::vector<EntryPath>& entries, size_t expected) {
  PathIndex firstNeeder(expected);
  for (uint32_t i = 0; i < entries.size(); ++i) {
    forEachFolderNeeded(entries[i],
                        [&](std::string_view folder) { firstNeeder.emplace(folder, i); });
  }
  return firstNeeder;
}

}  // namespace

// With a file "a" as entry 0 and "a/b" as entry 1, fileInTheWay[1] is 0 and folderNeededBy[0] is
// 1.
PathMeetings meetPaths(const std::vector<EntryPath>& entries) {
  const uint32_t count = static_cast<uint32_t>(entries.size());
  PathMeetings meetings;
  meetings.firstOfPath.resize(count);
  meetings.folderNeededBy.assign(count, kNoEntry);
  meetings.fileInTheWay.assign(count, kNoEntry);
  // Files and folders are indexed apart, so a file and a folder of one path do not count as
  // repeats of each other but show up in the other two lists.
  PathIndex firstFile(count), firstFolder;
  for (uint32_t i = 0; i < count; ++i) {
    PathIndex& first = entries[i].folder ? firstFolder : firstFile;
    meetings.firstOfPath[i] = first.emplace(entries[i].path, i);
  }
  // Runs after all files are indexed, so a file that comes later in the archive is found too. The
  // first hit is kept, which is the outermost file on the way.
  for (uint32_t i = 0; i < count; ++i) {
    forEachFolderNeeded(entries[i], [&](std::string_view folder) {
      if (meetings.fileInTheWay[i] == kNoEntry) {
        meetings.fileInTheWay[i] = firstFile.find(folder, kNoEntry);
      }
    });
  }
  const PathIndex firstNeeder = neededFolders(entries, count);
  for (uint32_t i = 0; i < count; ++i) {
    if (!entries[i].folder) {
      meetings.folderNeededBy[i] = firstNeeder.find(entries[i].path, kNoEntry);
    }
  }
  return meetings;
}

// Gives the first file, in archive order, whose path is needed as a folder, with the first entry
// that needs it. The needer may come before or after the file, as the index is complete before the
// search. A default FolderConflict means there is none.
FolderConflict firstFolderConflict(const std::vector<EntryPath>& entries) {
  // Archives hold far fewer folders than entries: the index grows with them.
  const PathIndex firstNeeder = neededFolders(entries, 0);
  for (uint32_t i = 0; i < entries.size(); ++i) {
    if (entries[i].folder) continue;
    const uint32_t needer = firstNeeder.find(entries[i].path, kNoEntry);
    if (needer != kNoEntry) return {i, needer};
  }
  return {};
}

std::string folderConflict(const std::string& blocked, bool link, const std::string& needer) {
  return "the archive makes '" + shownName(blocked, true) +
         (link ? "' a symbolic link" : "' a file") + ", and its entry '" + shownName(needer, true) +
         "' needs a folder there";
}
