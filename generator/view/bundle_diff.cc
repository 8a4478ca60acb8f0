#include "generator/view/bundle_diff.h"

#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#include "base/report.h"
#include "generator/view/json_output.h"

namespace {

// The bundle facts compared; sizes and offsets follow from them.
const char* const kComparedFacts[] = {
    "machine",       "static",          "stub-version",
    "stub-revision", "stub-built",      "stub-layout-version",
    "stub-sha256",   "layout-version",  "command",
    "extra-tool",    "trailing-bytes",  "archive-sha256",
    "signature",     "trusted-comment", "cache",
    "stub-features", "stub-options",
};

// The entry facts compared, and whether each belongs to the content.
const std::pair<const char*, bool> kEntryFields[] = {
    {"size", true},  {"crc32", true}, {"target", true},
    {"type", false}, {"mode", false}, {"mtime", false},
};

// Gives a pointer into `facts`, valid while that vector is unchanged, or null for an unknown key.
// diffBundles uses the result without a test, so a key added to the tables above must be one that
// infoFacts or entryFacts gives for every bundle or entry, with an empty value where there is
// nothing to say.
const Fact* findFact(const std::vector<Fact>& facts, const std::string& key) {
  for (const Fact& fact : facts) {
    if (fact.key == key) return &fact;
  }
  return nullptr;
}

// A value as the text form shows it: an absent one as "none", a text that
// holds blanks or is empty in quotes.
std::string shown(const Fact& fact) {
  if (std::holds_alternative<std::monostate>(fact.value)) return "none";
  const std::string text = factText(fact);
  // Only strings get quotes; values of other types are printed bare.
  if (std::holds_alternative<std::string>(fact.value) &&
      (text.empty() || text.find_first_of(" \t'") != std::string::npos)) {
    return "'" + text + "'";
  }
  return text;
}

struct FactChange {
  Fact a, b;
};

// An entry both bundles hold that differs: its facts are taken again when
// it is printed, so that a million of them need not all be held.
struct EntryChange {
  const EntryRecord *a, *b;
  bool content = false;
  std::vector<std::string> fields;  // the entry facts that differ
};

// An entry is known by its name and, for a name the archive holds more than
// once, by its turn among them.
using EntryKey = std::pair<std::string, int>;

// Maps each key to its record, and lists the keys in `order` as the archive has them, since the
// map sorts them. Names x, y, x give (x,0), (y,0), (x,1).
std::map<EntryKey, const EntryRecord*> entriesByKey(const std::vector<EntryRecord>& entries,
                                                    std::vector<EntryKey>& order) {
  std::map<EntryKey, const EntryRecord*> byKey;
  std::map<std::string, int> seen;
  for (const EntryRecord& entry : entries) {
    EntryKey key{entry.name, seen[entry.name]++};
    byKey[key] = &entry;
    order.push_back(key);
  }
  return byKey;
}

}  // namespace

DiffResult diffBundles(const std::string& pathA, const std::string& pathB, OutputForm form,
                       bool ignoreMtime) {
  BundleFacts a, b;
  if (readBundleFacts(pathA, a) != 0 || readBundleFacts(pathB, b) != 0) return kDiffTrouble;

  std::vector<FactChange> facts;
  const std::vector<Fact> factsA = infoFacts(a), factsB = infoFacts(b);
  for (const char* key : kComparedFacts) {
    // The archive's bytes hold the entry times: its hash says no more than
    // the entries do, compared below.
    if (ignoreMtime && std::string(key) == "archive-sha256") continue;
    const Fact *left = findFact(factsA, key), *right = findFact(factsB, key);
    if (left->value != right->value) facts.push_back({*left, *right});
  }

  std::vector<EntryKey> orderA, orderB;
  const auto entriesA = entriesByKey(a.entries, orderA);
  const auto entriesB = entriesByKey(b.entries, orderB);
  std::vector<const EntryRecord*> added, removed;
  std::vector<EntryChange> changed;
  for (const EntryKey& key : orderA) {
    auto other = entriesB.find(key);
    if (other == entriesB.end()) {
      removed.push_back(entriesA.at(key));
      continue;
    }
    EntryChange change{entriesA.at(key), other->second, false, {}};
    const std::vector<Fact> left = entryFacts(*change.a), right = entryFacts(*change.b);
    for (const auto& [field, content] : kEntryFields) {
      if (ignoreMtime && std::string(field) == "mtime") continue;
      if (findFact(left, field)->value != findFact(right, field)->value) {
        change.fields.push_back(field);
        change.content = change.content || content;
      }
    }
    if (!change.fields.empty()) changed.push_back(std::move(change));
  }
  for (const EntryKey& key : orderB) {
    if (entriesA.find(key) == entriesA.end()) added.push_back(entriesB.at(key));
  }

  const bool same = facts.empty() && added.empty() && removed.empty() && changed.empty();
  if (form.json) {
    // Written as it goes, an entry at a time.
    JsonStream out;
    out.value("format-version", kJsonFormatVersion);
    out.value("a", jsonSafeText(pathA));
    out.value("b", jsonSafeText(pathB));
    out.value("same", same);
    out.beginList("facts");
    for (const FactChange& change : facts) {
      out.item({{"key", change.a.key}, {"a", factJson(change.a)}, {"b", factJson(change.b)}});
    }
    out.endList();
    out.beginList("added");
    for (const EntryRecord* entry : added) out.item(factsObject(entryFacts(*entry)));
    out.endList();
    out.beginList("removed");
    for (const EntryRecord* entry : removed) out.item(factsObject(entryFacts(*entry)));
    out.endList();
    out.beginList("changed");
    for (const EntryChange& change : changed) {
      out.item({{"name", jsonSafeText(change.a->name)},
                {"content", change.content},
                {"fields", change.fields},
                {"a", factsObject(entryFacts(*change.a))},
                {"b", factsObject(entryFacts(*change.b))}});
    }
    out.endList();
    out.end();
    return same ? kDiffSame : kDiffDifferent;
  }

  for (const FactChange& change : facts) {
    printf("%s: %s -> %s\n", change.a.key.c_str(), shown(change.a).c_str(),
           shown(change.b).c_str());
  }
  for (const EntryRecord* entry : removed)
    printf("removed: %s\n", shownText(entry->name, true).c_str());
  for (const EntryRecord* entry : added)
    printf("added: %s\n", shownText(entry->name, true).c_str());
  for (const EntryChange& change : changed) {
    const std::vector<Fact> left = entryFacts(*change.a), right = entryFacts(*change.b);
    std::string details;
    for (const std::string& field : change.fields) {
      if (!details.empty()) details += ", ";
      details +=
          field + " " + shown(*findFact(left, field)) + " -> " + shown(*findFact(right, field));
    }
    printf("changed %s: %s (%s)\n", change.content ? "content" : "metadata",
           shownText(change.a->name, true).c_str(), details.c_str());
  }
  return same ? kDiffSame : kDiffDifferent;
}
