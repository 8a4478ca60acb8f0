// The generator's look into bundles from elsewhere (--info, --list, --diff)
// on arbitrary bytes: the stub's ELF headers and note, the entries, and the
// JSON made of them must never crash, and every text must make valid JSON.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "generator/bundle/stub_identity.h"
#include "generator/view/bundle_view.h"
#include "generator/view/json_output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("bundle", MFD_CLOEXEC);
  if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) abort();
  const StubIdentity identity = readStubIdentity(fd, size);
  if (!identity.elf && (identity.staticBinary || !identity.note.empty())) abort();
  stubUnusableReason(identity);

  // The raw bytes as a text: escaped, they always serialize and parse back.
  const std::string text = jsonSafeText(std::string(reinterpret_cast<const char*>(data), size));
  if (Json::parse(Json(text).dump()) != text) abort();

  BundleFacts facts;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (readBundleFacts(path, facts) == 0) {
    Json document = factsObject(infoFacts(facts));
    for (const EntryRecord& entry : facts.entries) {
      document["entry-list"].push_back(factsObject(entryFacts(entry)));
    }
    document.dump();
  }
  close(fd);
  return 0;
}
