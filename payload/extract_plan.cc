#include "payload/extract_plan.h"

#include "base/report.h"
#include "base/signals.h"

size_t nameTail(const std::string& name) {
  for (size_t i = name.size(); i > 0; --i) {
    if (isSeparator(name[i - 1])) return i;
  }
  return 0;
}

ManifestEntry recordedEntry(const std::string& name, uint32_t externalAttributes, uint64_t size,
                            uint32_t dosTime, uint16_t method, uint64_t compressedSize) {
  ManifestEntry recorded;
  recorded.name = name;
  recorded.directory = isDirectoryName(name);
  recorded.mode = (externalAttributes >> 16) & 0xFFFF;
  recorded.size = size;
  recorded.dosTime = dosTime;
  recorded.method = method;
  recorded.compressedSize = compressedSize;
  return recorded;
}

std::string signedRecordRefusal(const Manifest& manifest, size_t index,
                                const ManifestEntry& recorded, const std::string& signer) {
  if (index >= manifest.entries.size()) {
    return "Entry '" + recorded.name + "' is not in the manifest signed by " + signer + "\n";
  }
  const std::string difference = entryDifference(manifest.entries[index], recorded);
  if (difference.empty()) return "";
  return "Entry '" + recorded.name + "' differs from the manifest signed by " + signer + ": " +
         difference + "\n";
}

std::string missingSignedRecords(const Manifest& manifest, uint64_t records,
                                 const std::string& signer) {
  if (records >= manifest.entries.size()) return "";
  return "Entry '" + manifest.entries[records].name + "' of the manifest signed by " + signer +
         " is missing from the archive\n";
}

Plan planEntries(unzFile handle, int fd, int64_t base, uint64_t length, bool& globalFailed,
                 const Manifest* manifest, const std::string& signer) {
  Plan plan;
  plan.signer = signer;
  unz_global_info64 global = {};
  int result = unzGetGlobalInfo64(handle, &global);
  if (result != UNZ_OK) {
    appendFormatted(plan.stopLog, "error %d with zipfile in unzGetGlobalInfo \n", result);
    global = {};
    globalFailed = true;
  }
  auto stop = [&](int code) {
    plan.stopCode = code;
    plan.stopFailed = true;
    return plan;
  };
  // The records' own word first: nothing is planned, and so nothing written,
  // for an archive whose entries share their bytes or go past the count.
  if (global.number_entry > 0) {
    const DirectoryScan scan = scanCentralDirectory(fd, base, length);
    if (scan.overlap) {
      appendFormatted(plan.stopLog, "error the data of %s overlaps that of %s\n",
                      scan.later.c_str(), scan.earlier.c_str());
      return stop(UNZ_BADZIPFILE);
    }
    if (scan.read && scan.records > global.number_entry) {
      appendFormatted(plan.stopLog,
                      "error the central directory holds more entries than the %llu its end "
                      "record counts\n",
                      static_cast<unsigned long long>(global.number_entry));
      return stop(UNZ_BADZIPFILE);
    }
  }
  for (ZPOS64_T index = 0; index < global.number_entry;) {
    if (stopSignal() != 0) {
      plan.interrupted = true;
      return plan;
    }
    EntryFacts facts;
    result = readEntryInfo(handle, facts);
    if (result != UNZ_OK) {
      appendFormatted(plan.stopLog, "error %d with zipfile in unzGetCurrentFileInfo\n", result);
      return stop(result);
    }
    const unz_file_info64& info = facts.info;
    const std::string& name = facts.name;
    const ManifestEntry* signedEntry = nullptr;
    if (manifest != nullptr) {
      const ManifestEntry recorded =
          recordedEntry(name, static_cast<uint32_t>(info.external_fa), facts.recorded().size,
                        static_cast<uint32_t>(info.dosDate), facts.recorded().method,
                        facts.recorded().compressedSize);
      plan.refusal = signedRecordRefusal(*manifest, index, recorded, signer);
      if (!plan.refusal.empty()) return plan;
      signedEntry = &manifest->entries[index];
    }
    if (!escapesDestination(name)) {
      PlannedEntry entry;
      entry.nameOffset = static_cast<uint32_t>(plan.names.size());
      entry.nameLength = static_cast<uint32_t>(name.size());
      entry.directory = isDirectoryName(name);
      entry.externalAttributes = static_cast<uint32_t>(info.external_fa);
      entry.data = facts.recorded();
      entry.date = info.tmu_date;
      entry.signedEntry = signedEntry;
      if (!entry.directory) {
        // minizip hands other methods (bzip2 among them) back as raw
        // compressed bytes: only stored and deflated data is extracted.
        if (!methodSupported(info.compression_method)) {
          appendFormatted(
              plan.stopLog, "error compression method %lu (%s) of %s is not supported\n",
              info.compression_method, methodName(info.compression_method), name.c_str());
          return stop(UNZ_BADZIPFILE);
        }
        unzGetFilePos64(handle, &entry.position);
      }
      plan.names += name;
      plan.entries.push_back(entry);
    }
    if (++index < global.number_entry) {
      result = unzGoToNextFile(handle);
      if (result != UNZ_OK) {
        appendFormatted(plan.stopLog, "error %d with zipfile in unzGoToNextFile\n", result);
        return stop(result);
      }
    }
  }
  if (manifest != nullptr) {
    plan.refusal = missingSignedRecords(*manifest, global.number_entry, signer);
  }
  return plan;
}

ExtractResult endOfWalk(const Plan& plan, bool failed) {
  printLines(plan.stopLog);
  if (plan.interrupted) return ExtractResult::kInterrupted;
  failed = failed || plan.stopFailed;
  return failed ? ExtractResult::kEntriesFailed : ExtractResult::kOk;
}
