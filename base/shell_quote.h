// Quoting of text that goes into a shell command line, so that it reaches the
// command unchanged and is never taken as shell syntax.
#pragma once

#include <string>

// A character that is never shell syntax: [A-Za-z0-9_@%+=:,./-].
bool isShellSafeChar(unsigned char c);

// The text as one shell word: unchanged when it is made only of
// [A-Za-z0-9_@%+=:,./-], else in single quotes.
std::string shellWord(const std::string& text);

// The text with what keeps its meaning inside double quotes (\ " $ `) escaped.
std::string doubleQuotedText(const std::string& text);
