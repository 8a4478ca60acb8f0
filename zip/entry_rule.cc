/*
 * Decides what becomes of one record, and how the paths of many records meet. The path functions
 * number entries by their place in the list and look paths up in PathIndex tables, which hold
 * views of the callers' texts rather than copies. meetPaths works in passes, since an entry can
 * clash with one that comes later in the list.
 */
#include "zip/entry_rule.h"

#include "zip/entry_names.h"
#include "zip/path_index.h"

EntryAction entryAction(const std::string& name, uint32_t externalAttributes, uint16_t method) {
  // The name comes before the method: "a/../../x" of method 12 is skipped and "docs/" of method 12
  // makes a folder, where a file would stop the walk.
  if (escapesDestination(name)) return EntryAction::kSkip;
  if (isDirectoryName(name)) return EntryAction::kMakeDirectory;
  // minizip hands other methods (bzip2 among them) back as raw compressed
  // bytes: only stored and deflated data is extracted.
  if (!methodSupported(method)) return EntryAction::kStop;
  if (isLinkMode(recordedMode(externalAttributes))) return EntryAction::kMakeLink;
  return EntryAction::kWriteFile;
}

const char* linkTargetProblem(const std::string& target) {
  if (target.empty()) return "an empty target";
  if (target.find('\0') != std::string::npos) return "a target that holds a NUL byte";
  if (target.size() > kMaxLinkTarget) return "a target longer than a path may be";
  return nullptr;
}

std::vector<bool> standingEntries(const std::vector<EntryPath>& entries) {
  std::vector<bool> standing(entries.size(), false);
  PathIndex last(entries.size());
  // Later entries overwrite earlier ones: with "big" at 0 and 2 the table ends with 2, so entry 0
  // does not stand.
  for (uint32_t i = 0; i < entries.size(); ++i) last.assign(entries[i].path, i);
  for (uint32_t i = 0; i < entries.size(); ++i) {
    standing[i] = last.find(entries[i].path, kNoEntry) == i;
  }
  return standing;
}

PathMeetings meetPaths(const std::vector<EntryPath>& entries) {
  const uint32_t count = static_cast<uint32_t>(entries.size());
  PathMeetings meetings;
  meetings.firstOfPath.resize(count);
  meetings.folderNeededBy.assign(count, kNoEntry);
  meetings.fileInTheWay.assign(count, kNoEntry);
  PathIndex firstFile(count), firstFolder, firstNeeder(count);
  for (uint32_t i = 0; i < count; ++i) {
    PathIndex& first = entries[i].folder ? firstFolder : firstFile;
    meetings.firstOfPath[i] = first.emplace(entries[i].path, i);
  }
  // Each level above an entry, and a folder's own path, is a folder it needs.
  auto forEachFolderNeeded = [](const EntryPath& entry, auto visit) {
    const std::string_view path = entry.path;
    // Goes from the top level down: "g/h/i/j" visits "g", "g/h" and "g/h/i".
    for (size_t slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
      visit(path.substr(0, slash));
    }
    if (entry.folder) visit(path);
  };
  for (uint32_t i = 0; i < count; ++i) {
    forEachFolderNeeded(entries[i], [&](std::string_view folder) {
      firstNeeder.emplace(folder, i);
      // The first file found stays, which is the one highest in the path.
      if (meetings.fileInTheWay[i] == kNoEntry) {
        meetings.fileInTheWay[i] = firstFile.find(folder, kNoEntry);
      }
    });
  }
  for (uint32_t i = 0; i < count; ++i) {
    // Needs the finished table: file "f" at 3 is needed by "f/x" at 4, which comes after it.
    if (!entries[i].folder)
      meetings.folderNeededBy[i] = firstNeeder.find(entries[i].path, kNoEntry);
  }
  return meetings;
}
