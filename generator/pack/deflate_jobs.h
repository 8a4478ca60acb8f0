// Files deflated ahead of the archive's writer, on several threads: each
// job is one file's compressed bytes, taken in order within a window of
// the writer's position. The bytes are the same whatever the threads.
#pragma once

#include <libdeflate.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "generator/pack/tree_walk.h"

// The level a file of `size` bytes is deflated at, for the level asked for:
// that one, or for the default (a negative level) 8 below 256 KiB and 7 from
// there. On many cores the largest files decide the time: the higher levels
// take three to ten times as long on text for a few tenths of a percent.
int levelForFile(int level, uint64_t size);

// Files up to this size are compressed whole, in memory, ahead of the
// writer and on several threads; larger ones are streamed through zlib.
inline constexpr uint64_t kWholeLimit = 64 << 20;
// The compressors may run this far ahead of the writer, in entries and in bytes.
inline constexpr size_t kWindowEntries = 256;
inline constexpr uint64_t kWindowBytes = 512 << 20;

// One compressor for each level a thread meets, made when first needed.
class LevelCompressors {
 public:
  explicit LevelCompressors(int level) : level_(level) {}
  ~LevelCompressors() {
    for (libdeflate_compressor* c : compressors_) {
      if (c != nullptr) libdeflate_free_compressor(c);
    }
  }
  LevelCompressors(const LevelCompressors&) = delete;
  LevelCompressors& operator=(const LevelCompressors&) = delete;
  libdeflate_compressor* forFile(uint64_t size) {
    const int level = levelForFile(level_, size);
    if (compressors_[level] == nullptr) compressors_[level] = libdeflate_alloc_compressor(level);
    return compressors_[level];
  }

 private:
  const int level_;
  libdeflate_compressor* compressors_[13] = {};  // libdeflate has levels 0 to 12
};

// One file's compressed bytes, made ahead of the writer.
struct Job {
  const PackEntry* entry = nullptr;
  bool whole = false;  // compressed here; otherwise streamed by the writer
  bool done = false;
  std::vector<unsigned char> data;  // the deflated bytes, or the file's own when stored
  bool stored = false;
  uint32_t crc = 0;
  uint64_t size = 0;
  int readErrno = 0;  // reading the file failed
};

// Deflates with libdeflate, whose levels go past zlib's to smaller streams;
// data that does not shrink is stored. The same input gives the same bytes
// on any thread.
void compressJob(Job& job, libdeflate_compressor* compressor);

// The compressors and the writer: jobs are taken in order, within a window
// of the writer's position, and handed over as they are done.
class Compressors {
 public:
  Compressors(std::vector<Job>& jobs, int level, int threads)
      : jobs_(jobs), level_(level), taken_(jobs.size(), false) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~Compressors() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  // Waits for job i; with no threads, does it here.
  Job& take(size_t i, LevelCompressors& own) {
    Job& job = jobs_[i];
    if (threads_.empty()) {
      if (job.whole) compressJob(job, own.forFile(job.entry->size));
      return job;
    }
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return job.done; });
    return job;
  }
  // Job i is written: its memory goes, and the window moves on.
  void written(size_t i) {
    std::lock_guard<std::mutex> hold(lock_);
    inFlight_ -= jobs_[i].whole ? jobs_[i].entry->size : 0;
    std::vector<unsigned char>().swap(jobs_[i].data);
    writtenUpTo_ = i + 1;
    changed_.notify_all();
  }

 private:
  // The next job to do: within the window, the largest one not yet taken,
  // so that no large file is left to the end while the others wait; or
  // jobs_.size() when none may be taken now, or none is left.
  size_t pick() {
    while (firstOpen_ < jobs_.size() && taken_[firstOpen_]) ++firstOpen_;
    const size_t end = std::min(jobs_.size(), writtenUpTo_ + kWindowEntries);
    size_t best = jobs_.size();
    for (size_t i = firstOpen_; i < end; ++i) {
      if (taken_[i]) continue;
      const uint64_t size = jobs_[i].whole ? jobs_[i].entry->size : 0;
      if (inFlight_ != 0 && inFlight_ + size > kWindowBytes) continue;
      if (best == jobs_.size() || size > jobs_[best].entry->size) best = i;
    }
    return best;
  }

  void run() {
    LevelCompressors compressors(level_);
    for (;;) {
      size_t i;
      {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(
            hold, [&] { return stopping_ || firstOpen_ >= jobs_.size() || pick() < jobs_.size(); });
        if (stopping_ || firstOpen_ >= jobs_.size()) break;
        i = pick();
        taken_[i] = true;
        inFlight_ += jobs_[i].whole ? jobs_[i].entry->size : 0;
      }
      if (jobs_[i].whole) compressJob(jobs_[i], compressors.forFile(jobs_[i].entry->size));
      {
        std::lock_guard<std::mutex> hold(lock_);
        jobs_[i].done = true;
      }
      changed_.notify_all();
    }
  }

  std::vector<Job>& jobs_;
  const int level_;
  std::vector<std::thread> threads_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<bool> taken_;
  size_t firstOpen_ = 0;
  size_t writtenUpTo_ = 0;
  uint64_t inFlight_ = 0;
  bool stopping_ = false;
};
