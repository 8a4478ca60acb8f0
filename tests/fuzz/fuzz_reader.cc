// The payload reader on arbitrary file bytes: it must never crash, and what
// it finds must lie inside the file and agree with the file's bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "payload/layout.h"
#include "payload/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("bundle", MFD_CLOEXEC);
  if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) abort();
  PayloadLocation at;
  // Messages go to standard error; the fuzzer's own output is there too.
  PayloadResult result = locatePayload(fd, "bundle", at);
  close(fd);
  if (result != kPayloadOk) return 0;
  // The trailer ends where the trailing bytes begin, and holds the marker.
  if (at.fileSize != size || at.trailingCount + 40 > size) abort();
  const uint64_t trailer = size - at.trailingCount - 40;
  if (memcmp(data + trailer, layout::versionMarkerBlock().bytes, 19) != 0) abort();
  if (at.extraBlockSize != 0 && at.extraBlockSize != 288) abort();
  if (static_cast<uint64_t>(at.commandOffset) + 260 > size) abort();
  const std::string command(reinterpret_cast<const char*>(data + at.commandOffset),
                            strnlen(reinterpret_cast<const char*>(data + at.commandOffset), 256));
  if (command != at.commandTemplate) abort();
  if (at.extraToolCommand.has_value() != (at.extraBlockSize == 288)) abort();
  return 0;
}
