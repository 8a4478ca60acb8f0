#include "generator/pack/command_check.h"

#include <cstdio>

#include "base/shell_quote.h"
#include "zip/entry_names.h"

namespace {

// The program's path inside the tree as the stub reaches it: the
// extraction folder and "/" in front, so a leading "/" or "./" stays inside.
// Empty when it cannot be inside (a ".." level).
std::string pathInTree(const std::string& word) {
  const size_t first = word.find_first_not_of('/');
  const std::string inside = first == std::string::npos ? "" : word.substr(first);
  return escapesDestination(inside) ? "" : resolvedEntryPath(inside);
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
      at = end == at + 1 ? at + 1 : end;
      continue;
    }
    const std::string word = text.substr(at, end + 1 - at);
    bool isKnown = false;
    for (const std::string& k : known) isKnown = isKnown || k == word;
    if (!isKnown) unknown.push_back(word);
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
    if (!isShellSafeChar(c) || c == '%') {
      // Quoting or a placeholder: the shell decides what it names.
      verdict.warnings.push_back("the first word of " + option + " is quoted or a placeholder (" +
                                 word + "): it cannot be checked against the tree");
      return verdict;
    }
  }
  const std::string path = pathInTree(word);
  const TreeEntry* found = nullptr;
  for (const TreeEntry& entry : tree) {
    // A later entry of the same path is the one the stub leaves.
    if (!path.empty() && (entry.name == path || entry.name == path + "/")) found = &entry;
  }
  if (found == nullptr) {
    verdict.refusal = option + " runs '" + word + "', which names no file in the tree" + hint;
  } else if (found->name.back() == '/') {
    verdict.refusal = option + " runs '" + word + "', which is a folder of the tree" + hint;
  } else if ((found->mode & 0111) == 0) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(found->mode & 07777));
    verdict.refusal = option + " runs '" + word + "', which is not executable in the tree (mode " +
                      mode + "): give it an execute bit";
  }
  return verdict;
}
