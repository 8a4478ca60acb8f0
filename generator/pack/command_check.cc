#include "generator/pack/command_check.h"

#include <cstdio>
#include <map>
#include <set>

#include "base/report.h"
#include "base/shell_quote.h"
#include "zip/entry_names.h"

namespace {

// The program's path inside the tree as the stub reaches it: the
// extraction folder and "/" in front, so a leading "/" or "./" stays inside.
// Empty when it cannot be inside (a ".." level).
std::string pathInTree(const std::string& word) {
  // "/bin/tool" becomes "bin/tool"; a word of slashes alone has no first character to start from
  // and becomes "".
  const size_t first = word.find_first_not_of('/');
  const std::string inside = first == std::string::npos ? "" : word.substr(first);
  return escapesDestination(inside) ? "" : resolvedEntryPath(inside);
}

// What a path of the tree names once its links are followed, as the
// system follows them in the unpacked folder.
struct Reached {
  enum Kind { kEntry, kImpliedFolder, kNothing, kOutside, kLoop } kind = kNothing;
  // Set for kEntry only. It points into the `tree` given to followInTree, so it must not outlive
  // that vector.
  const TreeEntry* entry = nullptr;
  std::string through;  // the last link followed, for messages
};

Reached followInTree(const std::string& path, const std::vector<TreeEntry>& tree) {
  // A later entry of the same path is the one the stub leaves.
  std::map<std::string, const TreeEntry*, std::less<>> byPath;
  // Folders known from the names below them: "deep/x/run" adds "deep" and "deep/x", even if
  // neither has an entry of its own.
  std::set<std::string, std::less<>> folders;
  for (const TreeEntry& entry : tree) {
    std::string name = entry.name;
    // Keys carry no final slash, so "lib/" is found as "lib". The entry keeps its slash, which is
    // how a folder is told from a file further down.
    if (!name.empty() && name.back() == '/') name.pop_back();
    byPath[name] = &entry;
    for (size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
      folders.insert(name.substr(0, slash));
    }
  }
  Reached reached;
  // `pending` holds the components still to walk, the next one at the back; `done` holds the
  // folders already walked, with links replaced by what they lead to.
  std::vector<std::string> pending, done;
  auto push = [&pending](const std::string& text) {
    // Components are taken from the back of `pending`.
    std::vector<std::string> parts;
    for (size_t start = 0; start <= text.size();) {
      const size_t slash = std::min(text.find('/', start), text.size());
      // Empty parts are dropped, so "current//tool" gives the same two components as
      // "current/tool".
      if (slash > start) parts.push_back(text.substr(start, slash - start));
      start = slash + 1;
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  push(path);
  for (int hops = 0; !pending.empty();) {
    const std::string part = pending.back();
    pending.pop_back();
    if (part == ".") continue;
    // As `done` holds no links, ".." is the parent of the folder really reached, not of the link
    // that led there. With nothing left to drop, the path climbs above the tree.
    if (part == "..") {
      if (done.empty()) return reached.kind = Reached::kOutside, reached;
      done.pop_back();
      continue;
    }
    std::string at;
    for (const std::string& level : done) at += level + "/";
    at += part;
    const auto found = byPath.find(at);
    if (found != byPath.end() && found->second->link) {
      // Forty links are followed and the next one counts as a loop. Without a limit, two links
      // naming each other would refill `pending` for ever.
      if (++hops > 40) return reached.kind = Reached::kLoop, reached;
      reached.through = found->second->name;
      const std::string& target = found->second->linkTarget;
      if (target.empty() || target[0] == '/') return reached.kind = Reached::kOutside, reached;
      // The link's own name never enters `done`, so its target is read from the folder holding it.
      // For bin/tool with the target ../lib/tool, `done` is "bin"; ".." drops it, and "lib" and
      // "tool" are walked next.
      push(target);
      continue;
    }
    done.push_back(part);
    if (pending.empty()) {
      if (found != byPath.end())
        return reached.kind = Reached::kEntry, reached.entry = found->second, reached;
      if (folders.count(at) != 0) return reached.kind = Reached::kImpliedFolder, reached;
      return reached;
    }
    // More components follow, so this one has to be a folder. An entry of its own decides before
    // the implied folders do; below a plain file, as in lib/tool/x, there is nothing.
    const bool folder =
        found != byPath.end() ? found->second->name.back() == '/' : folders.count(at) != 0;
    if (!folder) return reached;
  }
  // The last component was "." or "..", so no name was left to look up and the walk ends on a
  // folder.
  reached.kind = Reached::kImpliedFolder;  // the tree's top
  return reached;
}

}  // namespace

std::vector<std::string> unknownPlaceholders(const std::string& text,
                                             const std::vector<std::string>& known) {
  std::vector<std::string> unknown;
  auto nameChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  };
  for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at)) {
    size_t end = at + 1;
    while (end < text.size() && nameChar(text[end])) ++end;
    if (end == at + 1 || end == text.size() || text[end] != '%') {
      // For "%%" the search goes on at the second sign, which may open a word itself. Otherwise it
      // resumes at the character that broke the name off.
      at = end == at + 1 ? at + 1 : end;
      continue;
    }
    const std::string word = text.substr(at, end + 1 - at);
    bool isKnown = false;
    for (const std::string& k : known) isKnown = isKnown || k == word;
    if (!isKnown) unknown.push_back(word);
    // The closing sign is used up and cannot open another word: "%a%b%" yields "%a%" alone.
    at = end + 1;
  }
  return unknown;
}

CommandVerdict checkCommandTemplate(const std::string& option, const std::string& commandTemplate,
                                    const std::vector<TreeEntry>& tree) {
  CommandVerdict verdict;
  if (commandTemplate.find_first_not_of(" \t") == std::string::npos) {
    verdict.refusal = option + " is empty: a bundle runs a program of its tree";
    return verdict;
  }
  for (const std::string& word :
       unknownPlaceholders(commandTemplate, {"%argv%", "%current-dir%", "%ca-bundle.crt%"})) {
    verdict.warnings.push_back(option + " holds " + word +
                               ", which the stub leaves as it is: it replaces %argv%, "
                               "%current-dir% and %ca-bundle.crt%");
  }
  const std::string hint =
      ": the stub runs the first word from the unpacked files; put the program, or a script "
      "that runs it, into the tree";
  const std::string word = commandTemplate.substr(0, commandTemplate.find_first_of(" \t"));
  if (word.empty()) {
    verdict.refusal = option + " begins with a blank" + hint;
    return verdict;
  }
  for (unsigned char c : word) {
    // '%' is tested on its own, so a placeholder ends the check here whatever isShellSafeChar says
    // of that character.
    if (!isShellSafeChar(c) || c == '%') {
      // Quoting or a placeholder: the shell decides what it names.
      verdict.warnings.push_back("the first word of " + option + " is quoted or a placeholder (" +
                                 word + "): it cannot be checked against the tree");
      return verdict;
    }
  }
  const std::string path = pathInTree(word);
  // An empty path skips the walk and keeps the default kNothing, so a word with a ".." level that
  // leaves the tree is refused as naming no file.
  const Reached reached = path.empty() ? Reached{} : followInTree(path, tree);
  const TreeEntry* found = reached.entry;
  const std::string via =
      reached.through.empty() ? "" : " (through the link '" + reached.through + "')";
  if (reached.kind == Reached::kOutside) {
    verdict.warnings.push_back("the first word of " + option + " (" + word +
                               ") leads out of the tree through the link '" + reached.through +
                               "': it cannot be checked");
  } else if (reached.kind == Reached::kLoop) {
    verdict.refusal = option + " runs '" + word + "', whose links lead round in a loop" + hint;
  } else if (reached.kind == Reached::kNothing) {
    verdict.refusal = option + " runs '" + word + "', which names no file in the tree" + via + hint;
  } else if (reached.kind == Reached::kImpliedFolder || found->name.back() == '/') {
    verdict.refusal = option + " runs '" + word + "', which is a folder of the tree" + via + hint;
  } else if ((found->mode & 0111) == 0) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(found->mode & 07777));
    verdict.refusal = option + " runs '" + word + "', which is not executable in the tree (mode " +
                      mode + ")" + via + ": give it an execute bit";
  }
  return verdict;
}

int checkPathDirs(const std::string& dirs, const std::vector<TreeEntry>& tree) {
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    start = end + 1;
    const std::string levels = "/" + dir + "/";
    if (dir.empty() || dir[0] == '/' || levels.find("//") != std::string::npos ||
        levels.find("/./") != std::string::npos || levels.find("/../") != std::string::npos) {
      printError(
          "--stub-options path= takes folders of the tree, each relative and plain, not '%s'\n",
          dir.c_str());
      return 2;
    }
    bool there = false;
    for (const TreeEntry& entry : tree) there = there || entry.name.rfind(dir + "/", 0) == 0;
    if (!there) {
      printError("--stub-options path= names '%s', which is no folder of the tree\n", dir.c_str());
      return 2;
    }
  }
  return 0;
}
