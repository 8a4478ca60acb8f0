#include "generator/pack/bundle_writer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/content_hash.h"
#include "base/fd_io.h"
#include "base/report.h"
#include "base/same_file.h"
#include "base/worker_processes.h"
#include "generator/bundle/bundle_file.h"
#include "generator/bundle/bundle_manifest.h"
#include "generator/bundle/output_file.h"
#include "generator/bundle/stub_identity.h"
#include "generator/pack/command_check.h"
#include "generator/pack/stub_locator.h"
#include "generator/pack/zip_packer.h"
#include "generator/sign/signing.h"
#include "payload/archive_check.h"
#include "payload/layout.h"
#include "payload/stub_note.h"
#include "zip/entry_data.h"
#include "zip/entry_names.h"
#include "zip/entry_rule.h"

namespace {

void appendField(std::string& out, const std::string& text, size_t size) {
  std::string field = text.substr(0, size);
  field.resize(size, '\0');
  out += field;
}

void appendMarkerBlock(std::string& out, const layout::MarkerBlock& block) {
  out.append(block.bytes, sizeof block.bytes);
}

// Copies the whole of `path` into `out` at its position; `copied` receives
// the byte count.
int appendFile(const std::string& path, int out, uint64_t& copied) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    printSystemError(errno, "cannot open '%s': ", path.c_str());
    return 1;
  }
  std::unique_ptr<char[]> buffer(new char[kCopyBufferSize]);
  CopyOutcome copy = copyToDescriptor(fd, 0, -1, out, buffer.get(), kCopyBufferSize);
  close(fd);
  copied = static_cast<uint64_t>(copy.copied);
  if (copy.sinkFailed) {
    printSystemError(copy.savedErrno, "cannot write the bundle: ");
    return 1;
  }
  if (copy.savedErrno != 0) {
    printSystemError(copy.savedErrno, "cannot read '%s': ", path.c_str());
    return 1;
  }
  return 0;
}

// A readable regular file, with its size.
int checkInputFile(const std::string& path, const char* what, uint64_t& size) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    printSystemError(errno, "%s '%s': ", what, path.c_str());
    return 1;
  }
  if (!S_ISREG(st.st_mode)) {
    printError("%s '%s' is not a regular file\n", what, path.c_str());
    return 1;
  }
  if (access(path.c_str(), R_OK) != 0) {
    printSystemError(errno, "%s '%s': ", what, path.c_str());
    return 1;
  }
  size = static_cast<uint64_t>(st.st_size);
  return 0;
}

int checkText(const char* option, const std::string& text) {
  if (text.size() > layout::kTextFieldSize) {
    printError("%s text is %zu bytes, at most %d fit: '%s'\n", option, text.size(),
               layout::kTextFieldSize, text.c_str());
    return 1;
  }
  // A shell command needs none of them; a newline or an escape sequence
  // would forge lines in --info and reach the terminal of whoever reads it.
  for (size_t at = 0; at < text.size(); ++at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c >= 0x20 && c != 0x7F) continue;
    const char* name = c == 0      ? "a NUL byte"
                       : c == '\n' ? "a newline"
                       : c == '\r' ? "a carriage return"
                       : c == '\t' ? "a tab"
                       : c == 0x1B ? "an escape"
                                   : "a control character";
    printError("%s text holds %s (byte 0x%02x at offset %zu); a command needs none\n", option, name,
               c, at);
    return 1;
  }
  return 0;
}

// Refuse what the stub would not unpack in full, and whatever else --verify
// would call unsound (a bundle of ours always passes it), as the stub's
// own check reads the archive. `tree` gets the entries as they will be
// unpacked.
int checkZipFile(const std::string& path, std::vector<TreeEntry>& tree) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    printSystemError(errno, "cannot open '%s': ", path.c_str());
    return 1;
  }
  struct stat st;
  const uint64_t length = fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  ArchiveCheckOptions options;
  options.keepRecords = true;
  ArchiveCheck check = checkArchive(fd, 0, length, options);
  close(fd);
  if (!check.readable) {
    printError(
        "'%s' is not a zip archive the stub can open: it has no end record, or no central "
        "directory where that says\n",
        path.c_str());
    return 1;
  }
  // --zip takes the archive byte for byte, and a bundle holds the archive
  // alone: its --verify would find the bytes in the length field.
  if (check.bytesInFront > 0) {
    printError(
        "'%s' has %llu bytes in front of its archive (a self-extractor's stub?): strip "
        "them first, with zip -J\n",
        path.c_str(), static_cast<unsigned long long>(check.bytesInFront));
    return 1;
  }
  for (const ArchiveProblem& problem : check.problems) {
    printError("'%s': %s\n", path.c_str(), problem.text.c_str());
  }
  for (size_t i = 0; i < check.records.size(); ++i) {
    const ManifestEntry& record = check.records[i];
    std::string name = resolvedEntryPath(record.name);
    if (record.directory) name += '/';
    tree.push_back({name, record.mode, record.link, check.targets[i]});
  }
  return check.problems.empty() ? 0 : 1;
}

// The --dir tree's names as the stub will create them.
int checkTreeNames(const std::vector<PackEntry>& entries, std::vector<TreeEntry>& tree) {
  for (const PackEntry& entry : entries) {
    const std::string why = uncreatableName(entry.name);
    if (!why.empty()) {
      printError("'%s': %s, which the stub cannot unpack\n", shownName(entry.name, true).c_str(),
                 why.c_str());
      return 1;
    }
    tree.push_back(
        {entry.name, static_cast<uint32_t>(entry.mode & 07777), entry.link, entry.linkTarget});
  }
  return 0;
}

// A reproducible build's time, when asked for, is a whole number of
// seconds: anything else would be read as no time, and the bundle would
// depend on the time zone again.
bool sourceDateEpochValid() {
  const char* epoch = getenv("SOURCE_DATE_EPOCH");
  if (epoch == nullptr || *epoch == '\0') return true;
  for (const char* c = epoch; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') {
      printError("SOURCE_DATE_EPOCH '%s' is not a whole number of seconds since 1970\n", epoch);
      return false;
    }
  }
  return true;
}

// A file that ends in a payload is a bundle, not a stub: the version
// marker never stands in a stub of its own.
bool carriesPayload(const std::string& path, uint64_t size) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || size == 0) {
    if (fd >= 0) close(fd);
    return false;
  }
  void* bytes = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (bytes == MAP_FAILED) return false;
  const layout::MarkerBlock marker = layout::versionMarkerBlock();
  const bool found = memmem(bytes, size, marker.bytes, layout::kVersionMarkerLength) != nullptr;
  munmap(bytes, size);
  return found;
}

int jobsFor(const BundleOptions& options) {
  if (options.jobs > 0) return options.jobs;
  return usableCpus();
}

// The archive's hash, read back from the bundle, into the record in front of it.
int writeCacheRecord(int out, uint64_t archiveStart, uint64_t archiveSize) {
  std::unique_ptr<char[]> buffer(new char[kCopyBufferSize]);
  ContentHash key;
  char record[layout::kCacheRecordSize];
  memcpy(record, layout::kCacheRecordMagic, 8);
  if (!hashFileRange(out, archiveStart, archiveSize, buffer.get(), kCopyBufferSize, key)) {
    printSystemError(errno, "cannot read the archive back: ");
    return 1;
  }
  memcpy(record + 8, key.data(), key.size());
  if (pwrite(out, record, sizeof record, static_cast<off_t>(archiveStart - sizeof record)) !=
      static_cast<ssize_t>(sizeof record)) {
    printSystemError(errno, "cannot write the bundle: ");
    return 1;
  }
  return 0;
}

// Everything between opening the temporary file and closing it.
int writeContents(const BundleOptions& options, const StubFeatures& features,
                  const std::vector<PackEntry>& entries, int out) {
  uint64_t stubSize = 0;
  if (appendFile(options.stubPath, out, stubSize) != 0) return 1;
  // The cache record goes in front of the archive; its hash is known once
  // the archive is written.
  char record[layout::kCacheRecordSize] = {};
  if (options.cache && !writeAll(out, record, sizeof record)) {
    printSystemError(errno, "cannot write the bundle '%s': ", options.outputPath.c_str());
    return 1;
  }
  const uint64_t archiveStart = stubSize + (options.cache ? sizeof record : 0);
  uint64_t archiveSize = 0;
  if (!options.zipFile.empty()) {
    if (appendFile(options.zipFile, out, archiveSize) != 0) return 1;
  } else if (writeZipArchive(entries, out, options.level, jobsFor(options),
                             {features.utcTimes, features.segmentTables}, archiveSize) != 0) {
    return 1;
  }
  if (archiveSize > layout::kMaxArchiveSize) {
    printError("the archive is %llu bytes, more than the 4294967295 a bundle can hold\n",
               static_cast<unsigned long long>(archiveSize));
    return 1;
  }
  if (options.cache && writeCacheRecord(out, archiveStart, archiveSize) != 0) return 1;
  std::string tail =
      payloadTail(options.commandTemplate, static_cast<uint32_t>(archiveSize), options.extraTool,
                  options.cache, options.ownOptionsOnly, options.commandOptions);
  if (!writeAll(out, tail.data(), tail.size())) {
    printSystemError(errno, "cannot write the bundle '%s': ", options.outputPath.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

std::string payloadTail(const std::string& commandTemplate, uint32_t archiveLength,
                        const std::optional<std::string>& extraTool, bool cacheable,
                        bool ownOptionsOnly, const CommandOptions& commandOptions) {
  std::string tail;
  appendField(tail, layout::commandSectionText(commandTemplate, commandOptions),
              layout::kTextFieldSize);
  for (int shift = 24; shift >= 0; shift -= 8) {
    tail += static_cast<char>((archiveLength >> shift) & 0xFF);
  }
  if (extraTool) {
    appendMarkerBlock(tail, layout::extraToolMarkerBlock());
    appendField(tail, *extraTool, layout::kTextFieldSize);
  }
  appendMarkerBlock(tail, layout::versionMarkerBlock());
  tail += layout::versionField(layout::FrontBlock::kNone, cacheable, ownOptionsOnly);
  return tail;
}

namespace {

// What the stub says it does beyond the layout's first form.
StubFeatures stubFeaturesOf(const std::string& stubPath) {
  const int fd = open(stubPath.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  StubFeatures features;
  if (fd >= 0 && fstat(fd, &st) == 0) {
    features = stubFeatures(readStubIdentity(fd, static_cast<uint64_t>(st.st_size)));
  }
  if (fd >= 0) close(fd);
  return features;
}

// A tree with symbolic links goes only behind a stub that makes them as
// links (an older one would write each as a file holding its target), and
// sfx-only options only behind one that reads them. 2 after the message.
int checkStubFeatures(const BundleOptions& options, const StubFeatures& features,
                      const std::vector<TreeEntry>& tree) {
  bool links = false;
  for (const TreeEntry& entry : tree) links = links || entry.link;
  if (links && !features.links) {
    printError(
        "stub '%s' does not make symbolic links, which the tree holds (it is older than they "
        "need): give a newer stub, or pack with --dereference\n",
        options.stubPath.c_str());
    return 2;
  }
  if (options.ownOptionsOnly && !features.ownOptionsOnly) {
    printError(
        "stub '%s' does not take --stub-options sfx-only (it is older than that option): give a "
        "newer stub\n",
        options.stubPath.c_str());
    return 2;
  }
  if (options.commandOptions != CommandOptions{} && !features.commandOptions) {
    printError(
        "stub '%s' does not take --stub-options caller-dir or path= (it is older than those "
        "options): give a newer stub\n",
        options.stubPath.c_str());
    return 2;
  }
  return 0;
}

// The stub is one a bundle can carry, for the machine asked for.
int checkStub(const BundleOptions& options, uint64_t size) {
  const int fd = open(options.stubPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    printSystemError(errno, "stub '%s': ", options.stubPath.c_str());
    return 1;
  }
  const StubIdentity identity = readStubIdentity(fd, size);
  close(fd);
  const std::string reason = stubUnusableReason(identity, dynamicStubAllowed());
  if (!reason.empty()) {
    printError("stub '%s' %s\n", options.stubPath.c_str(), reason.c_str());
    return 1;
  }
  if (!options.machine.empty() && identity.machine != options.machine) {
    printError("stub '%s' is built for %s, not for %s (--arch)\n", options.stubPath.c_str(),
               identity.machine.c_str(), options.machine.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

namespace {

// Signs the complete unsigned bundle `temporary` into OUT.
int signInto(const std::string& temporary, const SecretKey& key, const BundleOptions& options) {
  BundleFile bundle;
  Manifest manifest;
  if (openBundleFile(temporary, bundle) != 0 || bundleManifest(temporary, bundle, manifest) != 0) {
    return 1;
  }
  const std::string signedData = manifestText(manifest);
  const std::string comment = options.trustedComment.empty()
                                  ? defaultTrustedComment(options.outputPath)
                                  : options.trustedComment;
  const Signature signature = signMessage(key, signedData, comment);
  return writeSignedBundle(bundle, signedData, signatureText(signature), options.outputPath);
}

// A cacheable bundle that is not signed carries its manifest all the same:
// the complete bundle `temporary` with it, into OUT.
int recordInto(const std::string& temporary, const BundleOptions& options) {
  BundleFile bundle;
  Manifest manifest;
  if (openBundleFile(temporary, bundle) != 0 || bundleManifest(temporary, bundle, manifest) != 0) {
    return 1;
  }
  return writeSignedBundle(bundle, manifestText(manifest), "", options.outputPath);
}

// The command and extra tool texts, and the command section they fill with
// the stub's options. 1 or 2 after the message, as writeBundle's.
int checkCommandTexts(const BundleOptions& options) {
  if (options.commandTemplate.find_first_not_of(" \t") == std::string::npos) {
    printError("--cmd is empty: a bundle runs a program of its tree\n");
    return 2;
  }
  if (checkText("--cmd", options.commandTemplate) != 0) return 1;
  if (const size_t used =
          layout::commandSectionText(options.commandTemplate, options.commandOptions).size();
      used > layout::kTextFieldSize) {
    printError("--cmd and --stub-options take %zu bytes of the command section, at most %d fit\n",
               used, layout::kTextFieldSize);
    return 1;
  }
  if (options.extraTool && checkText("--extra-tool", *options.extraTool) != 0) return 1;
  return 0;
}

}  // namespace

int writeBundle(const BundleOptions& options, std::vector<PackEntry>* packed) {
  if (const int refused = checkCommandTexts(options); refused != 0) return refused;
  if (!sourceDateEpochValid()) return 2;
  // The key first: a wrong password costs no packing.
  SecretKey key;
  const bool signing = !options.secretKey.empty();
  if (signing && loadSecretKey(options.secretKey, options.keyPasswordFile, key) != 0) return 1;
  uint64_t size = 0;
  if (checkInputFile(options.stubPath, "stub", size) != 0) return 1;
  if (size > layout::kMaxArchiveStart) {
    printError("the archive would start at byte %llu of the bundle, beyond 4 GiB (stub '%s')\n",
               static_cast<unsigned long long>(size), options.stubPath.c_str());
    return 1;
  }
  if (checkStub(options, size) != 0) return 1;
  if (carriesPayload(options.stubPath, size)) {
    printError("stub '%s' already carries a payload: it is a bundle; give a plain sfx_stub\n",
               options.stubPath.c_str());
    return 2;
  }
  std::vector<TreeEntry> tree;
  if (!options.zipFile.empty()) {
    if (checkInputFile(options.zipFile, "zip archive", size) != 0) return 1;
    if (size > layout::kMaxArchiveSize) {
      printError("zip archive '%s' is %llu bytes, more than the 4294967295 a bundle can hold\n",
                 options.zipFile.c_str(), static_cast<unsigned long long>(size));
      return 1;
    }
    if (checkZipFile(options.zipFile, tree) != 0) return 1;
  }
  struct stat outputStat;
  const bool outputExists = stat(options.outputPath.c_str(), &outputStat) == 0;
  for (const std::string* input : {&options.stubPath, &options.zipFile}) {
    struct stat st;
    if (outputExists && !input->empty() && stat(input->c_str(), &st) == 0 &&
        sameFile(st, outputStat)) {
      printError("the output '%s' is the same file as %s '%s'\n", options.outputPath.c_str(),
                 input == &options.stubPath ? "the stub" : "the zip archive", input->c_str());
      return 1;
    }
  }
  std::vector<PackEntry> entries;
  if (options.zipFile.empty()) {
    // An earlier output inside the packed tree does not go into the archive.
    PackExclusion exclude;
    if (outputExists) exclude = {outputStat.st_dev, outputStat.st_ino, true};
    if (collectEntries(options.directory, entries, exclude, options.dereference) != 0) return 1;
    if (entries.empty()) {
      printError("nothing to pack: directory '%s' is empty\n", options.directory.c_str());
      return 1;
    }
    if (checkTreeNames(entries, tree) != 0) return 1;
  }
  const StubFeatures features = stubFeaturesOf(options.stubPath);
  if (const int refused = checkStubFeatures(options, features, tree); refused != 0) {
    return refused;
  }
  if (!options.commandOptions.pathDirs.empty()) {
    if (const int refused = checkPathDirs(options.commandOptions.pathDirs, tree); refused != 0) {
      return refused;
    }
  }
  const CommandVerdict verdict = checkCommandTemplate("--cmd", options.commandTemplate, tree);
  for (const std::string& warning : verdict.warnings) printWarning("%s\n", warning.c_str());
  if (!verdict.refusal.empty()) {
    printError("%s\n", verdict.refusal.c_str());
    return 2;
  }

  // Written beside OUT and renamed into place: OUT is never left partial.
  OutputFile output;
  if (createOutputFile(options.outputPath, output) != 0) return 1;
  int result = writeContents(options, features, entries, output.fd);
  if (int error = result == 0 ? makeOutputExecutable(output) : 0; error != 0) {
    printSystemError(error, "cannot make '%s' executable: ", output.temporary.c_str());
    result = 1;
  }
  if (int error = closeOutputFile(output); error != 0 && result == 0) {
    printSystemError(error, "cannot write the bundle '%s': ", options.outputPath.c_str());
    result = 1;
  }
  if (result == 0 && signing) {
    result = signInto(output.temporary, key, options);
  } else if (result == 0 && options.cache) {
    result = recordInto(output.temporary, options);
  } else if (int error = result == 0 ? placeOutputFile(output) : 0; error != 0) {
    printSystemError(error, "cannot rename the bundle to '%s': ", options.outputPath.c_str());
    result = 1;
  }
  discardOutputFile(output);
  if (result == 0 && packed != nullptr) *packed = std::move(entries);
  return result;
}
