/*
 * Ends a walk: makes the symbolic links, then sets the folders' times, then gives the result. Each
 * link's target is read from the archive into memory, checked, and used to make the link through
 * the context's cursor. Links come last because an entry whose path goes through one is refused;
 * folder times follow them because making anything in a folder changes its modification time. A
 * link that fails ends the walk before either later step.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "base/content_hash.h"
#include "base/fd_io.h"
#include "base/signals.h"
#include "payload/folder_path.h"
#include "payload/unpack_entry.h"
#include "signing/manifest.h"
#include "zip/entry_data.h"
#include "zip/entry_names.h"
#include "zip/entry_rule.h"

namespace {

// The link's target, read as a file's data is read: exactly its recorded
// size and CRC-32, under its name, a signed bundle's hash held. Done, or
// how the walk ends, after its line.
Status readLinkTarget(const Plan& plan, const PlannedEntry& entry, const std::string& name,
                      UnpackContext& context, std::string& target, std::string& log) {
  int64_t dataAt = 0;
  const Status opened = openEntry(plan, entry, context, log, dataAt);
  if (!opened.ok()) return opened;
  std::optional<StoredDataHasher> hasher;
  if (entry.signedEntry != nullptr) hasher.emplace(entry.signedEntry->leafShift);
  const EntryDataResult read = readEntryData(
      context.fd, dataAt, entry.data, context.buffer, kScratchSize,
      [&](const char* data, size_t size) {
        target.append(data, size);
        // The chunk is added before its length is tested, so the target may pass the limit by up
        // to one buffer before false ends the read as kSinkFailed.
        return target.size() <= kMaxLinkTarget;
      },
      hasher ? &*hasher : nullptr);
  // A target cut off for its length is left out here: the hasher may have seen only part of the
  // stored data, so its hash would prove nothing.
  if (hasher && read.status != EntryDataStatus::kSinkFailed &&
      (read.status != EntryDataStatus::kOk || hasher->finish() != entry.signedEntry->hash)) {
    log = contentRefusal(name, plan.signer) + "\n";
    return kRefusedAfterMessage;
  }
  switch (read.status) {
    case EntryDataStatus::kOk:
      break;
    case EntryDataStatus::kInterrupted:
      return kInterruptedBySignal;
    case EntryDataStatus::kSinkFailed:
      target.clear();  // too long: named below
      break;
    case EntryDataStatus::kReadFailed:
    case EntryDataStatus::kWrongSize:
    case EntryDataStatus::kCrcMismatch:
      log += entryDataLine(name, entry.data.size, read);
      return kFailedAfterMessage;
  }
  // The sink's failure is asked about first, since the target has been cleared by then and
  // linkTargetProblem would judge an empty string.
  if (const char* problem = read.status == EntryDataStatus::kSinkFailed
                                ? "a target longer than a path may be"
                                : linkTargetProblem(target)) {
    appendFormatted(log, "error the link %s has %s\n", shownName(name).c_str(), problem);
    return kFailedAfterMessage;
  }
  return kDone;
}

// One standing link, made in its folder through the cursor: what an
// earlier entry left at its path (a file) goes first. Its time is its own;
// it has no mode of its own.
Status makeLink(const Plan& plan, const PlannedEntry& entry, UnpackContext& context,
                std::string& log, bool& failed) {
  const std::string name = plan.nameOf(entry);
  std::string target;
  const Status read = readLinkTarget(plan, entry, name, context, target, log);
  if (!read.ok()) {
    failed = true;
    return read;
  }
  std::string leaf;
  int parent = openParent(context.cursor, name, leaf);
  // Its folders are made as a file's are.
  if (parent < 0 && errno == ENOENT && nameTail(name) > 0) {
    // For "bin/sh" the tail begins at 4, so "bin" is made, without its slash. A name without a
    // folder has tail 0 and must not come here, where tail - 1 would wrap around.
    createDirectoryPath(context.cursor, name.substr(0, nameTail(name) - 1), &log);
    parent = openParent(context.cursor, name, leaf);
  }
  // errno is still that of the last openParent, so no other call may come between.
  if (parent < 0 && errno == ELOOP) {
    log = throughLinkRefusal(name, linkOnTheWay(context.cursor.root, name));
    failed = true;
    return kRefusedAfterMessage;
  }
  // Stays -1 when no parent was opened, so the error branch below reports openParent's errno as
  // well as symlinkat's.
  int made = -1;
  if (parent >= 0) {
    struct stat st;
    // symlinkat never replaces what exists, so a file or older link is removed first, the link
    // itself and not its target. A directory is left alone, and symlinkat then fails with EEXIST.
    if (fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
      unlinkat(parent, leaf.c_str(), 0);
    }
    made = symlinkat(target.c_str(), parent, leaf.c_str());
  }
  if (made != 0) {
    // Kept before the formatting calls can change errno; walkEndOf later tells a full file system
    // by it.
    const int saved = errno;
    appendFormatted(log, "error making the link %s: %s\n", shownName(name).c_str(),
                    strerror(saved));
    failed = true;
    return failedWith(saved);
  }
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = entryTime(entry.dosDate, entry.utcTime);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  utimensat(parent, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW);
  return kDone;
}

}  // namespace

Status makeLinks(const Plan& plan, UnpackContext& context, std::string& log, bool& failed) {
  for (const PlannedEntry& entry : plan.entries) {
    if (!entry.link || !entry.stands) continue;
    if (stopSignal() != 0) return kInterruptedBySignal;
    const Status made = makeLink(plan, entry, context, log, failed);
    // Counted whether or not it was made, as unpackEntry counts other entries; unpackEntry leaves
    // links out, so none counts twice.
    countWork(context, 0, true);
    if (!made.ok()) return made;
  }
  return kDone;
}

// Archive order will do for nested folders: setting a child's time does not change its parent's. A
// folder that cannot be reached is passed over without a line, and the walk's result stays as it
// was.
void setFolderTimes(const Plan& plan, UnpackContext& context) {
  for (const PlannedEntry& entry : plan.entries) {
    if (!entry.directory || entry.nameTooLong) continue;
    const std::string name = plan.nameOf(entry);
    std::string leaf;
    const int parent = openParent(context.cursor, name, leaf);
    if (parent < 0) continue;
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = entryTime(entry.dosDate, entry.utcTime);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    // The folder itself, never what a link in its place points to.
    utimensat(parent, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
}

ExtractResult endWithLinks(const Plan& plan, UnpackContext& context, bool failed) {
  if (plan.hasLinks) {
    std::string log;
    bool linkFailed = false;
    const Status made = makeLinks(plan, context, log, linkFailed);
    if (made.outcome == Outcome::kRefused) {
      printError("%s", log.c_str());
      return ExtractResult::kRefused;
    }
    printLines(log);
    // Returns without endOfWalk, so the status alone decides the result, whatever failed earlier.
    if (!made.ok()) return walkEndOf(made);
    failed = failed || linkFailed;
  }
  // Last, when nothing more is made in them.
  if (plan.hasFolders) setFolderTimes(plan, context);
  return endOfWalk(plan, failed);
}
