// The generator's command line, read into one record: what to do, with
// which options and bundles. Every option is one row of the table in
// options_table.h; getopt's tables, the record of what was given, the
// messages for options given where they do nothing, and --help are all made
// from the rows. A usage error comes back as its text, for the caller to
// print with the usage lines.
#pragma once

#include <cstdint>
#include <string>

#include "generator/cli/generator_options.h"

// Reads argv. Empty, or the usage error's text. --help and --version end
// the reading where they stand, as they always did.
std::string parseCommandLine(int argc, char** argv, GeneratorOptions& options);

// The options that do nothing in a mode that takes `accepted`: the usage
// error of the first by rank, or empty.
std::string misplacedOption(uint64_t given, ModeSet accepted);

// The option rows' part of --help.
std::string optionsHelp();
