// How the stub runs the command beyond its template (generator
// --stub-options caller-dir and path=DIRS), and the list of the stub's
// options as --info, --stub-options and manifests name them. The layout
// holds the options after the template's NUL in the command section
// (payload/layout.h), a word each ("caller-dir", "path=DIRS"); older
// bundles hold NULs there.
#pragma once

#include <string>

struct CommandOptions {
  bool callerDir = false;  // the command starts where the bundle was started
  std::string pathDirs;    // folders of the tree, ':'-separated, put in front of PATH
  bool operator==(const CommandOptions&) const = default;
};
inline constexpr char kCallerDirWord[] = "caller-dir";
inline constexpr char kPathWordPrefix[] = "path=";

// As --info shows them ("all" or "sfx-only", then ",caller-dir" and
// ",path=DIRS"), or, with `listOnly`, as --stub-options and manifests list
// them (without "all"; empty for none).
std::string stubOptionsText(bool ownOptionsOnly, const CommandOptions& options,
                            bool listOnly = false);
// A list as stubOptionsText(..., true) writes it: "sfx-only", "caller-dir",
// "path=DIRS", each at most once and in that order, ','-separated. False
// for anything else (an empty list too).
bool readStubOptionsList(const std::string& list, bool& ownOptionsOnly, CommandOptions& options);
