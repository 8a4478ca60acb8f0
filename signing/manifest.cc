/*
 * Turns a manifest into text and back, and words the refusals for an archive that does not match
 * it. Writer and reader mirror each other: the reader takes only the escapes, digit case and line
 * order that the writer produces, so a change to one needs the same change in the other. A central
 * directory record is first brought into the form of a parsed entry line, then compared with the
 * line at its own position; a separate check on the number of records finds lines left over.
 * Checks answer with a string that is empty when nothing is wrong. Content hashes are carried and
 * printed here, but not compared.
 */
#include "signing/manifest.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/report.h"
#include "signing/signature.h"
#include "zip/entry_names.h"
#include "zip/entry_rule.h"

namespace {

// Compared with the whole first line, number included, so a text that starts "qzv-sfx manifest 2"
// is refused before anything else is read.
constexpr char kHeader[] = "qzv-sfx manifest 1";

// A line end or a field's end could be forged by the others.
bool needsEscape(unsigned char c) { return c < ' ' || c == '\\' || c == 0x7F; }

// A line end becomes "\0A" and a backslash "\5C"; spaces and bytes from 0x80 up stay as they are.
// The loop variable must be unsigned: as a negative char, a UTF-8 byte such as 0xC3 would compare
// below ' ' and be escaped too.
std::string escaped(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (needsEscape(c)) {
      // Room for the backslash, two digits and the terminating NUL, which is all that one unsigned
      // byte can need.
      char code[4];
      snprintf(code, sizeof code, "\\%02X", c);
      out += code;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Digits of one case only, so that a text has one spelling.
int digitValue(char c, bool upper) {
  // Escapes are read with `upper`, hashes and numbers without: 'F' gives 'F' - 'A' + 10 = 15 in an
  // escape and -1 in a hash.
  if (c >= '0' && c <= '9') return c - '0';
  const char a = upper ? 'A' : 'a';
  if (c >= a && c <= a + 5) return c - a + 10;
  return -1;
}

// Only the form escaped() writes: one text has one spelling.
bool unescaped(std::string_view text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != '\\') {
      if (needsEscape(c)) return false;
      out += static_cast<char>(c);
      continue;
    }
    // Both digits must be there: in "x\0" the backslash is at 1 and the size is 3, so 1 + 2 >= 3
    // refuses the cut escape.
    if (i + 2 >= text.size()) return false;
    const int high = digitValue(text[i + 1], true), low = digitValue(text[i + 2], true);
    if (high < 0 || low < 0) return false;
    const unsigned char value = static_cast<unsigned char>(high * 16 + low);
    // "\41" would be 'A', which escaped() writes plainly. Taking it would give one name two
    // spellings.
    if (!needsEscape(value)) return false;
    out += static_cast<char>(value);
    // Skips the two digits; the loop's own step then leaves the second one behind.
    i += 2;
  }
  return true;
}

// Takes exactly two lowercase digits per byte. On a bad digit the bytes in front of it are already
// in `out`, so a caller must not use `out` after false.
bool hexBytes(std::string_view text, uint8_t* out, size_t size) {
  if (text.size() != size * 2) return false;
  for (size_t i = 0; i < size; ++i) {
    const int high = digitValue(text[2 * i], false), low = digitValue(text[2 * i + 1], false);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}

// A number in `base` (lowercase hexadecimal) without sign, leading zeros
// or overflow.
bool number(std::string_view text, int base, uint64_t& value) {
  // "0" passes, while "" and "00" do not. `value` may hold a partial number after false.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  value = 0;
  for (char c : text) {
    const int digit = digitValue(c, false);
    // digitValue() knows 'a' to 'f' whatever the base, so this is what refuses '8' in an octal
    // mode and 'a' in a decimal size.
    if (digit < 0 || digit >= base) return false;
    const uint64_t b = static_cast<uint64_t>(base);
    // Tested before multiplying, since unsigned arithmetic would wrap silently. In base 10 with
    // 1844674407370955161 read so far, a digit 5 still fits and gives 2^64 - 1; for a digit 6 the
    // limit is 1844674407370955160, and the number is refused.
    if (value > (UINT64_MAX - static_cast<uint64_t>(digit)) / b) return false;
    value = value * b + static_cast<uint64_t>(digit);
  }
  return true;
}

// Splits a line at its first `count` - 1 spaces: the last field is the
// rest, spaces and all.
std::vector<std::string_view> fields(std::string_view line, size_t count) {
  // With a count of 3, "a b c d" gives "a", "b" and "c d", which is how a name keeps its spaces.
  // Too few spaces give fewer fields, which the caller must check, and two spaces in a row give an
  // empty one. The views point into the caller's line.
  std::vector<std::string_view> out;
  size_t at = 0;
  while (out.size() + 1 < count) {
    const size_t space = line.find(' ', at);
    if (space == std::string_view::npos) break;
    out.push_back(line.substr(at, space - at));
    at = space + 1;
  }
  out.push_back(line.substr(at));
  return out;
}

std::string lineError(size_t number, const char* what) {
  return "line " + std::to_string(number) + ": " + what;
}

// One entry line: "f|d|l MODE SIZE DOSTIME[/UTC] METHOD COMPRESSED HASH NAME".
bool parseEntryLine(std::string_view line, ManifestEntry& entry) {
  const std::vector<std::string_view> parts = fields(line, 8);
  uint64_t mode = 0, time = 0, method = 0, utc = 0;
  // The size is tested here already because parts[3] must exist before it is searched. Without a
  // slash the position is npos, and substr(0, npos) below is then the whole field.
  const size_t slash = parts.size() == 8 ? parts[3].find('/') : std::string_view::npos;
  const bool utcGiven = slash != std::string_view::npos;
  // The size test comes first, so that the later ones can index the fields. The ranges are checked
  // on 64-bit values, before the casts below could cut them: mode 177777 is 0xFFFF and passes,
  // 200000 is 65536 and does not.
  if (parts.size() != 8 || (parts[0] != "f" && parts[0] != "d" && parts[0] != "l") ||
      !number(parts[1], 8, mode) || mode > 0xFFFF || !number(parts[2], 10, entry.size) ||
      !number(parts[3].substr(0, slash), 16, time) || time > 0xFFFFFFFF ||
      (utcGiven && (!number(parts[3].substr(slash + 1), 16, utc) || utc > 0xFFFFFFFF)) ||
      !number(parts[4], 10, method) || method > 0xFFFF ||
      !number(parts[5], 10, entry.compressedSize) || !unescaped(parts[7], entry.name)) {
    return false;
  }
  entry.directory = parts[0] == "d";
  entry.link = parts[0] == "l";
  entry.mode = static_cast<uint32_t>(mode);
  // A link is what its mode makes one: no record matches a line of
  // another mode.
  if (entry.link && !isLinkMode(entry.mode)) return false;
  entry.dosTime = static_cast<uint32_t>(time);
  // The field holds the 32 bits of a signed time: "ffffffff" becomes -1, which manifestText()
  // casts back and writes as "ffffffff" again.
  if (utcGiven) entry.utcTime = static_cast<int32_t>(static_cast<uint32_t>(utc));
  entry.method = static_cast<uint16_t>(method);
  std::string_view hash = parts[6];
  // No plain hash can be mistaken for this form, as 't' is not a hexadecimal digit. A directory's
  // field is left whole, so "tree22:-" fails the comparison with "-" below.
  if (!entry.directory && hash.substr(0, 4) == "tree") {
    const size_t colon = hash.find(':');
    uint64_t shift = 0;
    // In "tree22:" the colon is at 6, so the shift is the 2 characters from 4 on. The range of 20
    // to 40 fits the 8 bits it is stored in and keeps out 0, which marks a hash without leaves.
    if (colon == std::string_view::npos || !number(hash.substr(4, colon - 4), 10, shift) ||
        shift < kSmallestLeafShift || shift > kLargestLeafShift) {
      return false;
    }
    entry.leafShift = static_cast<uint8_t>(shift);
    hash = hash.substr(colon + 1);
  }
  return entry.directory ? hash == "-" : hexBytes(hash, entry.hash.data(), entry.hash.size());
}

}  // namespace

// parseManifest() expects the lines in exactly this order, and an optional fact that is absent
// writes no line at all. Free text goes through escaped(), so none of it can start a line of its
// own.
std::string manifestText(const Manifest& manifest) {
  std::string text = std::string(kHeader) + "\n";
  text += "layout " + escaped(manifest.layoutVersion) + "\n";
  text += "stub blake2b-256 " + hexText(manifest.stubHash.data(), manifest.stubHash.size()) + "\n";
  text += "command " + escaped(manifest.command) + "\n";
  if (manifest.extraTool) text += "extra-tool " + escaped(*manifest.extraTool) + "\n";
  if (manifest.cacheKey) {
    text +=
        "cache blake2b-256 " + hexText(manifest.cacheKey->data(), manifest.cacheKey->size()) + "\n";
  }
  if (const std::string options =
          stubOptionsText(manifest.ownOptionsOnly, manifest.commandOptions, true);
      !options.empty()) {
    text += "stub-options " + escaped(options) + "\n";
  }
  text += "entries " + std::to_string(manifest.entries.size()) + "\n";
  for (const ManifestEntry& entry : manifest.entries) {
    // Holds only numbers, whose length is bounded: the first piece is at most 1 + 11 + 20 + 8
    // characters and three spaces, 43 in all. Names have no such bound and are appended to the
    // string directly.
    char facts[128];
    snprintf(facts, sizeof facts, "%c %" PRIo32 " %" PRIu64 " %" PRIx32,
             entry.directory ? 'd'
             : entry.link    ? 'l'
                             : 'f',
             entry.mode, entry.size, entry.dosTime);
    text += facts;
    if (entry.utcTime) {
      snprintf(facts, sizeof facts, "/%" PRIx32, static_cast<uint32_t>(*entry.utcTime));
      text += facts;
    }
    snprintf(facts, sizeof facts, " %u %" PRIu64 " ", static_cast<unsigned>(entry.method),
             entry.compressedSize);
    text += facts;
    text += hashText(entry);
    text += " " + escaped(entry.name) + "\n";
  }
  return text;
}

std::string hashText(const ManifestEntry& entry) {
  if (entry.directory) return "-";
  const std::string hex = hexText(entry.hash.data(), entry.hash.size());
  return entry.leafShift == 0 ? hex : "tree" + std::to_string(entry.leafShift) + ":" + hex;
}

std::string parseManifest(std::string_view text, Manifest& manifest, uint64_t maxEntries) {
  // Nothing of an earlier parse survives. After an error the manifest may hold the facts read up
  // to then, so only an empty result makes it usable.
  manifest = Manifest{};
  // This lets nextLine() rely on finding a line end after `at`. An empty text passes here and is
  // refused at the header, as it has no line to offer.
  if (!text.empty() && text.back() != '\n') return "it does not end with a line end";
  // The lines are taken one at a time: a hostile manifest of many short
  // lines costs no more than its entries, and those are bounded.
  size_t at = 0, next = 0;
  std::string_view line;
  auto nextLine = [&]() {
    if (at >= text.size()) return false;
    const size_t end = text.find('\n', at);
    line = text.substr(at, end - at);
    at = end + 1;
    ++next;
    return true;
  };
  // True while `line` holds a line nobody has taken. This lookahead of one line lets take() try an
  // optional key and leave the line for the next key when it does not match.
  bool pending = nextLine();
  size_t taken = 0;  // the number of the line take() took last
  auto take = [&](const char* key, std::string_view& value) {
    if (!pending) return false;
    const size_t keyLength = strlen(key);
    // The space must follow the key directly, so "commands x" is no "command" line. "command "
    // with nothing after it is one, with an empty value.
    if (line.substr(0, keyLength) != key || line.size() == keyLength || line[keyLength] != ' ') {
      return false;
    }
    value = line.substr(keyLength + 1);
    // Must be noted before nextLine() moves `next` on; the optional lines below name their errors
    // by it.
    taken = next;
    pending = nextLine();
    return true;
  };
  // The number of the line a take() failed at (one past the last at the end).
  auto failed = [&]() { return pending ? next : next + 1; };
  if (!pending || line != kHeader) return "it is not a manifest of this format";
  pending = nextLine();
  std::string_view value;
  if (!take("layout", value) || !unescaped(value, manifest.layoutVersion)) {
    return lineError(failed(), "no layout version");
  }
  if (!take("stub", value) || value.substr(0, 12) != "blake2b-256 " ||
      !hexBytes(value.substr(12), manifest.stubHash.data(), manifest.stubHash.size())) {
    return lineError(failed(), "no stub hash");
  }
  if (!take("command", value) || !unescaped(value, manifest.command)) {
    return lineError(failed(), "no command");
  }
  // The optional lines may each be absent but not change places or repeat: an "extra-tool" line
  // after "cache" is taken by none of the keys left and ends at "no entry count".
  if (take("extra-tool", value)) {
    std::string extra;
    // Read into a local first, so that extraTool is set only by a valid line. An empty value still
    // sets it, which is not the same as having no line.
    if (!unescaped(value, extra)) return lineError(taken, "the extra tool is not escaped");
    manifest.extraTool = extra;
  }
  if (take("cache", value)) {
    ContentHash key;
    if (value.substr(0, 12) != "blake2b-256 " ||
        !hexBytes(value.substr(12), key.data(), key.size())) {
      return lineError(taken, "not a cache key");
    }
    manifest.cacheKey = key;
  }
  if (take("stub-options", value)) {
    std::string list;
    if (!unescaped(value, list) ||
        !readStubOptionsList(list, manifest.ownOptionsOnly, manifest.commandOptions)) {
      return lineError(taken, "not a list of stub options");
    }
  }
  uint64_t count = 0;
  if (!take("entries", value) || !number(value, 10, count)) {
    return lineError(failed(), "no entry count");
  }
  // What is left is the entry lines: as many as the count says.
  const uint64_t left = pending
                            ? 1 + static_cast<uint64_t>(std::count(
                                      text.begin() + static_cast<ptrdiff_t>(at), text.end(), '\n'))
                            : 0;
  // With two entry lines, the first is already in `line` and one line end remains after `at`, so
  // `left` is 1 + 1 = 2.
  if (count != left) return "its entry count is not its number of entry lines";
  // Both checks stand before reserve(): a huge count over a few lines is refused by the first, so
  // memory is asked for only in proportion to lines that exist and within the caller's bound.
  if (count > maxEntries) return "it lists more entries than its archive can hold";
  manifest.entries.reserve(count);
  for (; pending; pending = nextLine()) {
    ManifestEntry entry;
    // `next` still belongs to `line` here, since the loop moves on only after the entry is stored.
    if (!parseEntryLine(line, entry)) return lineError(next, "not an entry line");
    manifest.entries.push_back(std::move(entry));
  }
  return "";
}

// Reports only the first difference, in the order tested here. The recorded value is named first
// and the manifest's after "signed as" or "recorded as", so swapping the two arguments would turn
// the message round.
std::string entryDifference(const ManifestEntry& signedEntry, const ManifestEntry& recorded,
                            bool signedManifest) {
  const std::string as = signedManifest ? "signed" : "recorded";
  // Takes numbers and fixed words only; the longest message, with two sizes of 20 digits, stays
  // under 100 characters. Names go through shownText() into a string.
  char text[160];
  if (signedEntry.name != recorded.name) {
    return "its name is " + as + " as '" + shownText(signedEntry.name) + "'";
  }
  if (signedEntry.directory != recorded.directory || signedEntry.link != recorded.link) {
    return "it is " + as +
           (signedEntry.directory ? " as a directory"
            : signedEntry.link    ? " as a link"
                                  : " as a file");
  }
  if (signedEntry.mode != recorded.mode) {
    snprintf(text, sizeof text, "its mode is %06" PRIo32 ", %s as %06" PRIo32, recorded.mode,
             as.c_str(), signedEntry.mode);
    return text;
  }
  if (signedEntry.size != recorded.size) {
    snprintf(text, sizeof text, "its size is %" PRIu64 " bytes, %s as %" PRIu64, recorded.size,
             as.c_str(), signedEntry.size);
    return text;
  }
  // The UTC times are optionals: one given and one absent differ as well, even when the MS-DOS
  // times agree.
  if (signedEntry.dosTime != recorded.dosTime || signedEntry.utcTime != recorded.utcTime) {
    return "its time differs from the " + as + " one";
  }
  if (signedEntry.method != recorded.method) {
    snprintf(text, sizeof text, "its compression method is %u, %s as %u",
             static_cast<unsigned>(recorded.method), as.c_str(),
             static_cast<unsigned>(signedEntry.method));
    return text;
  }
  if (signedEntry.compressedSize != recorded.compressedSize) {
    snprintf(text, sizeof text, "its compressed size is %" PRIu64 " bytes, %s as %" PRIu64,
             recorded.compressedSize, as.c_str(), signedEntry.compressedSize);
    return text;
  }
  // The hash and its leaf size are passed over on purpose: manifestEntryOf() cannot fill them from
  // a record, so comparing them would refuse sound entries.
  return "";
}

ManifestEntry manifestEntryOf(const CentralRecord& record) {
  ManifestEntry entry;
  entry.name = record.name;
  // The name alone decides on a directory, and it goes before the mode: a directory's name with a
  // link's mode gives a directory, so the two flags are not both set.
  entry.directory = isDirectoryName(record.name);
  entry.link = !entry.directory && isLinkMode(recordedMode(record.externalAttributes));
  entry.mode = recordedMode(record.externalAttributes);
  entry.size = record.size;
  entry.dosTime = record.dosDate;
  entry.utcTime = record.utcTime;
  entry.method = record.method;
  entry.compressedSize = record.compressedSize;
  return entry;
}

std::string signedRecordRefusal(const Manifest& manifest, size_t index,
                                const ManifestEntry& recorded, const std::string& signer) {
  const std::string manifestName = manifestNameOf(signer);
  // Records are matched by position, not by name, so two entries that changed places are refused
  // for their names. A record past the last line has nothing to be compared with.
  if (index >= manifest.entries.size()) {
    return "Entry '" + shownText(recorded.name) + "' is not in " + manifestName + "\n";
  }
  const std::string difference =
      entryDifference(manifest.entries[index], recorded, !signer.empty());
  if (difference.empty()) return "";
  return "Entry '" + shownText(recorded.name) + "' differs from " + manifestName + ": " +
         difference + "\n";
}

std::string missingSignedRecords(const Manifest& manifest, uint64_t records,
                                 const std::string& signer) {
  // `records` is a count and so also the index of the first line without a record: with 1 record
  // for 2 lines, entries[1] is named. This looks at the number only; the records themselves are
  // held to their lines by signedRecordRefusal().
  if (records >= manifest.entries.size()) return "";
  return "Entry '" + shownText(manifest.entries[records].name) + "' of " + manifestNameOf(signer) +
         " is missing from the archive\n";
}

std::string manifestNameOf(const std::string& signer) {
  return signer.empty() ? "the bundle's manifest" : "the manifest signed by " + signer;
}

const char* contentDifference(bool signedManifest) {
  return signedManifest ? "its content is not the signed content"
                        : "its content is not the content it records";
}

std::string contentRefusal(const std::string& name, const std::string& signer) {
  // `signer` picks both the manifest's name and the wording of the difference, so the two agree on
  // whether there is a signature.
  return "Entry '" + shownName(name) + "' differs from " + manifestNameOf(signer) + ": " +
         contentDifference(!signer.empty());
}
