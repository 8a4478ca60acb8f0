// The generator's options, one row each, in --help's order
// (generator/cli/generator_options.h says what a row holds). getopt's
// tables, --help and the messages for misplaced options come from the rows.
// Adding an option is a row here and the code that uses it, and outside the
// code: its entry in docs/man/qzv_fwsfx_gen.1, its word in
// docs/completion/qzv_fwsfx_gen (tests/completion_test.cc holds that to
// --help), and the expected --help in tests/cli/cases/generator/help.sh.*.
#pragma once

#include <cstdint>
#include <iterator>
#include <string_view>

#include "generator/cli/generator_options.h"

// Setters that check what they store: empty, or the usage error.
std::string takeMachine(GeneratorOptions& options, const char* value);
std::string takeLevel(GeneratorOptions& options, const char* value);
std::string takeJobs(GeneratorOptions& options, const char* value);
std::string takeTrustedComment(GeneratorOptions& options, const char* value);
std::string takeStubOptions(GeneratorOptions& options, const char* value);
std::string takeExpectedSha256(GeneratorOptions& options, const char* value);
std::string takeSbomFormat(GeneratorOptions& options, const char* value);

namespace option_rows {

using M = GeneratorMode;
// For rows that only shape a bundle being made. Modes are bits of a set, so a row that fits
// several is written with modeSet: --output also goes with --attach-signature.
inline constexpr ModeSet kMakeOnly = modeBit(M::kMake);
inline constexpr ModeSet kEveryMode = ~ModeSet{0};
// The text for an option given in a mode it does not fit. Rows that share a text also share the
// number after it: 5 here, 4 with kWithSign, 3 with kWithTrust. Keep the pairs together when
// copying a row.
inline constexpr char kOnlyBundles[] = "--info, --list, --verify and --diff take only bundles";
// Both options belong to making a bundle, so their mode set cannot tell that --sign is missing.
// runMake tests that itself and answers with these same words, which have to be kept alike.
inline constexpr char kWithSign[] = "--key-password-file and --trusted-comment go with --sign";
// --trusted-key fits two modes and may be repeated: its setter appends to trustedKeys where the
// others overwrite.
inline constexpr char kWithTrust[] = "--trusted-key goes with --verify and --attach-signature";
// A row that only names its mode stores nothing.
inline std::string nothing(GeneratorOptions&, const char*) { return ""; }

inline constexpr OptionRow kRows[] = {
    {"cmd", 'c', true, "TEMPLATE", kMakeOnly, false,
     "command to run, relative to the unpacked files (at most\n256 bytes); may use %argv%, "
     "%current-dir%, %ca-bundle.crt%",
     [](GeneratorOptions& o, const char* v) { return o.bundle.commandTemplate = v, std::string(); },
     kOnlyBundles, 5, false},
    {"dir", 'd', true, "DIR", kMakeOnly, false, "pack the contents of DIR",
     [](GeneratorOptions& o, const char* v) { return o.bundle.directory = v, std::string(); },
     kOnlyBundles, 5, false},
    {"dereference", 0, false, "", kMakeOnly, false,
     "with --dir: pack what each link points to, not the link",
     [](GeneratorOptions& o, const char*) { return o.bundle.dereference = true, std::string(); },
     kOnlyBundles, 5, false},
    {"zip", 'z', true, "FILE", kMakeOnly, false, "take the zip archive FILE byte for byte",
     [](GeneratorOptions& o, const char* v) { return o.bundle.zipFile = v, std::string(); },
     kOnlyBundles, 5, false},
    {"extra-tool", 'e', true, "CMD", kMakeOnly, false,
     "run CMD after a successful command (at most 256 bytes);\nmay use %device%",
     [](GeneratorOptions& o, const char* v) { return o.bundle.extraTool = v, std::string(); },
     kOnlyBundles, 5, false},
    {"stub", 's', true, "FILE", kMakeOnly, false,
     "stub to copy: a static Linux executable for the\nmachine of --arch (default: the one for it "
     "beside\nthis program, else in ../lib/qzv-sfx from there, or\n/usr/lib/qzv-sfx)",
     [](GeneratorOptions& o, const char* v) { return o.bundle.stubPath = v, std::string(); },
     kOnlyBundles, 5, false},
    {"arch", 'a', true, "MACHINE", kMakeOnly, false,
     "make the bundle for x86-64, aarch64, armhf, i686,\nppc64le, riscv64 or s390x (default: this "
     "machine's)",
     takeMachine, kOnlyBundles, 5, false},
    {"level", 'l', true, "N", kMakeOnly, false,
     "deflate level 1-12 for --dir, 0 stores (default: 8 for\nfiles below 256 KiB, 7 up to 64 "
     "MiB, zlib's 9 above,\nin pieces on every job)",
     takeLevel, kOnlyBundles, 5, false},
    {"jobs", 'j', true, "N", kMakeOnly, false, "compress on N threads (default: one per CPU)",
     takeJobs, kOnlyBundles, 5, false},
    {"output", 'o', true, "OUT", modeSet(M::kMake, M::kAttachSignature), false,
     "bundle to write (replaced only when complete)",
     [](GeneratorOptions& o, const char* v) { return o.bundle.outputPath = v, std::string(); },
     kOnlyBundles, 5, false},
    {"sign", 0, true, "KEY", kMakeOnly, false, "sign the bundle with the minisign secret key KEY",
     [](GeneratorOptions& o, const char* v) { return o.bundle.secretKey = v, std::string(); },
     kOnlyBundles, 5, false},
    {"key-password-file", 0, true, "F", kMakeOnly, false,
     "KEY's password is F's first line (default: asked\nat the terminal when KEY is encrypted)",
     [](GeneratorOptions& o, const char* v) { return o.bundle.keyPasswordFile = v, std::string(); },
     kWithSign, 4, false},
    {"trusted-comment", 0, true, "T", kMakeOnly, false,
     "the signature's trusted comment (default:\ntimestamp, file name)", takeTrustedComment,
     kWithSign, 4, false},
    {"stub-options", 0, true, "LIST", kMakeOnly, false,
     "how the stub runs the command, ','-separated:\nsfx-only: only --sfx- options are the stub's "
     "(-d, -v,\n--help and the rest reach the command; -- ends the\nstub's); caller-dir: the "
     "command "
     "starts in the\ncaller's folder; path=DIR[:DIR...]: these folders of\nthe tree go in front of "
     "PATH",
     takeStubOptions, kOnlyBundles, 5, false},
    {"cache", 0, false, "", kMakeOnly, false,
     "let later runs reuse the unpacked tree (only for tools\nthat leave their own files alone)",
     [](GeneratorOptions& o, const char*) { return o.bundle.cache = true, std::string(); },
     kOnlyBundles, 5, false},
    {"sbom", 0, true, "FILE", modeSet(M::kMake, M::kSbom), false,
     "with a build, write its software bill of materials to\nFILE; without --cmd, print the bill "
     "of materials of\nthe bundle FILE",
     [](GeneratorOptions& o, const char* v) { return o.sbomPath = v, std::string(); }, kOnlyBundles,
     5, false},
    {"sbom-format", 0, true, "FORMAT", modeSet(M::kMake, M::kSbom), false,
     "spdx (SPDX 2.3 JSON, the default) or cyclonedx\n(CycloneDX 1.5 JSON)", takeSbomFormat,
     "--sbom-format goes with --sbom", 5, false},
    {"depfile", 0, true, "FILE", kMakeOnly, false,
     "write a depfile naming every input of the build (each\nfile, link and folder of the tree, "
     "the stub, the key),\nas make and ninja read one",
     [](GeneratorOptions& o, const char* v) { return o.depfilePath = v, std::string(); },
     kOnlyBundles, 5, true},

    {"info", 'i', false, "BUNDLE", modeBit(M::kInfo), true,
     "layout, offsets, sizes, commands, SHA-256 hashes and the\nstub's identity as key: value "
     "lines",
     nothing, "", 0, false},
    {"list", 'L', false, "BUNDLE", modeBit(M::kList), true,
     "the archive's entries: mode, size, date, name", nothing, "", 0, false},
    {"verify", 't', false, "BUNDLE", modeBit(M::kVerify), true,
     "check the trailer, the length field and every CRC-32,\nand a signed bundle's every hash "
     "against its manifest",
     nothing, "", 0, false},
    {"expect-sha256", 0, true, "HEX", modeBit(M::kVerify), false,
     "with --verify: the file's SHA-256 must be HEX", takeExpectedSha256,
     "--expect-sha256 goes with --verify", 1, false},
    {"diff", 'D', false, "A B", modeBit(M::kDiff), true,
     "compare two bundles' stubs, commands and entries;\nexit 0 when the same, 1 when they "
     "differ, 2 on trouble",
     nothing, "", 0, false},
    {"ignore-mtime", 0, false, "", modeBit(M::kDiff), false,
     "with --diff: changes of entry times alone are no difference",
     [](GeneratorOptions& o, const char*) { return o.ignoreMtime = true, std::string(); },
     "--ignore-mtime goes with --diff", 2, false},
    {"json", 'J', false, "",
     modeSet(M::kMake, M::kInfo, M::kList, M::kVerify, M::kDiff, M::kCacheList), false,
     "--info, --list, --verify and --diff print one JSON document;\na build prints what it made "
     "(path, size, hashes, entries)",
     [](GeneratorOptions& o, const char*) { return o.form.json = true, std::string(); },
     "--json goes with making a bundle, --info, --list, --verify, --diff and --cache-list", 6,
     false},
    {"trusted-key", 0, true, "PUB", modeSet(M::kVerify, M::kAttachSignature), false,
     "with --verify and --attach-signature: the minisign public\nkey PUB must have signed it "
     "(repeatable: one of them)",
     [](GeneratorOptions& o, const char* v) { return o.trustedKeys.push_back(v), std::string(); },
     kWithTrust, 3, false},
    {"signed-data", 0, false, "BUNDLE", modeBit(M::kSignedData), true,
     "print the bytes a signature of BUNDLE covers, for\nminisign -S", nothing, "", 0, false},
    {"attach-signature", 0, true, "SIG BUNDLE", modeBit(M::kAttachSignature), true,
     "write BUNDLE signed by the minisign\nsignature SIG to -o OUT",
     [](GeneratorOptions& o, const char* v) { return o.signatureFile = v, std::string(); }, "", 0,
     false},
    {"cache-list", 0, false, "[DIR]", modeBit(M::kCacheList), true,
     "the unpacked trees that runs reuse, in DIR (default:\n/var/cache/qzv-sfx for root, else "
     "~/.cache/qzv-sfx)",
     nothing, "", 0, false},
    {"cache-clean", 0, false, "[DIR]", modeBit(M::kCacheClean), true,
     "remove every tree of DIR that no run is using", nothing, "", 0, true},

    {"help", 'h', false, "", modeBit(M::kHelp), true, "show this text", nothing, "", 0, false},
    {"version", 'V', false, "", modeBit(M::kVersion), true, "show the version", nothing, "", 0,
     true},
};

// Counted from the table, so a new row needs no number changed here.
inline constexpr size_t kRowCount = std::size(kRows);
// Bits 0 to 63 are there to give; a 65th row would shift by 64, which is undefined for a 64-bit
// value.
static_assert(kRowCount <= 64, "GeneratorOptions::given has a bit per row");

}  // namespace option_rows

// The bit of the option named `longName` in GeneratorOptions::given: a
// name that is no row's does not compile.
consteval uint64_t optionBit(std::string_view longName) {
  // The index found is the bit number: cmd is row 0 and gives 1, dir gives 2, dereference 4 and
  // zip 8. Inserting a row moves the bits of those after it, so code asks by name and must not
  // write the numbers down.
  for (size_t i = 0; i < option_rows::kRowCount; ++i) {
    // The one is 64 bits wide, since a plain int of 32 bits could not be shifted to a row with
    // index 32 or higher.
    if (longName == option_rows::kRows[i].longName) return uint64_t{1} << i;
  }
  // Reached when the loop finds no row. A constant expression cannot throw, so such a call stops
  // the compiler and nothing is thrown at run time.
  throw "no such option";
}
