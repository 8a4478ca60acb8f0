// Packs a directory tree into a zip archive written at the current position
// of an open file descriptor, with offsets relative to where the archive begins.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct PackEntry {
  std::string name;        // relative to the packed directory; directories end in '/'
  std::string sourcePath;  // where the bytes come from (links already followed)
  bool directory = false;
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
// followed. 1 after a message naming the offending path, else 0.
int collectEntries(const std::string& dir, std::vector<PackEntry>& entries,
                   const PackExclusion& exclude = {});

// The level a file of `size` bytes is deflated at, for the level asked for:
// that one, or for the default (a negative level) 8 below 256 KiB and 7 from
// there. On many cores the largest files decide the time: the higher levels
// take three to ten times as long on text for a few tenths of a percent.
int levelForFile(int level, uint64_t size);

// Writes the entries as a zip archive into `out` from its current position,
// and leaves that position after the archive. Files are deflated at
// levelForFile (0 stores them), on `threads` threads; what does not shrink
// is stored. The bytes are the same whatever the number of threads.
// `archiveSize` receives the bytes written. 1 after a message, else 0.
int writeZipArchive(const std::vector<PackEntry>& entries, int out, int level, int threads,
                    uint64_t& archiveSize);
