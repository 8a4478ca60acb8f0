/*
 * Compares both quoting functions with exact expected text, covering the empty word, embedded
 * quotes, whitespace and expansion characters.
 */
#include "base/shell_quote.h"

#include <gtest/gtest.h>

TEST(ShellWord, QuotesOnlyWhatNeedsIt) {
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"plain", "plain"},
      {"A-Za-z0-9_@%+=:,./", "A-Za-z0-9_@%+=:,./"},
      {"", "''"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"$(x)", "'$(x)'"},
      {"tab\there", "'tab\there'"},
      {"new\nline", "'new\nline'"},
      {"*", "'*'"},
      {"~", "'~'"},
  };
  for (const auto& c : kCases) EXPECT_EQ(shellWord(c.in), c.out) << c.in;
}

TEST(DoubleQuotedText, EscapesWhatKeepsItsMeaning) {
  // Single quotes and blanks stay as they are, since neither is special inside double quotes.
  EXPECT_EQ(doubleQuotedText("a\"$(x)`y`\\ 'z'"), "a\\\"\\$(x)\\`y\\`\\\\ 'z'");
}
