// A depfile in the form `gcc -MD -MP` writes one, which make and ninja
// read: the bundle depends on every input the build read, and each input
// is a target of its own with no rule, so that a removed one is no error.
#pragma once

#include <string>
#include <vector>

#include "generator/pack/bundle_writer.h"

// What a build read: the tree's folder and entries (or the zip), the stub,
// the key and its password file.
std::vector<std::string> buildInputs(const BundleOptions& options,
                                     const std::vector<PackEntry>& packed);
// The depfile's text; empty when a path cannot be written in one (a line
// end in it).
std::string depfileText(const std::string& target, const std::vector<std::string>& inputs);
// Writes it to `path`, replaced whole: 0, or 1 after a message.
int writeDepfile(const std::string& path, const std::string& target,
                 const std::vector<std::string>& inputs);
