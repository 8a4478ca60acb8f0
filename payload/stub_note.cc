/*
 * Splits a note's description at its NULs and maps each piece's key to its value, cut at the first
 * equals sign.
 */
#include "payload/stub_note.h"

namespace stub_note {

std::map<std::string, std::string> parseFields(const char* text, size_t size) {
  std::map<std::string, std::string> fields;
  const std::string all(text, size);
  for (size_t begin = 0; begin < all.size();) {
    size_t end = all.find('\0', begin);
    if (end == std::string::npos) end = all.size();
    const std::string item = all.substr(begin, end - begin);
    const size_t equals = item.find('=');
    // A repeated key keeps its last value.
    if (equals != std::string::npos) fields[item.substr(0, equals)] = item.substr(equals + 1);
    begin = end + 1;
  }
  return fields;
}

}  // namespace stub_note
