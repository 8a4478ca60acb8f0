// Where a run works on disk: the work root, the fresh extraction directory,
// removal of trees without a shell, and TEMP for the children.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>

#include "base/outcome.h"

// A temporary work root: kWorkRootPrefix and six characters, in /tmp.
inline constexpr char kWorkRootPrefix[] = "sfxter_";
inline constexpr size_t kWorkRootPrefixLength = sizeof kWorkRootPrefix - 1;
inline constexpr size_t kWorkRootNameLength = kWorkRootPrefixLength + 6;

// The mode of path (symbolic links followed); none, errno set, when it
// cannot be had.
std::optional<mode_t> fileMode(const std::string& path);
// A relative path resolved by realpath; absolute, empty and unresolvable
// paths come back unchanged.
std::string makeAbsolute(const std::string& path);

// Makes an empty directory at path, removing whatever stood there first.
// Done, or failed with the errno; nothing printed.
Status createFreshDirectory(const std::string& path);
// The same for `name` in the folder open at `dirFd`, which another user may
// share: what stands there and belongs to another user is left alone, and
// kOthersStandThere is the result. The directory is made `mode` (less the
// umask).
inline constexpr Status kOthersStandThere = {Outcome::kRefused, EEXIST};
Status createFreshDirectoryAt(int dirFd, const char* name, mode_t mode = 0777);
// Gives the directory open at `fd` (O_PATH will do) the mode a fresh
// directory gets, 0777 less the umask: once its tree is whole, a directory
// made 0700 while it was filled.
void openUpDirectory(int fd);

// Removes the file or tree at path, never following a symbolic link nor
// entering another mount, and goes on past entries it cannot remove. Linear
// in the tree's size, with a few descriptors whatever its depth. Paths it
// refuses are left alone.
void removeTree(const std::string& path);
// "/" and the empty path.
bool removalIsRefused(const std::string& path);
// The file or tree `name` in the folder open at `dirFd`, as removeTree.
void removeTreeAt(int dirFd, const char* name);
// Whether a removal since the last call could not open a folder for want of
// descriptors (ulimit -n): what it left is no mount's doing.
bool removalRanShortOfDescriptors();

// Sets the variable for the children, replacing its value; done, or failed
// with the errno.
Status exportVariable(const std::string& name, const std::string& value);
