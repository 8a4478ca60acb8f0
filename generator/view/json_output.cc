/*
 * Turns facts and raw bytes into text or JSON and writes JSON to standard output. Strings of
 * unknown bytes go through jsonSafeText first, because the library's dump throws on invalid UTF-8.
 * JsonStream rebuilds the layout of dump(2) by hand, with two flags that decide where commas go.
 * Its calls must nest as the document does: values and complete lists, then end once.
 */
#include "generator/view/json_output.h"

#include <cstdio>

#include "base/report.h"

namespace {

// The length of the UTF-8 sequence at `at`, or 0 when it is not one
// (overlong forms, surrogates and code points past U+10FFFF included).
size_t utf8Length(const std::string& text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  size_t length;
  unsigned long codePoint;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused here, which also keeps the loop below
  // within bounds.
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, 0x82, then 0x20AC.
    codePoint = (codePoint << 6) | (byte(at + i) & 0x3F);
  }
  // Indexed by length, the least code point that needs it: E0 80 AF decodes to 0x2F, below 0x800,
  // and is refused.
  static const unsigned long kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (codePoint < kSmallest[length] || codePoint > 0x10FFFF ||
      (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    return 0;
  }
  return length;
}

}  // namespace

std::string jsonSafeText(const std::string& bytes) {
  std::string text;
  for (size_t at = 0; at < bytes.size();) {
    const size_t length = utf8Length(bytes, at);
    if (length == 0) {
      char escaped[5];
      snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(bytes[at]));
      text += escaped;
      // Only one byte is passed over, so valid text right behind a bad byte survives: E2 82 41
      // becomes \xe2\x82A.
      ++at;
      continue;
    }
    if (bytes[at] == '\\') text += '\\';
    text.append(bytes, at, length);
    at += length;
  }
  return text;
}

Json factJson(const Fact& fact) {
  if (const auto* number = std::get_if<uint64_t>(&fact.value)) return *number;
  if (const auto* flag = std::get_if<bool>(&fact.value)) return *flag;
  if (const auto* text = std::get_if<std::string>(&fact.value)) {
    return jsonSafeText(fact.jsonText ? *fact.jsonText : *text);
  }
  return nullptr;
}

std::string factText(const Fact& fact) {
  if (const auto* number = std::get_if<uint64_t>(&fact.value)) return std::to_string(*number);
  if (const auto* flag = std::get_if<bool>(&fact.value)) return *flag ? "yes" : "no";
  // Escaped as --list shows names: a newline or an escape sequence in a
  // command would otherwise forge a line of its own or reach the terminal.
  if (const auto* text = std::get_if<std::string>(&fact.value)) return shownText(*text, true);
  return "";
}

Json factsObject(const std::vector<Fact>& facts) {
  Json object = Json::object();
  // An absent fact keeps its key, with null as the value.
  for (const Fact& fact : facts) object[fact.key] = factJson(fact);
  return object;
}

JsonStream::JsonStream() { fputs("{", stdout); }

void JsonStream::key(const std::string& key) {
  fputs(firstKey_ ? "\n  " : ",\n  ", stdout);
  firstKey_ = false;
  const std::string text = Json(key).dump();
  fputs(text.c_str(), stdout);
  fputs(": ", stdout);
}

void JsonStream::value(const std::string& name, const Json& value) {
  key(name);
  std::string text = value.dump(2);
  // Nested lines one level in, as in the whole document.
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    text.insert(at + 1, "  ");
  }
  fputs(text.c_str(), stdout);
}

void JsonStream::beginList(const std::string& name) {
  key(name);
  fputs("[", stdout);
  // Reset for each list, or a second list would open with a comma.
  firstItem_ = true;
}

void JsonStream::item(const Json& item) {
  std::string text = "\n    " + item.dump(2);
  // The search starts at 1 because the leading newline already has its four blanks.
  for (size_t at = text.find('\n', 1); at != std::string::npos; at = text.find('\n', at + 1)) {
    text.insert(at + 1, "    ");
  }
  fputs(firstItem_ ? "" : ",", stdout);
  fputs(text.c_str(), stdout);
  firstItem_ = false;
}

void JsonStream::endList() { fputs(firstItem_ ? "]" : "\n  ]", stdout); }

void JsonStream::end() { fputs(firstKey_ ? "}\n" : "\n}\n", stdout); }

void printJson(const Json& document) {
  const std::string text = document.dump(2);
  fwrite(text.data(), 1, text.size(), stdout);
  fputc('\n', stdout);
}
