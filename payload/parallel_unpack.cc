#include "payload/parallel_unpack.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "base/fd_io.h"
#include "base/report.h"
#include "base/signals.h"
#include "base/worker_processes.h"
#include "payload/folder_path.h"
#include "zip/entry_names.h"
#include "zip/entry_rule.h"
#include "zip/path_index.h"

namespace {

// What the workers share beside the counter that hands out shares: the
// first entry that ended the walk (no work after it is handed out), then
// per entry, in the array that follows, how it ended.
struct Shared {
  std::atomic<uint64_t> stopAt;
};

struct EntryEnd {
  Status status;
  uint8_t ran;     // 0: no worker came to it (a stop)
  uint8_t failed;  // a file entry not extracted in full
};
// How long workers may take to end by a stop passed on to them.
constexpr int kStopGraceMs = 200;
// How often the progress line, when shown, follows the workers' counts.
constexpr int kProgressMs = 100;

int64_t millisecondsSince(const struct timespec& start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

struct SharedView {
  Shared* shared = nullptr;
  EntryEnd* ends = nullptr;
  size_t bytes = 0;
};

SharedView mapShared(size_t count) {
  SharedView view;
  view.bytes = sizeof(Shared) + count * sizeof(EntryEnd);
  void* memory = mapSharedMemory(view.bytes);  // zero-filled: nothing ran
  if (memory == nullptr) return {};
  view.shared = new (memory) Shared;
  view.shared->stopAt.store(UINT64_MAX);
  view.ends = reinterpret_cast<EntryEnd*>(static_cast<char*>(memory) + sizeof(Shared));
  return view;
}

void lowerStop(std::atomic<uint64_t>& stopAt, uint64_t index) {
  uint64_t seen = stopAt.load();
  while (index < seen && !stopAt.compare_exchange_weak(seen, index)) {
  }
}

}  // namespace

std::vector<uint8_t> parentsMadeInOrder(const Plan& plan) {
  std::vector<uint8_t> made(plan.entries.size(), 0);
  // The index keeps views: the paths stay here.
  std::vector<std::string> paths(plan.entries.size());
  for (size_t i = 0; i < plan.entries.size(); ++i) {
    paths[i] = resolvedEntryPath(plan.nameOf(plan.entries[i]));
  }
  PathIndex directories(plan.entries.size());
  auto parentOf = [](std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  };
  for (size_t i = 0; i < plan.entries.size(); ++i) {
    const std::string_view path = paths[i];
    if (plan.entries[i].directory) {
      const std::string_view parent = parentOf(path);
      made[i] = parent.empty() || directories.find(parent, 0) != 0;
      if (made[i]) directories.insert(path, 1);
      continue;
    }
    if (plan.entries[i].link) continue;  // made after the walk
    for (std::string_view parent = parentOf(path); !parent.empty(); parent = parentOf(parent)) {
      if (!directories.insert(parent, 1)) break;
    }
  }
  return made;
}

namespace {

// One worker process: takes shares until none is left, and sends each
// entry's lines to the parent through `report`: index, length, text.
void runWorker(const Plan& plan, const std::vector<std::vector<uint32_t>>& shares,
               const std::vector<uint8_t>& parentMade, std::atomic<uint64_t>& nextShare,
               SharedView& view, UnpackContext& context, int report) {
  context.line = nullptr;  // the parent draws what the workers count
  context.walkWorker = true;
  std::string log;
  for (;;) {
    uint64_t g = nextShare++;
    if (g >= shares.size()) return;
    for (uint32_t index : shares[g]) {
      if (stopSignal() != 0) break;
      // A share holds several groups: entries after the one that ended the
      // walk are passed over, earlier ones of a later group still run.
      if (index > view.shared->stopAt.load()) continue;
      bool failed = false;
      log.clear();
      const PlannedEntry& entry = plan.entries[index];
      Status status = kDone;
      if (!entry.directory || entry.nameTooLong) {
        status = unpackEntry(plan, entry, context, log, failed);
      } else {
        const std::string name = plan.nameOf(entry);
        const int made = makeDirectoryBelow(context.cursor, name, 0775);
        if (made == ENOENT && parentMade[index]) {
          // The walk in order makes it; its parent may be another worker's,
          // not made yet.
          std::string ignored;
          createDirectoryPath(context.cursor, name, &ignored);
        } else if (made == ELOOP) {
          log = throughLinkRefusal(name, linkOnTheWay(context.cursor.root, name));
          failed = true;
          status = kRefusedAfterMessage;
        }
      }
      if (!log.empty()) {
        uint32_t header[2] = {index, static_cast<uint32_t>(log.size())};
        if (!writeAll(report, reinterpret_cast<const char*>(header), sizeof header) ||
            !writeAll(report, log.data(), log.size())) {
          status = kFailedAfterMessage;  // its lines are lost: the walk ends here
        }
      }
      view.ends[index] = {status, 1, static_cast<uint8_t>(failed ? 1 : 0)};
      if (!status.ok()) lowerStop(view.shared->stopAt, index);
    }
  }
}

// Whole records out of what one worker sent: index, length, text. What is
// left of a record stays in `pending` for the next read.
void takeRecords(std::string& pending, std::vector<std::string>& logs) {
  size_t at = 0;
  uint32_t header[2];
  while (pending.size() - at >= sizeof header) {
    memcpy(header, pending.data() + at, sizeof header);
    if (pending.size() - at - sizeof header < header[1]) break;
    if (header[0] < logs.size()) logs[header[0]].append(pending, at + sizeof header, header[1]);
    at += sizeof header + header[1];
  }
  pending.erase(0, at);
}

// Reads what the workers report until every one of them has ended, and
// passes stopping signals on to them. False when one did not end well.
bool collectReports(WorkerProcesses& workers, std::vector<std::string>& logs,
                    UnpackContext& context) {
  std::vector<int>& reports = workers.reports;
  std::vector<std::string> pending(reports.size());
  size_t open = reports.size();
  bool forwarded = false, killed = false;
  struct timespec forwardedAt = {};
  while (open > 0) {
    std::vector<struct pollfd> fds;
    for (int fd : reports) fds.push_back({fd, POLLIN, 0});  // -1: ignored by poll
    // Once a stop is passed on, the workers have a short grace to end by
    // themselves; one that does not (stopped, or stuck in a write) is killed.
    int timeout = forwarded && !killed ? kStopGraceMs : -1;
    if (context.line != nullptr && !forwarded) timeout = kProgressMs;
    const int ready = poll(fds.data(), fds.size(), timeout);
    if (context.line != nullptr) {
      showProgress(*context.line, context.counted->bytes, context.counted->entries);
    }
    if (stopSignal() != 0 && !forwarded) {
      for (pid_t pid : workers.pids) kill(pid, stopSignal());
      forwarded = true;
      clock_gettime(CLOCK_MONOTONIC, &forwardedAt);
    }
    if (forwarded && !killed && millisecondsSince(forwardedAt) >= kStopGraceMs) {
      killWorkers(workers);
      killed = true;
    }
    if (ready < 0) {
      if (errno != EINTR) break;
      continue;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (reports[i] < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      ssize_t n = read(reports[i], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(reports[i]);
        reports[i] = -1;
        --open;
        continue;
      }
      pending[i].append(buffer, static_cast<size_t>(n));
      takeRecords(pending[i], logs);
    }
  }
  const bool allRead = open == 0;
  for (int& fd : reports) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  return waitForWorkers(workers, true) && allRead;
}

}  // namespace

std::vector<std::vector<uint32_t>> orderGroups(const Plan& plan) {
  const size_t count = plan.entries.size();
  std::vector<std::string> keys(count);
  std::vector<EntryPath> paths(count);
  for (size_t i = 0; i < count; ++i) {
    // A backslash may separate levels where the entry's directories are
    // made, and a file system may ignore letter case: spelt so, the groups
    // can only grow, never split.
    std::string name = plan.nameOf(plan.entries[i]);
    for (char& c : name) {
      if (c == '\\') c = '/';
    }
    std::string key = resolvedEntryPath(name);
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    keys[i] = std::move(key);
  }
  for (size_t i = 0; i < count; ++i) paths[i] = {keys[i], plan.entries[i].directory};
  const PathMeetings meetings = meetPaths(paths);
  std::vector<uint32_t> parent(count);
  for (size_t i = 0; i < count; ++i) parent[i] = static_cast<uint32_t>(i);
  auto root = [&](uint32_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  auto join = [&](uint32_t a, uint32_t b) {
    a = root(a);
    b = root(b);
    if (a != b) parent[std::max(a, b)] = std::min(a, b);
  };
  // One path twice, and an entry below a file (or a folder of a file's
  // path): their order decides what stays.
  for (uint32_t i = 0; i < count; ++i) {
    join(i, meetings.firstOfPath[i]);
    if (meetings.fileInTheWay[i] != kNoEntry) join(i, meetings.fileInTheWay[i]);
  }
  std::vector<std::vector<uint32_t>> groups;
  std::vector<int32_t> groupOf(count, -1);
  for (size_t i = 0; i < count; ++i) {
    uint32_t r = root(static_cast<uint32_t>(i));
    if (groupOf[r] < 0) {
      groupOf[r] = static_cast<int32_t>(groups.size());
      groups.emplace_back();
    }
    groups[groupOf[r]].push_back(static_cast<uint32_t>(i));
  }
  return groups;
}

std::vector<std::vector<uint32_t>> shareOut(const Plan& plan,
                                            const std::vector<std::vector<uint32_t>>& groups) {
  struct Share {
    std::vector<uint32_t> entries;
    uint64_t bytes = 0;
  };
  std::vector<Share> shares;
  for (const std::vector<uint32_t>& group : groups) {
    uint64_t bytes = 0;
    for (uint32_t index : group) bytes += plan.entries[index].data.size;
    if (shares.empty() || shares.back().entries.size() >= kShareEntries ||
        shares.back().bytes + bytes > kShareBytes) {
      shares.emplace_back();
    }
    Share& share = shares.back();
    share.entries.insert(share.entries.end(), group.begin(), group.end());
    share.bytes += bytes;
  }
  // The large shares first, largest first (an insertion: they are few),
  // then the rest in archive order.
  std::vector<size_t> early;
  for (size_t i = 0; i < shares.size(); ++i) {
    if (shares[i].bytes < kEarlyBytes) continue;
    size_t at = early.size();
    early.push_back(i);
    for (; at > 0 && shares[early[at - 1]].bytes < shares[i].bytes; --at) early[at] = early[at - 1];
    early[at] = i;
  }
  std::vector<std::vector<uint32_t>> out;
  out.reserve(shares.size());
  for (size_t i : early) out.push_back(std::move(shares[i].entries));
  for (Share& share : shares) {
    if (share.bytes < kEarlyBytes) out.push_back(std::move(share.entries));
  }
  return out;
}

ExtractResult unpackInParallel(const Plan& plan, UnpackContext& context, int workers, bool failed) {
  const size_t count = plan.entries.size();
  const std::vector<std::vector<uint32_t>> shares = shareOut(plan, orderGroups(plan));
  const std::vector<uint8_t> parentMade = parentsMadeInOrder(plan);
  SharedView view = mapShared(count);
  if (view.shared == nullptr) return unpackInOrder(plan, context, failed);

  WorkerProcesses processes =
      startWorkers(workers, true, [&](std::atomic<uint64_t>& next, int report) {
        runWorker(plan, shares, parentMade, next, view, context, report);
      });
  std::vector<std::string> logs(count);
  const bool started = !processes.pids.empty();
  const bool allWell = collectReports(processes, logs, context) && started;
  const std::vector<EntryEnd> ends(view.ends, view.ends + count);
  unmapSharedMemory(view.shared, view.bytes);
  if (stopSignal() != 0) return ExtractResult::kInterrupted;
  if (!allWell) {
    if (context.counted != nullptr) {  // the walk starts again from nothing
      context.counted->bytes = 0;
      context.counted->entries = 0;
    }
    return unpackInOrder(plan, context, failed);
  }

  for (size_t i = 0; i < count; ++i) {
    if (ends[i].status.outcome == Outcome::kRefused) {
      printError("%s", logs[i].c_str());
      return ExtractResult::kRefused;
    }
    printLines(logs[i]);
    // An entry not run at all: a worker stopped before it (a signal).
    if (ends[i].ran == 0) return ExtractResult::kInterrupted;
    failed = failed || ends[i].failed != 0;
    if (!ends[i].status.ok()) return walkEndOf(ends[i].status);
  }
  return endWithLinks(plan, context, failed);
}
