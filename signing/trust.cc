#include "signing/trust.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/fd_io.h"
#include "base/report.h"
#include "base/safe_folder.h"
#include "base/user_folders.h"

namespace {

constexpr size_t kMaxKeyFileSize = 4096;

// A key file: only root and the user may own it, and only its owner may
// write it, as a folder of theirs (base/safe_folder.h).
const char* unsafeReason(const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != geteuid()) return "its owner is neither root nor you";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "others than its owner can write it";
  return nullptr;
}

// The user's own folder: for others than root only, from an absolute
// XDG_CONFIG_HOME, else from HOME.
std::string userTrustedKeys() {
  if (geteuid() == 0) return "";
  const std::string config = userBaseFolder("XDG_CONFIG_HOME", ".config");
  return config.empty() ? "" : config + "/qzv-sfx/trusted-keys";
}

// The folder, opened when it and the way to it are no one else's to change
// (base/safe_folder.h); -1 after a note, or silently when it is not there.
int openKeyFolder(const std::string& folder) {
  SafeFolder safe = openSafeFolder(folder, "/", FolderUse::kTrustStore);
  if (safe.fd < 0) {
    if (safe.error == ENOENT || safe.error == ENOTDIR) return -1;  // no keys from it
    const std::string reason =
        safe.ownFault == FolderFault::kOthersOwn     ? "its owner is neither root nor you"
        : safe.ownFault == FolderFault::kOthersWrite ? "others than its owner can write it"
                                                     : safe.problem;
    printNote("Trusted-key folder %s is ignored: %s\n", folder.c_str(), reason.c_str());
    return -1;
  }
  const int fd = openat(safe.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  close(safe.fd);
  return fd;
}

void loadFolder(const std::string& folder, std::vector<TrustedKey>& keys) {
  const int dirFd = openKeyFolder(folder);
  if (dirFd < 0) return;
  struct stat st;
  DIR* dir = fdopendir(dirFd);
  if (dir == nullptr) {
    close(dirFd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* item = readdir(dir)) {
    const std::string name = item->d_name;
    if (name.size() > 4 && name[0] != '.' && name.compare(name.size() - 4, 4, ".pub") == 0) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    int fd = openat(dirfd(dir), name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    const char* reason = nullptr;
    std::string text;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      reason = "it is not a regular file";
    } else if ((reason = unsafeReason(st)) == nullptr && !readUpTo(fd, kMaxKeyFileSize, text)) {
      text.clear();
    }
    close(fd);
    TrustedKey key;
    std::string problem;
    if (reason == nullptr) problem = parsePublicKey(text, key.key);
    if (reason == nullptr && !problem.empty()) reason = problem.c_str();
    if (reason != nullptr) {
      printNote("Trusted key %s is ignored: %s\n", path.c_str(), reason);
      continue;
    }
    key.path = path;
    keys.push_back(std::move(key));
  }
  closedir(dir);
}

}  // namespace

bool signatureRequired() {
  struct stat st;
  // lstat does not follow links, so even a dangling one counts as a policy.
  if (lstat(kSignaturePolicyFile, &st) == 0) return true;
  // A policy that cannot be looked at is kept, not lifted.
  return errno != ENOENT && errno != ENOTDIR;
}

std::vector<TrustedKey> loadTrustedKeys() {
  std::vector<TrustedKey> keys;
  loadFolder(kSystemTrustedKeys, keys);
  const std::string own = userTrustedKeys();
  if (!own.empty()) loadFolder(own, keys);
  return keys;
}
