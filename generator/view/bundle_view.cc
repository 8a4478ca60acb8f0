/*
 * Gathers what can be known of a bundle into one BundleFacts record and turns that into lists of
 * keyed facts, which the text form, the JSON form and the diff share. Reading goes from the opened
 * file to its entries, stub, signature block and hashes, and stops at the first part that cannot
 * be read. A fact that does not apply keeps its key and holds an empty value, so lookups by key
 * still find it. Listing takes a shorter path: it reads the entries without hashing the file.
 */
#include "generator/view/bundle_view.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/fd_io.h"
#include "base/report.h"
#include "generator/bundle/bundle_file.h"
#include "generator/bundle/bundle_manifest.h"
#include "generator/bundle/digest.h"
#include "generator/bundle/stub_identity.h"
#include "generator/view/json_output.h"
#include "payload/layout.h"
#include "payload/reader.h"
#include "payload/stub_note.h"
#include "signing/bundle_check.h"
#include "zip/central_directory.h"
#include "zip/entry_data.h"
#include "zip/entry_listing.h"
#include "zip/entry_names.h"
#include "zip/entry_rule.h"

namespace {

// Reads every entry's record; false after the message when one cannot be read.
bool readEntries(const std::string& path, BundleFile& bundle, std::vector<EntryRecord>& entries) {
  // The location must be filled in already, so callers open the bundle and its archive before
  // coming here.
  const ByteRange archive = archiveRange(bundle.location);
  std::string problem;
  if (!listEntries(bundle.fd, static_cast<int64_t>(archive.offset), archive.length, entries,
                   problem)) {
    // The reason may be empty; the message then ends after the path, without a colon.
    printError("cannot read the entries of '%s'%s%s\n", path.c_str(), problem.empty() ? "" : ": ",
               problem.c_str());
    return false;
  }
  return true;
}

Fact text(const char* key, const std::string& value) { return {key, value}; }
Fact number(const char* key, uint64_t value) { return {key, value}; }
Fact optionalText(const char* key, const std::map<std::string, std::string>& note,
                  const char* noteKey) {
  auto found = note.find(noteKey);
  // A stub without this key in its note gives an empty value, which differs from a key whose text
  // is empty.
  if (found == note.end()) return {key, std::monostate()};
  return {key, found->second};
}

std::string octalMode(uint32_t mode) {
  char text[8];
  // The mask drops the file type and keeps the permissions with setuid, setgid and sticky: 0100644
  // becomes "0644". Four octal digits are the most it can leave, so the buffer suffices.
  snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

std::string methodText(unsigned long method) {
  const std::string name = methodName(method);
  // A method without a name keeps its number, so two unknown methods can be told apart.
  return name == "unknown" ? "method " + std::to_string(method) : name;
}

}  // namespace

// Fills `facts` step by step, so after a return of 1 it may be partly filled and should not be
// used.
int readBundleFacts(const std::string& path, BundleFacts& facts) {
  BundleFile bundle;
  if (openBundleFile(path, bundle) != 0 || openBundleArchive(path, bundle) != 0) return 1;
  facts.location = bundle.location;
  if (!readEntries(path, bundle, facts.entries)) return 1;
  facts.uncompressedSize = 0;
  // Adds up the sizes the entry records state; nothing is unpacked for it.
  for (const EntryRecord& entry : facts.entries) facts.uncompressedSize += entry.size;
  const PayloadLocation& at = bundle.location;
  facts.stub = readStubIdentity(bundle.fd, stubEnd(at));
  if (at.manifestLayout) {
    const StoredSignature stored = readStoredSignature(bundle);
    // An unreadable signature block fails the whole read, unlike in listBundle, which then merely
    // leaves out the signed hashes.
    if (!stored.problem.empty()) {
      printError("'%s': %s\n", path.c_str(), stored.problem.c_str());
      return 1;
    }
    if (at.signedLayout) {
      facts.signer = keyIdText(stored.signature.keyId);
      facts.trustedComment = stored.signature.trustedComment;
    }
    // Hashes the manifest's bytes as stored, before parsing, and for an unsigned bundle that has a
    // manifest as well.
    const ContentHash hash = [&] {
      ContentHasher hasher;
      hasher.add(stored.manifest.data(), stored.manifest.size());
      return hasher.finish();
    }();
    facts.manifestBlake2b = hexText(hash.data(), hash.size());
    Manifest manifest;
    // A manifest that does not parse is no error here: signedHashes just stays empty. Judging the
    // manifest is left to verifyBundle.
    if (parseManifest(stored.manifest, manifest).empty()) {
      for (const ManifestEntry& entry : manifest.entries) {
        // A directory gets an empty text instead of being skipped, so that position i here remains
        // line i of the manifest.
        facts.signedHashes.push_back(entry.directory ? "" : hashText(entry));
      }
    }
  }
  std::vector<std::string> digests;
  // The digests come back in the order of the ranges: whole file, stub, archive. The assignments
  // below depend on it.
  if (!sha256OfRanges(bundle.fd, {{0, at.fileSize}, {0, stubEnd(at)}, archiveRange(at)}, digests)) {
    printSystemError(errno, "cannot read '%s': ", path.c_str());
    return 1;
  }
  facts.bundleSha256 = digests[0];
  facts.stubSha256 = digests[1];
  facts.archiveSha256 = digests[2];
  return 0;
}

std::string builtTimeIso(const std::string& built) {
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  char month[4] = {};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, used = 0;
  // %n stores how many characters were read and is not counted among the 6 results. Comparing it
  // with the length turns away a text with anything after the seconds.
  if (sscanf(built.c_str(), "%3s %d %d, %d:%d:%d%n", month, &day, &year, &hour, &minute, &second,
             &used) != 6 ||
      static_cast<size_t>(used) != built.size()) {
    return built;
  }
  // The month's place in the joined names gives its number: "Dec" is found at 33, and 33 / 3 + 1
  // is 12. A place that is no multiple of 3, as for "anF", straddles two names and is refused.
  // Second 60 is let through for leap seconds.
  const char* found = strstr(kMonths, month);
  if (strlen(month) != 3 || found == nullptr || (found - kMonths) % 3 != 0 || day < 1 || day > 31 ||
      hour > 23 || minute > 59 || second > 60) {
    return built;
  }
  char iso[80];
  snprintf(iso, sizeof iso, "%04d-%02d-%02dT%02d:%02d:%02d", year,
           static_cast<int>(found - kMonths) / 3 + 1, day, hour, minute, second);
  return iso;
}

std::vector<Fact> infoFacts(const BundleFacts& facts) {
  const PayloadLocation& at = facts.location;
  const StubIdentity& stub = facts.stub;
  // The order here is the order --info prints. diffBundles looks its keys up and uses the result
  // without a null check, so a key it compares must be in this list even when its value is empty.
  std::vector<Fact> list = {
      text("layout-version", layout::kLayoutVersion),
      number("stub-size", stubEnd(at)),
      number("archive-offset", at.archiveStart),
      number("archive-size", at.archiveLength),
      number("trailing-bytes", at.trailingCount),
      number("entries", facts.entries.size()),
      number("uncompressed-size", facts.uncompressedSize),
      text("command", at.commandTemplate),
      at.extraToolCommand ? text("extra-tool", *at.extraToolCommand)
                          : Fact{"extra-tool", std::monostate()},
      text("bundle-sha256", facts.bundleSha256),
      text("stub-sha256", facts.stubSha256),
      text("archive-sha256", facts.archiveSha256),
      text("signature", facts.signer.empty() ? "none" : facts.signer),
      facts.manifestBlake2b.empty() ? Fact{"manifest-blake2b", std::monostate()}
                                    : text("manifest-blake2b", facts.manifestBlake2b),
      facts.signer.empty() ? Fact{"trusted-comment", std::monostate()}
                           : text("trusted-comment", facts.trustedComment),
      Fact{"cache", at.cacheable},
      at.cacheable ? text("cache-key", hexText(at.cacheKey.data(), at.cacheKey.size()))
                   : Fact{"cache-key", std::monostate()},
      text("stub-options", stubOptionsText(at.ownOptionsOnly, at.commandOptions)),
      stub.elf ? text("machine", stub.machine) : Fact{"machine", std::monostate()},
      stub.elf ? Fact{"static", stub.staticBinary} : Fact{"static", std::monostate()},
      optionalText("stub-version", stub.note, stub_note::kPackage),
      optionalText("stub-revision", stub.note, stub_note::kRevision),
      [&] {
        // Only the JSON text becomes ISO 8601; the value keeps the banner's wording, which the
        // diff compares. Without the note key there is no string to convert, and the fact stays
        // empty.
        Fact built = optionalText("stub-built", stub.note, stub_note::kBuilt);
        if (const auto* text = std::get_if<std::string>(&built.value)) {
          built.jsonText = builtTimeIso(*text);
        }
        return built;
      }(),
      optionalText("stub-layout-version", stub.note, stub_note::kLayout),
      optionalText("stub-features", stub.note, stub_note::kFeatures),
  };
  return list;
}

std::vector<Fact> entryFacts(const EntryRecord& entry) {
  // The diff takes its entry fields from this list, again without a null check, so the keys it
  // names must stay. Mode 0 counts as no mode recorded, and a target is given for links alone.
  return {
      text("name", entry.name),
      entry.mode == 0 ? Fact{"mode", std::monostate()} : text("mode", octalMode(entry.mode)),
      text("type", entry.type),
      number("size", entry.size),
      number("compressed-size", entry.compressedSize),
      text("method", methodText(entry.method)),
      text("crc32",
           [&] {
             // Eight digits and the terminator; zeros pad a small value, so 0x1a2b reads
             // "00001a2b".
             char hex[9];
             snprintf(hex, sizeof hex, "%08x", entry.crc32);
             return std::string(hex);
           }()),
      entry.mtimeValid ? text("mtime", entry.mtime) : Fact{"mtime", std::monostate()},
      number("dos-time", entry.dosTime),
      Fact{"unsafe", entry.unsafe},
      entry.aliasOf.empty() ? Fact{"alias-of", std::monostate()} : text("alias-of", entry.aliasOf),
      entry.type == "link" ? text("target", entry.target) : Fact{"target", std::monostate()},
  };
}

int printBundleInfo(const std::string& path, OutputForm form) {
  BundleFacts facts;
  if (readBundleFacts(path, facts) != 0) return 1;
  const std::vector<Fact> list = infoFacts(facts);
  if (form.json) {
    Json document = {{"format-version", kJsonFormatVersion}};
    document.update(factsObject(list));
    printJson(document);
    return 0;
  }
  for (const Fact& fact : list) {
    // The text form leaves out facts that do not apply instead of printing an empty line for them.
    if (std::holds_alternative<std::monostate>(fact.value)) continue;
    printf("%s: %s\n", fact.key.c_str(), factText(fact).c_str());
  }
  return 0;
}

int printBuildResult(const std::string& path) {
  // Reads the written bundle back from disk, so the report describes the file itself and not what
  // the build meant to write.
  BundleFacts facts;
  if (readBundleFacts(path, facts) != 0) return 1;
  Json document = {{"format-version", kJsonFormatVersion},
                   {"path", jsonSafeText(path)},
                   {"size", facts.location.fileSize}};
  const Json info = factsObject(infoFacts(facts));
  for (const char* key :
       {"bundle-sha256", "archive-sha256", "entries", "machine", "layout-version"}) {
    // A key the facts lack is written as null, so scripts find the same keys in every document.
    document[key] = info.contains(key) ? info[key] : Json(nullptr);
  }
  printJson(document);
  return 0;
}

int listBundle(const std::string& path, OutputForm form) {
  BundleFile bundle;
  std::vector<EntryRecord> entries;
  if (openBundleFile(path, bundle) != 0 || openBundleArchive(path, bundle) != 0 ||
      !readEntries(path, bundle, entries)) {
    return 1;
  }
  if (form.json) {
    // A signed bundle's entries with the hash their manifest line signs.
    Manifest manifest;
    bool signedList = false;
    if (bundle.location.signedLayout) {
      const StoredSignature stored = readStoredSignature(bundle);
      // If the block cannot be read or parsed, the entries are still listed, but without the
      // signed-blake2b key.
      signedList = stored.problem.empty() && parseManifest(stored.manifest, manifest).empty();
    }
    // Written as it goes, an entry at a time.
    JsonStream out;
    out.value("format-version", kJsonFormatVersion);
    out.beginList("entries");
    for (size_t i = 0; i < entries.size(); ++i) {
      Json entry = factsObject(entryFacts(entries[i]));
      if (signedList) {
        // Entries and manifest lines are paired by position, not by name, so both must be in the
        // same order. A directory, or an entry past the manifest's last line, gets null.
        const bool lined = i < manifest.entries.size() && !manifest.entries[i].directory;
        entry["signed-blake2b"] = lined ? Json(hashText(manifest.entries[i])) : Json(nullptr);
      }
      out.item(entry);
    }
    out.endList();
    out.end();
    return 0;
  }
  for (const EntryRecord& entry : entries) printf("%s\n", listingLine(entry).c_str());
  return 0;
}
