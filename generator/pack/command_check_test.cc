#include "generator/pack/command_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The program is looked for where the unpacked tree's links lead, as the
// system will look for it.
TEST(CommandCheck, FollowsTheTreesLinksToTheProgram) {
  const std::vector<TreeEntry> tree = {
      {"lib/", 0755},
      {"lib/tool", 0755},
      {"lib/readme", 0644},
      {"bin/", 0755},
      {"bin/tool", 0777, true, "../lib/tool"},
      {"bin/chain", 0777, true, "tool"},  // to bin/tool, to lib/tool
      {"bin/readme", 0777, true, "../lib/readme"},
      {"bin/gone", 0777, true, "../lib/missing"},
      {"bin/system", 0777, true, "/usr/bin/env"},
      {"bin/up", 0777, true, "../../outside"},
      {"bin/loop", 0777, true, "loop2"},
      {"bin/loop2", 0777, true, "loop"},
      {"current", 0777, true, "lib"},  // a linked folder on the way
      {"libdir", 0777, true, "lib/"},
      {"deep/x/run", 0755},  // folders known only from the names below them
  };
  const struct {
    const char* command;
    const char* refusal;  // a part of it, or "" for none
    const char* warning;  // likewise
  } kCases[] = {
      {"bin/tool", "", ""},
      {"bin/chain --x", "", ""},
      {"current/tool", "", ""},
      {"./current//tool", "", ""},
      {"deep/x/run", "", ""},
      {"bin/readme", "not executable in the tree (mode 0644) (through the link 'bin/readme')", ""},
      {"bin/gone", "names no file in the tree (through the link 'bin/gone')", ""},
      {"bin/loop", "lead round in a loop", ""},
      {"libdir", "is a folder of the tree", ""},
      {"deep/x", "is a folder of the tree", ""},
      {"lib/tool/x", "names no file in the tree", ""},
      {"bin/system", "", "leads out of the tree through the link 'bin/system'"},
      {"bin/up", "", "leads out of the tree through the link 'bin/up'"},
  };
  for (const auto& c : kCases) {
    const CommandVerdict verdict = checkCommandTemplate("--cmd", c.command, tree);
    if (*c.refusal == 0) {
      EXPECT_EQ(verdict.refusal, "") << c.command;
    } else {
      EXPECT_NE(verdict.refusal.find(c.refusal), std::string::npos)
          << c.command << ": " << verdict.refusal;
    }
    std::string warnings;
    for (const std::string& w : verdict.warnings) warnings += w + "\n";
    if (*c.warning == 0) {
      EXPECT_EQ(warnings, "") << c.command;
    } else {
      EXPECT_NE(warnings.find(c.warning), std::string::npos) << c.command << ": " << warnings;
    }
  }
}
