/*
 * Checks how command lines are built and how their exit is reported. The expansion tests compare
 * text only and start no process, while the last test runs real commands through /bin/sh. The
 * extra tool lists are globals that prepareExtraToolCommands changes in place, so a test that
 * touches them declares a FreshToolLists first.
 */
#include "exec/command.h"

#include <gtest/gtest.h>

#include "tests/test_support.h"

TEST(ExpandCommandTemplate, Placeholders) {
  LaunchSettings settings;
  settings.startDir = "/home/u";
  const std::string dir = "/tmp/sfxter_abcdef/kit-dir";
  // %argv% is replaced first, which the split "%current-%argv%dir%" rows depend on: with no
  // arguments the two halves join in time for the %current-dir% pass, while "x" keeps them apart.
  // Names are case-sensitive and need both percent signs.
  const struct {
    const char* templ;
    const char* args;
    const char* expanded;
  } kCases[] = {
      {"bin/run", "", "bin/run"},
      {"bin/run %argv%", "", "bin/run "},
      {"bin/run %argv%", " a b", "bin/run  a b"},
      {"bin/run %argv% -- %argv%", "x", "bin/run x -- x"},
      {"bin/run %current-dir%", "", "bin/run --current-dir \"/home/u/ \" "},
      {"bin/run %ca-bundle.crt%", "", "bin/run \"/tmp/sfxter_abcdef/kit-dir/ca-bundle.crt\""},
      {"bin/run %ARGV% %foo% %argv", "x", "bin/run %ARGV% %foo% %argv"},
      {"%argv%%argv%", "%argv%", "%argv%%argv%"},
      // Text a replacement inserted is never taken as a placeholder.
      {"bin/run %argv%", "%current-dir% %ca-bundle.crt%", "bin/run %current-dir% %ca-bundle.crt%"},
      // An empty insertion joins the template text around it.
      {"bin/run %current-%argv%dir%", "", "bin/run --current-dir \"/home/u/ \" "},
      {"bin/run %current-%argv%dir%", "x", "bin/run %current-xdir%"},
  };
  FreshToolLists lists;
  extraToolCommands = {"bin/t %device%"};
  for (const auto& c : kCases) {
    EXPECT_EQ(expandCommandTemplate(c.templ, c.args, settings, dir), c.expanded) << c.templ;
  }
  // The extra tools are prepared apart.
  EXPECT_EQ(extraToolCommands, std::vector<std::string>{"bin/t %device%"});
  EXPECT_TRUE(extraToolEchoes.empty());
}

TEST(ExpandCommandTemplate, DirectoriesAreEscapedInsideDoubleQuotes) {
  LaunchSettings settings;
  settings.startDir = "/s/a\"$(touch x)`id`\\";
  std::string expanded =
      expandCommandTemplate("r %current-dir% %ca-bundle.crt%", "", settings, "/w/$HOME \"q\"");
  // The two spaces before the bundle path are right: one ends the %current-dir% replacement, the
  // other is the template's own.
  EXPECT_EQ(expanded,
            "r --current-dir \"/s/a\\\"\\$(touch x)\\`id\\`\\\\/ \"  "
            "\"/w/\\$HOME \\\"q\\\"/ca-bundle.crt\"");
}

TEST(PrepareExtraToolCommands, RunAndDisplayForms) {
  const struct {
    const char* tool;
    const char* deviceArg;
    const char* dir;
    const char* display;
    // The display form has no directory; the run form is the same text behind the quoted prefix.
    // In the last row the quoted part touches "bin/t", so the shell reads both as one word.
    const char* run;
  } kCases[] = {
      {"bin/t %device%", "", "/w/k-dir", "bin/t ", "/w/k-dir/bin/t "},
      {"bin/t %device% x", "-d 3", "/w/k-dir", "bin/t -d 3 x", "/w/k-dir/bin/t -d 3 x"},
      {"bin/t %device%", "-d %device%", "/w/k-dir", "bin/t -d %device%",
       "/w/k-dir/bin/t -d %device%"},
      {"bin/t %argv% %current-dir%", "", "/w/k-dir", "bin/t %argv% %current-dir%",
       "/w/k-dir/bin/t %argv% %current-dir%"},
      {"bin/t", "", "/w/a b/k-dir", "bin/t", "'/w/a b/k-dir/'bin/t"},
  };
  for (const auto& c : kCases) {
    LaunchSettings settings;
    settings.deviceArg = c.deviceArg;
    FreshToolLists lists;
    extraToolCommands = {c.tool};
    prepareExtraToolCommands(settings, c.dir);
    // Stops the test before the entries are indexed if the echo list has another size.
    ASSERT_EQ(extraToolEchoes.size(), 1u);
    EXPECT_EQ(extraToolEchoes[0], c.display) << c.tool;
    EXPECT_EQ(extraToolCommands[0], c.run) << c.tool;
  }
}

TEST(RunShellCommand, ExitCodesAndSignals) {
  const struct {
    const char* command;
    int status;
  } kCases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -SEGV $$", 128 + 11},
      {"kill -TERM $$", 128 + 15},
      {"/nonexistent/program", 127},
  };
  for (const auto& c : kCases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(runShellCommand(c.command), c.status) << c.command;
    // Drops the shell's messages, such as the one for the missing program, and ends the capture so
    // that the next round can start its own.
    testing::internal::GetCapturedStderr();
  }
}
