// Prints the views of bundles and caches: facts as "key: value" lines or as JSON
// (nlohmann's ordered_json, so keys keep their order).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "generator/view/fact.h"

using Json = nlohmann::ordered_json;

// Bytes as a JSON string can carry them: valid UTF-8 stays as it is, a
// backslash is doubled, and each byte that is not UTF-8 becomes \xNN.
std::string jsonSafeText(const std::string& bytes);

// A fact's value in JSON (null when absent) and in text ("yes"/"no" for a
// flag, text with its control characters and backslashes escaped as ls -b
// does).
Json factJson(const Fact& fact);
std::string factText(const Fact& fact);

// An object of the facts that are present and absent alike.
Json factsObject(const std::vector<Fact>& facts);

// One document on standard output, indented, with a newline.
void printJson(const Json& document);

// One document of a top-level object written as it goes, byte for byte as
// printJson would print it whole: a view of a million entries needs no
// tree of them all in memory. Keys in the order given; a list's items one
// at a time between beginList and endList.
class JsonStream {
 public:
  JsonStream();
  void value(const std::string& key, const Json& value);
  void beginList(const std::string& key);
  void item(const Json& item);
  void endList();
  void end();

 private:
  void key(const std::string& key);
  bool firstKey_ = true, firstItem_ = true;
};
