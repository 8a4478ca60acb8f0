/*
 * Learns from a stub's ELF headers which machine it is for, whether it is a static Linux
 * executable, and what its identity note says, without running it. readStubIdentity settles the
 * byte order and class first, then readSegments goes through the program headers, handing note
 * segments to readNotes and dynamic sections to needsLibraries. The resulting StubIdentity is what
 * stubUnusableReason judges and stubFeatures draws its flags from.
 */
#include "generator/bundle/stub_identity.h"

#include <elf.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/fd_io.h"
#include "payload/stub_note.h"

namespace {

// A field of the file, in its byte order.
template <typename T>
T inOrder(T value, bool bigEndian) {
  // Swaps only for a big-endian file: its bytes 00 03, loaded on a little-endian host as 0x0300,
  // become 3.
  if (!bigEndian || sizeof(T) == 1) return value;
  if constexpr (sizeof(T) == 2)
    return static_cast<T>(__builtin_bswap16(static_cast<uint16_t>(value)));
  if constexpr (sizeof(T) == 4)
    return static_cast<T>(__builtin_bswap32(static_cast<uint32_t>(value)));
  return static_cast<T>(__builtin_bswap64(static_cast<uint64_t>(value)));
}

std::string machineName(uint16_t machine, bool bigEndian, bool wide) {
  // Of the machines below only s390 is big-endian, so a mismatch either way is refused. A
  // big-endian EM_PPC64 file, number 21, gives "unknown (21, big-endian)" and is not taken for
  // ppc64le.
  if (bigEndian != (machine == EM_S390)) {
    return "unknown (" + std::to_string(machine) +
           (bigEndian ? ", big-endian)" : ", little-endian)");
  }
  switch (machine) {
    case EM_X86_64:
      return SFX_MACHINE_X86_64;
    case EM_AARCH64:
      return SFX_MACHINE_AARCH64;
    case EM_ARM:
      return SFX_MACHINE_ARMHF;
    case EM_386:
      return SFX_MACHINE_I686;
    case EM_PPC64:
      return SFX_MACHINE_PPC64LE;
    case EM_RISCV:
      // The machine number is shared by the 32-bit and 64-bit forms, and only the class tells them
      // apart. A 32-bit file falls through to "unknown".
      if (wide) return SFX_MACHINE_RISCV64;
      break;
    case EM_S390:
      if (wide) return SFX_MACHINE_S390X;
      break;
  }
  return "unknown (" + std::to_string(machine) + ")";
}

// The identity in one PT_NOTE segment's bytes, if it holds it.
void readNotes(const std::vector<char>& notes, bool bigEndian, StubIdentity& identity) {
  size_t at = 0;
  auto align4 = [](size_t n) { return (n + 3) & ~size_t{3}; };
  // A note starts with three 4-byte words: name size, descriptor size and type.
  while (at + 12 <= notes.size()) {
    uint32_t nameSize, descSize, type;
    memcpy(&nameSize, &notes[at], 4);
    memcpy(&descSize, &notes[at + 4], 4);
    memcpy(&type, &notes[at + 8], 4);
    nameSize = inOrder(nameSize, bigEndian);
    descSize = inOrder(descSize, bigEndian);
    type = inOrder(type, bigEndian);
    const size_t name = at + 12, desc = name + align4(nameSize);
    // `desc` is tested first, so that the subtraction cannot wrap. A note that runs past the
    // segment ends the search.
    if (desc > notes.size() || descSize > notes.size() - desc) return;
    if (type == stub_note::kType && nameSize == sizeof stub_note::kName &&
        memcmp(&notes[name], stub_note::kName, sizeof stub_note::kName) == 0) {
      identity.note = stub_note::parseFields(&notes[desc], descSize);
      return;
    }
    // Name and descriptor are each padded to 4 bytes. From 0, a name of 4 bytes and a descriptor
    // of 10 put the descriptor at 16 and the next note at 28.
    at = desc + align4(descSize);
  }
}

// The ELF records of one class: 64-bit, or 32-bit (armhf, i686). Read in
// this machine's byte order, each field put right by inOrder.
template <typename Header, typename Segment, typename Dynamic>
struct ElfClass {
  using Ehdr = Header;
  using Phdr = Segment;
  using Dyn = Dynamic;
};
using Elf64 = ElfClass<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>;
using Elf32 = ElfClass<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>;

// A dynamic section that names a library to load (a static-pie program has
// one that names none). Unreadable counts as needing.
template <typename Elf>
bool needsLibraries(int fd, uint64_t offset, uint64_t fileSize, uint64_t stubSize, bool bigEndian) {
  // A section over 1 MiB or past the stub's end is not read, and counts as needing libraries.
  if (fileSize > (1u << 20) || offset + fileSize > stubSize) return true;
  // The division drops a partial last record: 40 bytes hold two 16-byte Elf64_Dyn records.
  std::vector<typename Elf::Dyn> entries(fileSize / sizeof(typename Elf::Dyn));
  const int64_t size = static_cast<int64_t>(entries.size() * sizeof(typename Elf::Dyn));
  if (readAt(fd, reinterpret_cast<char*>(entries.data()), size, static_cast<int64_t>(offset)) !=
      size) {
    return true;
  }
  for (const auto& entry : entries) {
    const auto tag = inOrder(entry.d_tag, bigEndian);
    // DT_NULL ends the list, and whatever follows it in the section is not looked at.
    if (tag == DT_NULL) break;
    if (tag == DT_NEEDED) return true;
  }
  return false;
}

// The segments of an executable of the class: its notes read, whether it
// loads libraries, whether it is Linux's.
template <typename Elf>
void readSegments(int fd, uint64_t stubSize, bool bigEndian, StubIdentity& identity) {
  typename Elf::Ehdr header;
  // A return from here or from the checks below leaves linuxExecutable and staticBinary as the
  // caller had them.
  if (readAt(fd, reinterpret_cast<char*>(&header), sizeof header, 0) != sizeof header) return;
  const uint16_t count = inOrder(header.e_phnum, bigEndian);
  const uint64_t tableAt = inOrder(header.e_phoff, bigEndian);
  // The table is read straight into an array of Phdr, so the file's record size must be exactly
  // that of the struct.
  if (inOrder(header.e_phentsize, bigEndian) != sizeof(typename Elf::Phdr) || count > 512) return;
  std::vector<typename Elf::Phdr> segments(count);
  const int64_t tableSize = static_cast<int64_t>(segments.size() * sizeof(typename Elf::Phdr));
  if (tableAt + static_cast<uint64_t>(tableSize) > stubSize ||
      readAt(fd, reinterpret_cast<char*>(segments.data()), tableSize,
             static_cast<int64_t>(tableAt)) != tableSize) {
    return;
  }
  bool dynamic = false;
  for (const auto& segment : segments) {
    const uint32_t type = inOrder(segment.p_type, bigEndian);
    const uint64_t offset = inOrder(segment.p_offset, bigEndian);
    const uint64_t fileSize = inOrder(segment.p_filesz, bigEndian);
    if (type == PT_INTERP) dynamic = true;
    // A dynamic section alone is not enough, because a static-pie program has one too.
    if (type == PT_DYNAMIC && needsLibraries<Elf>(fd, offset, fileSize, stubSize, bigEndian))
      dynamic = true;
    // An oversized note segment is passed over and does not fail the file; the other segments are
    // still read.
    if (type != PT_NOTE || fileSize > 65536 || offset + fileSize > stubSize) continue;
    std::vector<char> notes(fileSize);
    if (readAt(fd, notes.data(), static_cast<int64_t>(notes.size()),
               static_cast<int64_t>(offset)) == static_cast<int64_t>(notes.size())) {
      readNotes(notes, bigEndian, identity);
    }
  }
  const unsigned char abi = header.e_ident[EI_OSABI];
  const uint16_t kind = inOrder(header.e_type, bigEndian);
  // ET_DYN is accepted because static-pie executables have that type.
  identity.linuxExecutable =
      (kind == ET_EXEC || kind == ET_DYN) && (abi == ELFOSABI_SYSV || abi == ELFOSABI_GNU);
  identity.staticBinary = !dynamic;
}

}  // namespace

const char* hostMachine() { return SFX_HOST_MACHINE; }

// Returns an empty string for a name it does not know. stubUnusableReason relies on this to refuse
// the "unknown (...)" names that machineName makes.
std::string canonicalMachine(const std::string& name) {
  if (name == SFX_MACHINE_X86_64 || name == "x86_64" || name == "amd64") return SFX_MACHINE_X86_64;
  if (name == SFX_MACHINE_AARCH64 || name == "arm64") return SFX_MACHINE_AARCH64;
  if (name == SFX_MACHINE_ARMHF || name == "armv7l" || name == "arm") return SFX_MACHINE_ARMHF;
  if (name == SFX_MACHINE_I686 || name == "i386" || name == "x86") return SFX_MACHINE_I686;
  if (name == SFX_MACHINE_PPC64LE || name == "ppc64el" || name == "powerpc64le") {
    return SFX_MACHINE_PPC64LE;
  }
  if (name == SFX_MACHINE_RISCV64) return SFX_MACHINE_RISCV64;
  if (name == SFX_MACHINE_S390X) return SFX_MACHINE_S390X;
  return "";
}

// Gives the first reason that applies. The ELF test comes first because the other fields are not
// filled in for a file that is not ELF.
std::string stubUnusableReason(const StubIdentity& identity, bool allowDynamic) {
  if (!identity.elf) return "is not an ELF file";
  if (!identity.linuxExecutable) return "is not a Linux executable";
  if (canonicalMachine(identity.machine).empty()) {
    return "is built for machine " + identity.machine + ", which bundles do not support";
  }
  if (!identity.staticBinary && !allowDynamic) {
    return "is linked dynamically; a bundle's stub must be static, to run where its libraries "
           "are missing";
  }
  auto noted = identity.note.find(stub_note::kMachine);
  // A stub without a machine note passes; only a note that contradicts the ELF header is refused.
  if (noted != identity.note.end() && noted->second != identity.machine) {
    return "says it is built for " + noted->second + " but is an ELF file for " + identity.machine;
  }
  return "";
}

StubIdentity readStubIdentity(int fd, uint64_t stubSize) {
  StubIdentity identity;
  unsigned char ident[EI_NIDENT + 4];  // the machine field follows e_type
  // Asks for the size of a 64-bit header whatever the class, since the class is not known yet.
  if (stubSize < sizeof(Elf64_Ehdr) ||
      readAt(fd, reinterpret_cast<char*>(ident), sizeof ident, 0) != sizeof ident ||
      memcmp(ident, ELFMAG, SELFMAG) != 0) {
    return identity;
  }
  identity.elf = true;
  // e_machine, read in the file's byte order.
  const unsigned char* machine = ident + EI_NIDENT + 2;
  const bool bigEndian = ident[EI_DATA] == ELFDATA2MSB;
  // Put together byte by byte, so the host's order does not matter. Little-endian bytes 3E 00 give
  // 62, which is EM_X86_64.
  identity.machine = machineName(bigEndian ? static_cast<uint16_t>(machine[0] << 8 | machine[1])
                                           : static_cast<uint16_t>(machine[1] << 8 | machine[0]),
                                 bigEndian, ident[EI_CLASS] == ELFCLASS64);
  if (ident[EI_CLASS] == ELFCLASS64) readSegments<Elf64>(fd, stubSize, bigEndian, identity);
  if (ident[EI_CLASS] == ELFCLASS32) readSegments<Elf32>(fd, stubSize, bigEndian, identity);
  return identity;
}

StubFeatures stubFeatures(const StubIdentity& identity) {
  StubFeatures features;
  const auto found = identity.note.find(stub_note::kFeatures);
  // Without a features field the defaults of StubFeatures stand.
  if (found == identity.note.end()) return features;
  const std::string& list = found->second;
  // For "a,b", of size 3, the pieces are 0 to 1 and 2 to 3, then start is 4 and the loop ends. An
  // empty list gives one empty piece.
  for (size_t start = 0; start <= list.size();) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    const std::string_view feature(list.data() + start, end - start);
    // Each flag keeps an earlier match, and pieces are compared whole, so names not listed here
    // are passed over.
    features.links = features.links || feature == stub_note::kLinksFeature;
    features.utcTimes = features.utcTimes || feature == stub_note::kUtcTimesFeature;
    features.ownOptionsOnly = features.ownOptionsOnly || feature == stub_note::kOwnOptionsFeature;
    features.segmentTables = features.segmentTables || feature == stub_note::kSegmentsFeature;
    features.leafHashes = features.leafHashes || feature == stub_note::kLeafHashesFeature;
    features.commandOptions =
        features.commandOptions || feature == stub_note::kCommandOptionsFeature;
    start = end + 1;
  }
  return features;
}
