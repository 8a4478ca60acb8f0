/*
 * Makes text literal for a shell, either as a whole word or for use between double quotes the
 * caller supplies.
 */
#include "base/shell_quote.h"

#include <cstring>

bool isShellSafeChar(unsigned char c) {
  // strchr also finds the terminator, hence the test for '\0'.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != '\0' && strchr("_@%+=:,./-", c) != nullptr);
}

std::string shellWord(const std::string& text) {
  // Unquoted, an empty word would vanish from the command line.
  bool safe = !text.empty();
  for (unsigned char c : text) safe = safe && isShellSafeChar(c);
  if (safe) return text;
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and reopens them.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string doubleQuotedText(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') escaped += '\\';
    escaped += c;
  }
  return escaped;
}
