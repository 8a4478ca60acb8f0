// Folders whose way from "/" no one else can change, checked as sshd's
// StrictModes and sudo's secure path check them: each folder on the way
// is owned by root or the running user and writable by no one else, but
// for a sticky one (as /tmp), where no one else may rename or remove the
// next name, root's or the user's; a symbolic link on the way must be
// root's or the user's, and the way continues from where it points. A run of
// root puts what it will run only where no other user can swap a folder
// on the way for one of their own. The one rule for the work root, the
// cache and its trees, and the trusted keys' folders; the last level is
// held to what its use asks.
#pragma once

#include <sys/stat.h>

#include <string>

enum class FolderUse {
  kWorkRoot,    // the folder itself may be a sticky one, shared with others
  kTrustStore,  // the folder itself as every level: root's or the user's, no one else writes
  kCache,       // the folder itself is the user's alone (owned, no one else writes)
};

// What is wrong with one level of the way, `last` for the folder itself.
enum class FolderFault {
  kNone,
  kNotFolder,
  kOthersOwn,    // it belongs to another user
  kOthersWrite,  // its group or others may write it
};
FolderFault levelFault(const struct stat& st, bool last, FolderUse use);

struct SafeFolder {
  int fd = -1;          // the folder (O_PATH), when it is safe
  std::string problem;  // else why not ("/tmp/shared belongs to another user")
  // The fault of the folder itself, when that is what is wrong; the errno
  // when a level cannot be examined (ENOENT: it is not there).
  FolderFault ownFault = FolderFault::kNone;
  int error = 0;
};

// Walks `path` (relative ones from `startDir`) from "/". With `create`, a
// missing last folder is made (mode 0700), and with `createParent` its
// missing parent too.
SafeFolder openSafeFolder(const std::string& path, const std::string& startDir, FolderUse use,
                          bool create = false, bool createParent = false);
