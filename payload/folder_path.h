// The folders an entry's path needs, made below the extraction directory,
// and the refusal of a path that goes through a link there.
#pragma once

#include <string>

#include "base/dir_path.h"
#include "base/outcome.h"

// Makes a directory and its missing parents below the cursor's root, "/" and
// "\\" both separating levels, never through a symbolic link (an empty path
// makes nothing). kOk; or kFailed after "couldn't create directory %s"
// (printed, or added to `log`) when a level's parent is missing.
Outcome createDirectoryPath(ParentCursor& cursor, const std::string& path,
                            std::string* log = nullptr);

// The line that refuses an entry whose path goes through a symbolic link in
// the tree (`link`, the level where it stands; the entry itself when empty).
std::string throughLinkRefusal(const std::string& name, const std::string& link);
