// Whether a tree unpacked earlier is still what the bundle's archive makes:
// the check of a reused tree, read from the bundle itself, never from a copy.
#pragma once

#include <cstdint>
#include <string>

#include "payload/reader.h"

enum class TreeCheck {
  kWhole,       // every entry there, of its type, size, mode and time
  kChanged,     // something differs or is missing: `difference` names it
  kUnplanned,   // the records cannot be read, or name a method a fresh run stops at
  kRefused,     // a record differs from the signed manifest (after its "-E- " line)
  kInterrupted  // a stopping signal arrived
};

struct TreeFacts {
  uint64_t entries = 0;
  uint64_t bytes = 0;  // the files' recorded sizes
  std::string difference;
};

// Reads the central directory of the archive inside the bundle (a signed
// one's held to its manifest, as extraction holds it) and holds the tree at
// `treeFd` to the entries a fresh run unpacks: one fstatat per entry, the
// last of several with one path counting. Regular files must be ours with
// their recorded size, time and (when recorded) mode; directories must be
// directories.
TreeCheck checkUnpackedTree(const OpenedBundle& bundle, const PayloadInfo& payload, int treeFd,
                            TreeFacts& facts);
