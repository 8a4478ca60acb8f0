#include "generator/cli/command_line.h"

#include <getopt.h>

#include "generator/cli/options_table.h"

using option_rows::kRowCount;
using option_rows::kRows;

namespace {

// getopt's value for row i: its letter, or a number past every letter.
int optionValue(size_t i) { return kRows[i].letter != 0 ? kRows[i].letter : 256 + int(i); }

struct GetoptTables {
  std::vector<option> longOptions;
  std::string shortOptions = ":";  // ':' reports a missing value apart
};

GetoptTables getoptTables() {
  GetoptTables tables;
  for (size_t i = 0; i < kRowCount; ++i) {
    const OptionRow& row = kRows[i];
    tables.longOptions.push_back(
        {row.longName, row.takesValue ? required_argument : no_argument, nullptr, optionValue(i)});
    if (row.letter != 0) {
      tables.shortOptions += row.letter;
      if (row.takesValue) tables.shortOptions += ':';
    }
  }
  // getopt_long finds the end of the table by this all-zero row.
  tables.longOptions.push_back({nullptr, 0, nullptr, 0});
  return tables;
}

// The row of getopt's value, or kRowCount.
size_t rowOf(int value) {
  for (size_t i = 0; i < kRowCount; ++i) {
    if (optionValue(i) == value) return i;
  }
  return kRowCount;
}

// Returns the lowest mode in the row's set. The set must not be empty, since only a set bit ends
// the loop.
GeneratorMode modeOf(const OptionRow& row) {
  for (int m = 0;; ++m) {
    if (row.modes & (ModeSet{1} << m)) return static_cast<GeneratorMode>(m);
  }
}

// "--info, --list and --diff": the options that name a mode, but help and version.
std::string modeOptionList() {
  std::vector<std::string> names;
  for (const OptionRow& row : kRows) {
    const GeneratorMode mode = row.selectsMode ? modeOf(row) : GeneratorMode::kMake;
    if (row.selectsMode && mode != GeneratorMode::kHelp && mode != GeneratorMode::kVersion) {
      names.push_back(std::string("--") + row.longName);
    }
  }
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    // Three names come out as "--a, --b and --c", two as "--a and --b".
    list += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  }
  return list;
}

}  // namespace

std::string parseCommandLine(int argc, char** argv, GeneratorOptions& options) {
  options = {};
  bool modeGiven = false;
  const GetoptTables tables = getoptTables();
  opterr = 0;
  optind = 0;  // a fresh scan, however often this is called
  int c;
  while ((c = getopt_long(argc, argv, tables.shortOptions.c_str(), tables.longOptions.data(),
                          nullptr)) != -1) {
    if (c == ':') return std::string("option '") + argv[optind - 1] + "' needs a value";
    const size_t i = rowOf(c);
    if (i == kRowCount) return std::string("unknown option '") + argv[optind - 1] + "'";
    const OptionRow& row = kRows[i];
    if (row.selectsMode) {
      const GeneratorMode mode = modeOf(row);
      if (mode == GeneratorMode::kHelp || mode == GeneratorMode::kVersion) {
        options.mode = mode;
        return "";
      }
      if (modeGiven) return "give one of " + modeOptionList();
      modeGiven = true;
      options.mode = mode;
    } else {
      options.given |= uint64_t{1} << i;
    }
    std::string problem = row.take(options, optarg);
    if (!problem.empty()) return problem;
  }
  for (int i = optind; i < argc; ++i) options.operands.push_back(argv[i]);
  // --sbom without a build's --cmd names the bundle to view.
  constexpr uint64_t sbom = optionBit("sbom"), cmd = optionBit("cmd");
  if (options.mode == GeneratorMode::kMake && (options.given & sbom) && !(options.given & cmd)) {
    options.mode = GeneratorMode::kSbom;
    options.operands.insert(options.operands.begin(), options.sbomPath);
  }
  return "";
}

std::string misplacedOption(uint64_t given, ModeSet accepted) {
  const OptionRow* first = nullptr;
  for (size_t i = 0; i < kRowCount; ++i) {
    const OptionRow& row = kRows[i];
    if (!(given & (uint64_t{1} << i)) || (row.modes & accepted) != 0) continue;
    // On equal ranks the row that comes first in the table stays.
    if (first == nullptr || row.rank < first->rank) first = &row;
  }
  return first == nullptr ? "" : first->misplaced;
}

std::string optionsHelp() {
  constexpr size_t kHelpColumn = 25;
  std::string text;
  for (const OptionRow& row : kRows) {
    std::string line = row.letter != 0 ? std::string("  -") + row.letter + ", --" : "      --";
    line += row.longName;
    if (*row.shownValue != '\0') line += std::string(" ") + row.shownValue;
    // The help text starts at column 25 if two spaces still fit before it: "  -o, --output FILE"
    // has 19 characters and gets 6 spaces. A longer line gets just two, and its text starts
    // further right.
    line += line.size() + 2 <= kHelpColumn ? std::string(kHelpColumn - line.size(), ' ') : "  ";
    for (const char* c = row.help; *c != '\0'; ++c) {
      line += *c;
      if (*c == '\n') line.append(kHelpColumn, ' ');
    }
    text += line + "\n";
    if (row.groupEnds) text += "\n";
  }
  return text;
}
