// The bash completion of qzv_fwsfx_gen, as bash runs it for a word typed
// at the end of a command line.
#include <gtest/gtest.h>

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
      {"qzv_fwsfx_gen --ver", "--verify\n--version\n"},
      {"qzv_fwsfx_gen --diff --ig", "--ignore-mtime\n"},
      {"qzv_fwsfx_gen --cache", "--cache\n--cache-clean\n--cache-list\n"},
      {"qzv_fwsfx_gen --arch ''", "aarch64\nx86-64\n"},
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
