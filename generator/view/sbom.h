// A bundle's software bill of materials, as SBOM scanners read one: SPDX
// 2.3 or CycloneDX 1.5 JSON. One package for the bundle, one for its stub
// (its identity note's version, revision, machine and features, and the
// libraries it carries statically with their Debian versions), one file
// per archive entry that is no folder (SHA-256 and SHA-1 of what a run
// writes; a link's of its target), and how they relate. Made from the
// bundle's bytes alone, so that a build's document and a later view of
// the bundle are the same; its time is SOURCE_DATE_EPOCH's when set.
#pragma once

#include <string>

enum class SbomFormat { kSpdx, kCycloneDx };

// The document, ending in a line end: 0, or 1 after a message.
int sbomDocument(const std::string& bundlePath, SbomFormat format, std::string& document);
// The document on standard output, or into `outPath` (replaced whole).
int printSbom(const std::string& bundlePath, SbomFormat format);
int writeSbom(const std::string& bundlePath, SbomFormat format, const std::string& outPath);
