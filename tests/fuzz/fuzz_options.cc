// The option scanner and the template expansion on arbitrary arguments: the
// expanded command line must split back, as the shell splits it, into
// exactly the words the user passed on, whatever they hold.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmdline/options.h"
#include "exec/command.h"

namespace {

// The shell's splitting of what shellWord writes: plain words, single
// quotes, and the '\'' that puts a quote inside them.
bool splitWords(const std::string& line, std::vector<std::string>& words) {
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    std::string word;
    while (i < line.size() && line[i] != ' ') {
      if (line[i] == '\'') {
        size_t close = line.find('\'', i + 1);
        if (close == std::string::npos) return false;
        word += line.substr(i + 1, close - i - 1);
        i = close + 1;
      } else if (line[i] == '\\') {
        if (i + 1 >= line.size()) return false;
        word += line[i + 1];
        i += 2;
      } else {
        word += line[i++];
      }
    }
    words.push_back(word);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // NUL-separated arguments after argument zero.
  std::vector<std::string> args = {"/opt/kit/setup.run"};
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  args.push_back(current);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  LaunchSettings settings;
  std::string passThrough;
  if (scanOptions(static_cast<int>(args.size()), argv.data(), passThrough, settings) != 0) {
    return 0;
  }
  // The words passed on: all but the stub's own options and the values of
  // --sfx-extract-dir and --sfx-cache-dir.
  static const char* const kOwn[] = {"--sfx-no-pause", "--sfx-extract-only", "--sfx-no-cache",
                                     "--sfx-list",     "--sfx-verify",       "--sfx-info"};
  std::vector<std::string> expected;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--sfx-extract-dir" || arg == "--sfx-cache-dir") {
      ++i;
    } else if (std::find(std::begin(kOwn), std::end(kOwn), arg) == std::end(kOwn)) {
      expected.push_back(arg);
    }
  }
  settings.startDir = "/home/u";
  std::string line = expandCommandTemplate("run %argv%", passThrough, settings, "/w");
  std::vector<std::string> words;
  if (!splitWords(line, words) || words.empty() || words[0] != "run") abort();
  words.erase(words.begin());
  if (words != expected) abort();
  return 0;
}
