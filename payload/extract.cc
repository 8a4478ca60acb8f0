#include "payload/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "base/fd_io.h"
#include "base/report.h"
#include "base/worker_processes.h"
#include "payload/extract_plan.h"
#include "payload/parallel_unpack.h"
#include "payload/unpack_entry.h"
#include "zip/entry_names.h"

// The walk over the archive's entries in two steps. Planning reads the
// central directory in archive order, as the walk does (extract_plan.h).
// Then the planned entries are unpacked in archive order (unpack_entry.h),
// or spread over worker processes where the archive is large enough and
// the CPUs are there (parallel_unpack.h).

namespace {

// Below this the worker processes cost more than they give.
constexpr uint64_t kParallelBytes = 4 << 20;
constexpr size_t kParallelEntries = 8;

// kOk, kEntriesFailed or kInterrupted, after the entries' lines in order.
ExtractResult unpackPlan(const Plan& plan, UnpackContext& context, int workers, bool failed) {
  if (plan.interrupted) return ExtractResult::kInterrupted;
  if (!plan.refusal.empty()) {
    printError("%s", plan.refusal.c_str());
    return ExtractResult::kRefused;
  }
  uint64_t bytes = 0;
  for (const PlannedEntry& entry : plan.entries) bytes += entry.data.size;
  if (workers <= 0) {
    workers = std::min(usableCpus(), kMaxWalkWorkers);
    if (bytes < kParallelBytes || plan.entries.size() < kParallelEntries) workers = 1;
  }
  // The counters live in shared memory, where workers can count too.
  // SFX_STUB_DEBUG draws it from the first entry on, however quick the walk.
  ProgressLine line = startProgress("Unpacking", bytes, plan.entries.size(),
                                    getenv("SFX_STUB_DEBUG") != nullptr ? 0 : 300);
  void* counters = line.enabled ? mapSharedMemory(sizeof(UnpackProgress)) : nullptr;
  if (counters != nullptr) {
    context.counted = new (counters) UnpackProgress;
    context.line = &line;
  }
  const ExtractResult result = workers <= 1 ? unpackInOrder(plan, context, failed)
                                            : unpackInParallel(plan, context, workers, failed);
  endProgress();
  context.counted = nullptr;
  context.line = nullptr;
  if (counters != nullptr) unmapSharedMemory(counters, sizeof(UnpackProgress));
  return result;
}

// The destination, opened so that it cannot be a planted link, and seen to
// be a directory of ours: the run made it, so another user's in its place
// was swapped in. -1 when it is not.
int openDestination(const std::string& destination, int given) {
  const int fd = given >= 0
                     ? fcntl(given, F_DUPFD_CLOEXEC, 0)
                     : open(destination.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid()) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Unpacks the planned archive in the entered destination.
ExtractResult unpackArchive(const PayloadInfo& payload, const Plan& plan, int fd, uint64_t length,
                            int workers, int rootFd) {
  UnpackContext context(rootFd);
  context.fd = fd;
  context.base = payload.archiveBase;
  context.length = length;
  context.buffer = scratchBuffer();
  return unpackPlan(plan, context, workers, false);
}

}  // namespace

ExtractResult extractArchive(const PayloadInfo& payload, const std::string& destination,
                             int workers, int destinationFd) {
  int fd = payload.archiveFd;
  if (fd < 0) fd = open(payload.archivePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ExtractResult::kCannotOpen;
  const bool ownDescriptor = fd != payload.archiveFd;
  uint64_t length = static_cast<uint64_t>(payload.archiveLength);
  struct stat st;
  if (payload.archiveLength < 0) {
    length = fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) - payload.archiveBase : 0;
  }
  // The whole archive is planned, and held to its manifest, before the
  // destination is entered.
  const Manifest* manifest = payload.manifest ? &*payload.manifest : nullptr;
  const Plan plan = planEntries(fd, payload.archiveBase, length, manifest, payload.signer);
  ExtractResult result;
  const int root = plan.readable ? openDestination(destination, destinationFd) : -1;
  if (!plan.readable) {
    result = ExtractResult::kCannotOpen;
  } else if (root < 0 || fchdir(root) != 0) {
    printLine("Error changing into %s, aborting\n", destination.c_str());
    result = ExtractResult::kCannotEnter;
  } else if (scratchBuffer() == nullptr) {
    printLine("Error allocating memory\n");
    result = ExtractResult::kEntriesFailed;
  } else {
    result = unpackArchive(payload, plan, fd, length, workers, root);
  }
  if (root >= 0) close(root);
  if (ownDescriptor) close(fd);
  return result;
}
