// What the views print: facts, each a key and its value, as text lines or
// JSON (generator/view/json_output.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

// One fact of a bundle: absent (std::monostate), a number, yes/no, or text.
struct Fact {
  std::string key;
  std::variant<std::monostate, uint64_t, bool, std::string> value;
  // A text that JSON gives in another form than the text lines (a time as
  // ISO 8601); empty: the value.
  std::optional<std::string> jsonText = std::nullopt;
};
