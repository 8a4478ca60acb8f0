// The tree a --dir bundle packs: its files and folders, walked in name
// order below the packed folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct PackEntry {
  std::string name;        // relative to the packed directory; directories end in '/'
  std::string sourcePath;  // where the bytes come from
  bool directory = false;
  // A symbolic link, packed as one: its data is its target.
  bool link = false;
  std::string linkTarget;
  mode_t mode = 0;
  time_t mtime = 0;
  uint64_t size = 0;
};

// A file the packing passes over: the bundle being written, when it lies
// inside the packed tree.
struct PackExclusion {
  dev_t device = 0;
  ino_t inode = 0;
  bool active = false;
};

// Collects the tree below dir, sorted byte-wise by name. Symbolic links are
// packed as links, whatever they point to (one that points outside the tree
// with a warning); with `dereference`, what they point to is packed
// instead, and a link that points nowhere is refused. 1 after a message
// naming the offending path, else 0.
int collectEntries(const std::string& dir, std::vector<PackEntry>& entries,
                   const PackExclusion& exclude = {}, bool dereference = false);
