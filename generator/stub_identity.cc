/*
 * Reads a stub's ELF header, then its program headers, then its note segments, which have to lie
 * within the first stubSize bytes. Findings go into one StubIdentity step by step, so a stub that
 * fails a later test still reports what the earlier steps gave.
 */
#include "generator/stub_identity.h"

#include <elf.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/fd_io.h"

namespace {

// With its closing zero the name is 8 bytes, and ELF notes count that zero in the name's size.
constexpr char kNoteName[] = "qzv-sfx";
constexpr uint32_t kIdentityNoteType = 1;

std::string machineName(uint16_t machine) {
  switch (machine) {
    case EM_X86_64:
      return "x86-64";
    case EM_AARCH64:
      return "aarch64";
  }
  return "unknown (" + std::to_string(machine) + ")";
}

// The identity in one PT_NOTE segment's bytes, if it holds it.
void readNotes(const std::vector<char>& notes, StubIdentity& identity) {
  // A note is three 4-byte numbers, the name and the description, the last two padded to multiples
  // of 4. With this name and 13 bytes of description, the description starts at 20 and the next
  // note at 36.
  size_t at = 0;
  auto align4 = [](size_t n) { return (n + 3) & ~size_t{3}; };
  while (at + 12 <= notes.size()) {
    uint32_t nameSize, descSize, type;
    memcpy(&nameSize, &notes[at], 4);
    memcpy(&descSize, &notes[at + 4], 4);
    memcpy(&type, &notes[at + 8], 4);
    const size_t name = at + 12, desc = name + align4(nameSize);
    // `desc` is tested first, so that the subtraction cannot wrap below zero.
    if (desc > notes.size() || descSize > notes.size() - desc) return;
    if (type == kIdentityNoteType && nameSize == sizeof kNoteName &&
        memcmp(&notes[name], kNoteName, sizeof kNoteName) == 0) {
      std::string text(&notes[desc], descSize);
      // The texts end at zero bytes. One without "=" is skipped, and only the first "=" divides,
      // so a value may hold more of them.
      for (size_t begin = 0; begin < text.size();) {
        size_t end = text.find('\0', begin);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(begin, end - begin);
        size_t equals = item.find('=');
        if (equals != std::string::npos)
          identity.note[item.substr(0, equals)] = item.substr(equals + 1);
        begin = end + 1;
      }
      return;
    }
    at = desc + align4(descSize);
  }
}

}  // namespace

StubIdentity readStubIdentity(int fd, uint64_t stubSize) {
  StubIdentity identity;
  Elf64_Ehdr header;
  if (stubSize < sizeof header ||
      readAt(fd, reinterpret_cast<char*>(&header), sizeof header, 0) != sizeof header ||
      memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
    return identity;
  }
  identity.elf = true;
  identity.machine = machineName(header.e_machine);
  // Only 64-bit little-endian stubs are ours; of others, the machine is enough.
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
      header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum > 512) {
    return identity;
  }
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  const int64_t tableSize = static_cast<int64_t>(segments.size() * sizeof(Elf64_Phdr));
  if (header.e_phoff + static_cast<uint64_t>(tableSize) > stubSize ||
      readAt(fd, reinterpret_cast<char*>(segments.data()), tableSize,
             static_cast<int64_t>(header.e_phoff)) != tableSize) {
    return identity;
  }
  bool dynamic = false;
  for (const Elf64_Phdr& segment : segments) {
    if (segment.p_type == PT_INTERP || segment.p_type == PT_DYNAMIC) dynamic = true;
    if (segment.p_type != PT_NOTE || segment.p_filesz > 65536 ||
        segment.p_offset + segment.p_filesz > stubSize) {
      continue;
    }
    std::vector<char> notes(segment.p_filesz);
    if (readAt(fd, notes.data(), static_cast<int64_t>(notes.size()),
               static_cast<int64_t>(segment.p_offset)) == static_cast<int64_t>(notes.size())) {
      readNotes(notes, identity);
    }
  }
  // Set only here: after an early return, false means not known.
  identity.staticBinary = !dynamic;
  return identity;
}
