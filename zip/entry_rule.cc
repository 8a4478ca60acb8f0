#include "zip/entry_rule.h"

#include <unordered_map>

#include "zip/entry_names.h"

EntryAction entryAction(const std::string& name, uint32_t externalAttributes, uint16_t method) {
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
  std::unordered_map<std::string_view, uint32_t> last;
  last.reserve(entries.size());
  for (uint32_t i = 0; i < entries.size(); ++i) last[entries[i].path] = i;
  for (const auto& [path, index] : last) standing[index] = true;
  return standing;
}

PathMeetings meetPaths(const std::vector<EntryPath>& entries) {
  const uint32_t count = static_cast<uint32_t>(entries.size());
  PathMeetings meetings;
  meetings.firstOfPath.resize(count);
  meetings.folderNeededBy.assign(count, kNoEntry);
  meetings.fileInTheWay.assign(count, kNoEntry);
  std::unordered_map<std::string_view, uint32_t> firstFile, firstFolder, firstNeeder;
  for (uint32_t i = 0; i < count; ++i) {
    auto& first = entries[i].folder ? firstFolder : firstFile;
    meetings.firstOfPath[i] = first.emplace(entries[i].path, i).first->second;
  }
  // Each level above an entry, and a folder's own path, is a folder it needs.
  auto forEachFolderNeeded = [](const EntryPath& entry, auto visit) {
    const std::string_view path = entry.path;
    for (size_t slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
      visit(path.substr(0, slash));
    }
    if (entry.folder) visit(path);
  };
  for (uint32_t i = 0; i < count; ++i) {
    forEachFolderNeeded(entries[i], [&](std::string_view folder) {
      firstNeeder.emplace(folder, i);
      if (meetings.fileInTheWay[i] != kNoEntry) return;
      if (auto file = firstFile.find(folder); file != firstFile.end()) {
        meetings.fileInTheWay[i] = file->second;
      }
    });
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (entries[i].folder) continue;
    if (auto needer = firstNeeder.find(entries[i].path); needer != firstNeeder.end()) {
      meetings.folderNeededBy[i] = needer->second;
    }
  }
  return meetings;
}
