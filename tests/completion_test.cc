// The bash completion of qzv_fwsfx_gen, as bash runs it for a word typed
// at the end of a command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace {

// What the completion offers for the last of `words` (the command first),
// sorted, one per line, in `cwd`.
std::string offered(const std::string& cwd, const std::string& words) {
  const std::string script = sourcePath("docs/completion/qzv_fwsfx_gen");
  ProcessResult r = runProcess(
      {"bash", "--norc", "--noprofile", "-c",
       "source \"$0\" || exit 3; complete -p qzv_fwsfx_gen >/dev/null || exit 4\n"
       "eval \"COMP_WORDS=($1)\"; COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
       "_qzv_fwsfx_gen; [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\\n' \"${COMPREPLY[@]}\" | sort",
       script, words},
      {.cwd = cwd});
  EXPECT_EQ(r.status, 0) << words << ": " << r.err;
  EXPECT_EQ(r.err, "") << words;
  return r.out;
}

}  // namespace

TEST(Completion, OffersWhatEachOptionTakes) {
  ScopedTempDir temp;
  makeDirs(temp / "kit");
  for (const char* name : {"tree.zip", "notes.txt", "a.run", "b.run", "release.key", "k.pub"}) {
    writeFile(temp / name, "");
  }
  const struct {
    const char* words;
    const char* offered;
  } kCases[] = {
      {"qzv_fwsfx_gen --ar", "--arch\n"},
      {"qzv_fwsfx_gen --de", "--depfile\n--dereference\n"},
      {"qzv_fwsfx_gen --stub-options ''", "caller-dir\nsfx-only\nsfx-only,caller-dir\n"},
      {"qzv_fwsfx_gen --ver", "--verify\n--version\n"},
      {"qzv_fwsfx_gen --diff --ig", "--ignore-mtime\n"},
      {"qzv_fwsfx_gen --cache", "--cache\n--cache-clean\n--cache-list\n"},
      {"qzv_fwsfx_gen --arch ''", "aarch64\narmhf\ni686\nppc64le\nriscv64\ns390x\nx86-64\n"},
      {"qzv_fwsfx_gen -a x", "x86-64\n"},
      {"qzv_fwsfx_gen --dir ''", "kit\n"},
      {"qzv_fwsfx_gen --cmd run.sh --zip ''", "kit\ntree.zip\n"},
      {"qzv_fwsfx_gen --stub ''", "a.run\nb.run\nk.pub\nkit\nnotes.txt\nrelease.key\ntree.zip\n"},
      {"qzv_fwsfx_gen -o n", "notes.txt\n"},
      {"qzv_fwsfx_gen --info ''", "a.run\nb.run\nkit\n"},
      {"qzv_fwsfx_gen --verify --json ''", "a.run\nb.run\nkit\n"},
      {"qzv_fwsfx_gen --diff a.run b", "b.run\n"},
      {"qzv_fwsfx_gen --list t", "tree.zip\n"},  // no bundle matches: any file
      {"qzv_fwsfx_gen --sign ''", "kit\nrelease.key\n"},
      {"qzv_fwsfx_gen --verify --trusted-key ''", "k.pub\nkit\n"},
      {"qzv_fwsfx_gen --cmd ''", ""},
      {"qzv_fwsfx_gen --cache-list ''", "kit\n"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(offered(temp.path(), c.words), c.offered) << c.words;
  }
}

// Every long option --help names is offered, and no other: a new option
// row cannot be missed here.
TEST(Completion, OffersEveryOptionOfTheHelp) {
  ScopedTempDir temp;
  const std::string help = runProcess({generatorPath(), "--help"}).out;
  std::vector<std::string> named;
  for (size_t at = help.find("--"); at != std::string::npos; at = help.find("--", at + 2)) {
    const size_t end = help.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-", at + 2);
    if (at > 0 && help[at - 1] != ' ' && help[at - 1] != '\n') continue;
    const std::string option = help.substr(at, end - at);
    // "--sfx-" names the stub's options, not one of ours.
    if (option.size() > 2 && option.back() != '-' &&
        std::find(named.begin(), named.end(), option) == named.end()) {
      named.push_back(option);
    }
  }
  std::sort(named.begin(), named.end());
  std::string expected;
  for (const std::string& option : named) expected += option + "\n";
  EXPECT_EQ(offered(temp.path(), "qzv_fwsfx_gen --"), expected) << help;
}
