/*
 * Turns the stub's options into a comma-separated list and reads such a list back. The writer adds
 * its words in one fixed order, and the reader gives each word a rank and accepts rising ranks
 * only.
 */
#include "signing/stub_options.h"

#include <vector>

std::string stubOptionsText(bool ownOptionsOnly, const CommandOptions& options, bool listOnly) {
  std::string text = ownOptionsOnly ? "sfx-only" : listOnly ? "" : "all";
  auto add = [&text](const std::string& word) { text += (text.empty() ? "" : ",") + word; };
  if (options.callerDir) add(kCallerDirWord);
  if (!options.pathDirs.empty()) add(kPathWordPrefix + options.pathDirs);
  return text;
}

// The results are set while the words are read, so they count only after true:
// "caller-dir,sfx-only" sets both flags, then fails because rank 0 does not exceed 1.
bool readStubOptionsList(const std::string& list, bool& ownOptionsOnly, CommandOptions& options) {
  std::vector<std::string> words;
  // An empty list still gives one empty word, which no branch below accepts.
  for (size_t start = 0;;) {
    const size_t comma = list.find(',', start);
    words.push_back(
        list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Each word's place in the order; a word must come after the one before.
  int last = -1;
  for (const std::string& word : words) {
    int place;
    if (word == "sfx-only") {
      place = 0;
      ownOptionsOnly = true;
    } else if (word == kCallerDirWord) {
      place = 1;
      options.callerDir = true;
    } else if (word.rfind(kPathWordPrefix, 0) == 0 && word.size() > sizeof kPathWordPrefix - 1) {
      place = 2;
      options.pathDirs = word.substr(sizeof kPathWordPrefix - 1);
    } else {
      return false;
    }
    if (place <= last) return false;
    last = place;
  }
  return true;
}
