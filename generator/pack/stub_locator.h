// Where the generator finds the stub to copy when --stub is not given.
#pragma once

#include <string>
#include <vector>

// Where the Debian package installs the stub: data, not a command.
inline constexpr char kInstalledStubDir[] = "/usr/lib/qzv-sfx";

// Where the stub for `machine` is looked for, in this order: beside this
// program, in ../lib/qzv-sfx from there, in kInstalledStubDir, and in the
// source tree's ../build-MACHINE from there. Each place holds
// "sfx_stub-MACHINE", or for the host's machine "sfx_stub" too.
std::vector<std::string> stubCandidates(const std::string& machine);

// The first candidate that exists and is a stub for `machine`; empty when
// none is.
std::string defaultStubPath(const std::string& machine);

// The stub for `machine` (the host's when empty) into `path`: 0, or 1
// after a message that lists the places looked at.
int locateStub(std::string& machine, std::string& path);

// A sanitizer build cannot link its stub static; its own tests set
// SFX_ALLOW_DYNAMIC_STUB to take it. Release builds know no such thing.
bool dynamicStubAllowed();
