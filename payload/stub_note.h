// What the stub and the generator must agree on beside the payload itself:
// the payload layout version, the machine names, and the stub's identity
// note. The stub carries the note (written in cmdline/banners.cc), the
// generator reads it from a bundle's stub part (qzv_fwsfx_gen --info). The
// note is an ELF note "qzv-sfx" of type 1 whose description holds
// "key=value" texts, each ending in a NUL.
//
// Texts are macros where the assembler writes them: it takes only literals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

// Written into every payload's trailer, and into the note.
#define SFX_LAYOUT_VERSION "2.0"

#define SFX_MACHINE_X86_64 "x86-64"
#define SFX_MACHINE_AARCH64 "aarch64"
#define SFX_MACHINE_ARMHF "armhf"
#define SFX_MACHINE_I686 "i686"
#define SFX_MACHINE_PPC64LE "ppc64le"
#define SFX_MACHINE_RISCV64 "riscv64"
#define SFX_MACHINE_S390X "s390x"
// Every machine a bundle may be made for, as messages and help name them.
#define SFX_MACHINE_LIST "x86-64, aarch64, armhf, i686, ppc64le, riscv64 or s390x"
#if defined(__x86_64__)
#define SFX_HOST_MACHINE SFX_MACHINE_X86_64
#elif defined(__aarch64__)
#define SFX_HOST_MACHINE SFX_MACHINE_AARCH64
#elif defined(__arm__)
#define SFX_HOST_MACHINE SFX_MACHINE_ARMHF
#elif defined(__i386__)
#define SFX_HOST_MACHINE SFX_MACHINE_I686
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define SFX_HOST_MACHINE SFX_MACHINE_PPC64LE
#elif defined(__riscv) && __riscv_xlen == 64
#define SFX_HOST_MACHINE SFX_MACHINE_RISCV64
#elif defined(__s390x__)
#define SFX_HOST_MACHINE SFX_MACHINE_S390X
#else
#define SFX_HOST_MACHINE "unknown"
#endif

#define SFX_NOTE_NAME "qzv-sfx"
#define SFX_NOTE_SECTION ".note.qzv-sfx"
#define SFX_NOTE_TYPE 1
// What the stub does beyond the layout's first form, which the generator
// holds a bundle to before it packs it behind the stub: "links", the
// symbolic links an archive holds made as links; "utc-times", the times of
// extended-timestamp fields given to files; "sfx-only", the version field's
// mark that only the "--sfx-" options are the stub's; "segments", a large
// file's segments (zip/segment_table.h) inflated at once; "leaf-hashes",
// manifest hashes of large stored data in leaves (signing/manifest.h).
#define SFX_STUB_FEATURES "links,utc-times,sfx-only,segments,leaf-hashes,command-options"

// The note's description, as assembler text ("\\0" ends each field).
// "libraries": what the static stub carries, "NAME VERSION" (Debian's
// versions, as the build found them), ';'-separated.
#define SFX_NOTE_TEXT(package, revision, built, libraries)                                     \
  "package=" package "\\0revision=" revision "\\0built=" built "\\0layout=" SFX_LAYOUT_VERSION \
  "\\0machine=" SFX_HOST_MACHINE "\\0features=" SFX_STUB_FEATURES "\\0libraries=" libraries "\\0"

namespace stub_note {

inline constexpr char kName[] = SFX_NOTE_NAME;
inline constexpr uint32_t kType = SFX_NOTE_TYPE;

// The fields' keys, as SFX_NOTE_TEXT writes them.
inline constexpr char kPackage[] = "package";
inline constexpr char kRevision[] = "revision";
inline constexpr char kBuilt[] = "built";
inline constexpr char kLayout[] = "layout";
inline constexpr char kMachine[] = "machine";
inline constexpr char kFeatures[] = "features";
inline constexpr char kLibraries[] = "libraries";
inline constexpr char kLinksFeature[] = "links";
inline constexpr char kUtcTimesFeature[] = "utc-times";
inline constexpr char kOwnOptionsFeature[] = "sfx-only";
inline constexpr char kSegmentsFeature[] = "segments";
inline constexpr char kLeafHashesFeature[] = "leaf-hashes";
inline constexpr char kCommandOptionsFeature[] = "command-options";

// The fields of a note's description; a text without "=" is passed over.
std::map<std::string, std::string> parseFields(const char* text, size_t size);

}  // namespace stub_note
