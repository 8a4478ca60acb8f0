// Paths below a folder the caller opened, reached one level at a time and
// never through a symbolic link: what is made, written or removed there
// cannot be sent elsewhere by a link or a folder swapped in on the way.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

// The folder that holds the last level of a path below `root`, opened once
// and kept for the next path in the same folder (entries of one folder
// mostly follow each other). Levels are split at '/'; empty and "." levels
// are passed over. `root` may be AT_FDCWD.
struct ParentCursor {
  int root = -1;
  std::string folder;  // of the open `fd`, relative to root
  int fd = -1;
  explicit ParentCursor(int rootFd) : root(rootFd) {}
  ~ParentCursor();
  ParentCursor(const ParentCursor&) = delete;
  ParentCursor& operator=(const ParentCursor&) = delete;
};

// The folder holding the last level of `path`, and that level in `leaf`:
// a descriptor the cursor keeps (do not close it), or -1 with errno
// (ENOENT: a level is missing; ELOOP: a level is a symbolic link; ENOTDIR:
// a level is no folder; EACCES: a level is another user's folder, which is
// never entered; ENAMETOOLONG: the path is PATH_MAX bytes or more,
// which open() of it whole would not take; EINVAL: a ".." level, or no
// last level at all).
int openParent(ParentCursor& cursor, std::string_view path, std::string& leaf);

// The level of `path` at which a symbolic link stands, when opening its
// folder failed with ELOOP: "a/b" of "a/b/c/f". Empty when none is there
// (the link was removed meanwhile).
std::string linkOnTheWay(int root, std::string_view path);

// mkdir of `path` below the cursor's root: 0, or the errno of the failure.
int makeDirectoryBelow(ParentCursor& cursor, std::string_view path, mode_t mode);

// `folder` below `root`, opened (O_PATH) level by level as enterFolder
// enters each: -1 with errno at the first level it refuses. An empty
// `folder` is `root` itself, duplicated.
int openFolder(int root, const std::string& folder);

// The folder `level` in the folder open at `fd`, opened (O_PATH) when it is
// a folder of this user's: -1 with errno else (ELOOP for a symbolic link,
// EACCES for another user's folder).
int enterFolder(int fd, const char* level);
