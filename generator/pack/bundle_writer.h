// Writes a bundle: a copy of the stub, the archive, and the payload fields
// behind it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "generator/pack/tree_walk.h"
#include "signing/stub_options.h"

// libdeflate's levels: 1 to 12, 0 stores; by default a level for each file
// (zip_packer.h).
inline constexpr int kDefaultLevel = -1;
inline constexpr int kMaxLevel = 12;

struct BundleOptions {
  std::string commandTemplate;
  std::optional<std::string> extraTool;
  std::string directory;  // pack this tree, or
  std::string zipFile;    // take this archive byte for byte
  std::string stubPath;
  // The machine the stub must be built for ("x86-64", "aarch64"); empty
  // takes any known machine.
  std::string machine;
  std::string outputPath;
  int level = kDefaultLevel;
  int jobs = 0;  // compressing threads; 0: one per CPU the generator may use
  // Signs the bundle with this minisign secret key, when not empty.
  std::string secretKey;
  std::string keyPasswordFile;
  std::string trustedComment;  // empty: defaultTrustedComment
  // Later runs may reuse the unpacked tree: a cache record names the archive.
  bool cache = false;
  // --dir packs what symbolic links point to, not the links.
  bool dereference = false;
  // --stub-options sfx-only: the stub takes only its own "--sfx-" options.
  bool ownOptionsOnly = false;
  // --stub-options caller-dir, path=DIRS.
  CommandOptions commandOptions;
};

// 0; 1 after a message, for inputs that cannot be read or packed; 2 after a
// message, for a bundle that could never run (an empty or unrunnable
// template, a stub that is a bundle, a SOURCE_DATE_EPOCH that is no
// number). OUT is replaced only by a complete bundle.
// With `packed`, the entries of the tree it packed (none for --zip).
int writeBundle(const BundleOptions& options, std::vector<PackEntry>* packed = nullptr);

// The payload bytes that follow an archive of archiveLength bytes: command
// section, length field, optional extra-tool block and version trailer.
// Texts longer than a field are cut; writeBundle refuses them before.
std::string payloadTail(const std::string& commandTemplate, uint32_t archiveLength,
                        const std::optional<std::string>& extraTool, bool cacheable = false,
                        bool ownOptionsOnly = false, const CommandOptions& commandOptions = {});
