#include "generator/view/sbom.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include "base/report.h"
#include "build_info.h"
#include "generator/bundle/bundle_file.h"
#include "generator/bundle/output_file.h"
#include "generator/view/bundle_view.h"
#include "generator/view/json_output.h"
#include "payload/archive_check.h"
#include "payload/stub_note.h"
#include "signing/signature.h"
#include "zip/entry_names.h"

namespace {

using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// One entry's content, hashed as it is read.
struct EntryHashes {
  // Both start as null and are set up when the first content arrives. The deleter is a function
  // pointer, so it must be named even for a null context.
  Context sha1{nullptr, EVP_MD_CTX_free};
  Context sha256{nullptr, EVP_MD_CTX_free};
};

// Ends the hash, so it is called once per context. A null context or a failed final step gives an
// empty string instead of a digest.
std::string finish(Context& context) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (!context || EVP_DigestFinal_ex(context.get(), digest, &size) != 1) return "";
  return hexText(digest, size);
}

// Null when the context cannot be allocated or set up; finish turns that into an empty string.
Context started(const EVP_MD* kind) {
  Context context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (context && EVP_DigestInit_ex(context.get(), kind, nullptr) != 1) context.reset();
  return context;
}

// An archive entry as the document lists it.
struct SbomFile {
  // The path and the target are kept as the archive's raw bytes; the builders pass them through
  // jsonSafeText. The target is used only when link is set.
  std::string path;
  bool link = false;
  std::string target;
  std::string sha1, sha256;
};

// A library the stub carries: its name and Debian version, from the note.
struct Library {
  std::string name, version;
};

// All that a builder gets to see. bundleName is already fit for JSON, unlike the paths in files,
// and the fields from the stub's note hold "NOASSERTION" where the note lacks the key.
struct Materials {
  std::string bundleName, bundleSha256, stubSha256;
  std::string stubVersion, stubRevision, machine, features;
  std::vector<Library> libraries;
  std::vector<SbomFile> files;
  std::string created;  // ISO 8601, UTC
};

// Splits a list such as "foo 1.0;bar 2:3" at the semicolons, and each item at its first blank,
// into name and version. An item without a blank is dropped, which also covers empty items between
// two semicolons.
std::vector<Library> librariesOf(const std::string& list) {
  std::vector<Library> libraries;
  for (size_t start = 0; start < list.size();) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    const std::string item = list.substr(start, end - start);
    const size_t blank = item.find(' ');
    if (blank != std::string::npos)
      libraries.push_back({item.substr(0, blank), item.substr(blank + 1)});
    start = end + 1;
  }
  return libraries;
}

std::string creationTime() {
  time_t when = time(nullptr);
  // SOURCE_DATE_EPOCH, in seconds, replaces the clock so that repeated builds can give the same
  // document. An empty value counts as unset.
  if (const char* epoch = getenv("SOURCE_DATE_EPOCH"); epoch != nullptr && *epoch != '\0') {
    when = static_cast<time_t>(strtoll(epoch, nullptr, 10));
  }
  struct tm utc;
  gmtime_r(&when, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Every entry that is no folder, with the hashes of what a run writes.
int readFiles(const std::string& path, Materials& materials) {
  BundleFile bundle;
  if (openBundleFile(path, bundle) != 0 || openBundleArchive(path, bundle) != 0) return 1;
  std::vector<EntryHashes> hashes;
  ArchiveCheckOptions options;
  options.keepRecords = true;
  // Content is hashed piece by piece, so no entry has to be held in memory whole. The number of
  // records is not known yet, so the vector grows to the index at hand: a first call for record 4
  // makes five elements, and those passed over keep null contexts.
  options.content = [&hashes](size_t record, const char* data, size_t size) {
    if (hashes.size() <= record) hashes.resize(record + 1);
    EntryHashes& entry = hashes[record];
    if (!entry.sha1) entry.sha1 = started(EVP_sha1());
    if (!entry.sha256) entry.sha256 = started(EVP_sha256());
    if (entry.sha1) EVP_DigestUpdate(entry.sha1.get(), data, size);
    if (entry.sha256) EVP_DigestUpdate(entry.sha256.get(), data, size);
  };
  const ArchiveCheck check = checkArchive(bundle.fd, static_cast<int64_t>(bundle.archive.offset),
                                          bundle.archive.length, options);
  // Hashes of damaged content would describe files the bundle cannot deliver, so there is no
  // partial result. Problems marked notDamage do not stop the work and are left out of the
  // messages.
  if (check.damaged()) {
    for (const ArchiveProblem& problem : check.problems) {
      if (!problem.notDamage) printError("%s: %s\n", path.c_str(), problem.text.c_str());
    }
    printError("'%s' is damaged: no bill of materials is made of it\n", path.c_str());
    return 1;
  }
  // Records without content never reach the callback, so the vector may be too short: with three
  // records and content only for record 1 it has two elements. After this, each record has its
  // element.
  hashes.resize(check.records.size());
  for (size_t i = 0; i < check.records.size(); ++i) {
    const ManifestEntry& record = check.records[i];
    // Folders are left out, so a file's place in materials.files can differ from its record index.
    // Targets and hashes are still looked up by record index.
    if (record.directory) continue;
    EntryHashes& entry = hashes[i];
    // An empty file's hashes are of no bytes.
    if (!entry.sha1) entry.sha1 = started(EVP_sha1());
    if (!entry.sha256) entry.sha256 = started(EVP_sha256());
    materials.files.push_back(
        {record.name, record.link, check.targets[i], finish(entry.sha1), finish(entry.sha256)});
  }
  return 0;
}

std::string purlOf(const Library& library) {
  std::string version;
  // A colon in the version, as in a Debian epoch, is percent-encoded: foo with version 1:2.3-4
  // gives pkg:deb/debian/foo@1%3A2.3-4?distro=debian-12.
  for (char c : library.version) version += c == ':' ? std::string("%3A") : std::string(1, c);
  return "pkg:deb/debian/" + library.name + "@" + version + "?distro=debian-12";
}

// SPDX's identifiers take letters, digits, '.' and '-'.
std::string spdxId(const std::string& kind, const std::string& name) {
  std::string id = "SPDXRef-" + kind + "-";
  for (char c : name)
    id += isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ? c : '-';
  return id;
}

Json spdxDocument(const Materials& m) {
  Json packages = Json::array(), files = Json::array(), relationships = Json::array();
  auto relate = [&relationships](const std::string& from, const char* type, const std::string& to) {
    relationships.push_back(
        {{"spdxElementId", from}, {"relationshipType", type}, {"relatedSpdxElement", to}});
  };
  relate("SPDXRef-DOCUMENT", "DESCRIBES", "SPDXRef-Bundle");
  // The package verification code: SHA-1 of the files' sorted SHA-1s.
  std::vector<std::string> sha1s;
  for (const SbomFile& file : m.files) sha1s.push_back(file.sha1);
  std::sort(sha1s.begin(), sha1s.end());
  Context code = started(EVP_sha1());
  // The hash runs over the hex text, joined with nothing in between, and not over the raw digests.
  // Sorting makes the result independent of the order of entries in the archive.
  for (const std::string& sha1 : sha1s) EVP_DigestUpdate(code.get(), sha1.data(), sha1.size());
  // filesAnalyzed is true here alone, as this is the package that carries a verification code and
  // whose files are listed. Json::array is spelled out because a bare brace list of pairs that
  // begin with a string would become an object.
  packages.push_back(
      {{"SPDXID", "SPDXRef-Bundle"},
       {"name", m.bundleName},
       {"downloadLocation", "NOASSERTION"},
       {"filesAnalyzed", true},
       {"packageVerificationCode", {{"packageVerificationCodeValue", finish(code)}}},
       {"checksums", Json::array({{{"algorithm", "SHA256"}, {"checksumValue", m.bundleSha256}}})},
       {"licenseConcluded", "NOASSERTION"},
       {"licenseDeclared", "NOASSERTION"},
       {"copyrightText", "NOASSERTION"},
       {"primaryPackagePurpose", "APPLICATION"}});
  packages.push_back(
      {{"SPDXID", "SPDXRef-Stub"},
       {"name", "sfx_stub"},
       {"versionInfo", m.stubVersion},
       {"downloadLocation", "NOASSERTION"},
       {"filesAnalyzed", false},
       {"checksums", Json::array({{{"algorithm", "SHA256"}, {"checksumValue", m.stubSha256}}})},
       {"licenseConcluded", "NOASSERTION"},
       {"licenseDeclared", "NOASSERTION"},
       {"copyrightText", "NOASSERTION"},
       {"comment",
        "revision " + m.stubRevision + ", machine " + m.machine + ", features " + m.features},
       {"primaryPackagePurpose", "APPLICATION"}});
  relate("SPDXRef-Bundle", "CONTAINS", "SPDXRef-Stub");
  for (const Library& library : m.libraries) {
    const std::string id = spdxId("Library", library.name);
    packages.push_back({{"SPDXID", id},
                        {"name", library.name},
                        {"versionInfo", library.version},
                        {"downloadLocation", "NOASSERTION"},
                        {"filesAnalyzed", false},
                        {"licenseConcluded", "NOASSERTION"},
                        {"licenseDeclared", "NOASSERTION"},
                        {"copyrightText", "NOASSERTION"},
                        {"comment", "linked statically into sfx_stub"},
                        {"externalRefs", Json::array({{{"referenceCategory", "PACKAGE-MANAGER"},
                                                       {"referenceType", "purl"},
                                                       {"referenceLocator", purlOf(library)}}})},
                        {"primaryPackagePurpose", "LIBRARY"}});
    // Libraries hang on the stub and not on the bundle, since they are linked into the stub.
    relate("SPDXRef-Stub", "DEPENDS_ON", id);
  }
  for (size_t i = 0; i < m.files.size(); ++i) {
    const SbomFile& file = m.files[i];
    // Numbered from 1 in list order, so ids are unique and need no cleaning, whatever bytes the
    // path holds.
    const std::string id = "SPDXRef-File-" + std::to_string(i + 1);
    Json entry = {
        {"SPDXID", id},
        {"fileName", "./" + jsonSafeText(file.path)},
        {"checksums", Json::array({{{"algorithm", "SHA1"}, {"checksumValue", file.sha1}},
                                   {{"algorithm", "SHA256"}, {"checksumValue", file.sha256}}})},
        {"licenseConcluded", "NOASSERTION"},
        {"copyrightText", "NOASSERTION"}};
    if (file.link) entry["comment"] = "symbolic link to " + jsonSafeText(file.target);
    files.push_back(entry);
    relate("SPDXRef-Bundle", "CONTAINS", id);
  }
  // The namespace contains the bundle's hash, so it differs between bundles and stays the same for
  // one bundle. documentDescribes says the same as the DESCRIBES relationship above.
  return {{"spdxVersion", "SPDX-2.3"},
          {"dataLicense", "CC0-1.0"},
          {"SPDXID", "SPDXRef-DOCUMENT"},
          {"name", m.bundleName},
          {"documentNamespace", "https://spdx.org/spdxdocs/qzv-sfx-" + m.bundleSha256},
          {"creationInfo",
           {{"created", m.created},
            {"creators", Json::array({"Tool: qzv_fwsfx_gen-" SFX_PACKAGE_VERSION})}}},
          {"documentDescribes", Json::array({"SPDXRef-Bundle"})},
          {"packages", packages},
          {"files", files},
          {"relationships", relationships}};
}

// A version 4 style UUID made of the bundle's hash: the same bundle, the
// same serial number.
std::string serialNumber(const std::string& sha256) {
  // Needs at least 32 hex digits. Digit 12 becomes the version, 4, and digit 16 keeps its low two
  // bits but takes the variant's high bits: 'e' is 14, 14 & 3 is 2, which picks 'a'. The rest is
  // cut into groups of 8, 4, 4, 4 and 12.
  std::string hex = sha256.substr(0, 32);
  hex[12] = '4';
  hex[16] = "89ab"[strtol(hex.substr(16, 1).c_str(), nullptr, 16) & 3];
  return "urn:uuid:" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

// The bundle itself goes into the metadata, while the stub, the libraries and the files are
// components. The bom-ref strings tie them together: bundleHas and stubNeeds collect the same refs
// for the dependencies at the end.
Json cycloneDocument(const Materials& m) {
  Json components = Json::array(), stubNeeds = Json::array(), bundleHas = Json::array({"stub"});
  Json stub = {
      {"type", "application"},
      {"bom-ref", "stub"},
      {"name", "sfx_stub"},
      {"version", m.stubVersion},
      {"hashes", Json::array({{{"alg", "SHA-256"}, {"content", m.stubSha256}}})},
      {"properties", Json::array({{{"name", "qzv-sfx:revision"}, {"value", m.stubRevision}},
                                  {{"name", "qzv-sfx:machine"}, {"value", m.machine}},
                                  {{"name", "qzv-sfx:features"}, {"value", m.features}}})}};
  components.push_back(stub);
  for (const Library& library : m.libraries) {
    const std::string ref = "library:" + library.name;
    components.push_back({{"type", "library"},
                          {"bom-ref", ref},
                          {"name", library.name},
                          {"version", library.version},
                          {"purl", purlOf(library)}});
    stubNeeds.push_back(ref);
  }
  for (size_t i = 0; i < m.files.size(); ++i) {
    const SbomFile& file = m.files[i];
    // The prefixes "file:" and "library:" keep these refs apart from each other and from the plain
    // "stub" and "bundle".
    const std::string ref = "file:" + std::to_string(i + 1);
    Json entry = {{"type", "file"},
                  {"bom-ref", ref},
                  {"name", jsonSafeText(file.path)},
                  {"hashes", Json::array({{{"alg", "SHA-1"}, {"content", file.sha1}},
                                          {{"alg", "SHA-256"}, {"content", file.sha256}}})}};
    if (file.link) {
      entry["properties"] =
          Json::array({{{"name", "qzv-sfx:link-target"}, {"value", jsonSafeText(file.target)}}});
    }
    components.push_back(entry);
    bundleHas.push_back(ref);
  }
  return {{"bomFormat", "CycloneDX"},
          {"specVersion", "1.5"},
          {"serialNumber", serialNumber(m.bundleSha256)},
          {"version", 1},
          {"metadata",
           {{"timestamp", m.created},
            {"tools",
             {{"components", Json::array({{{"type", "application"},
                                           {"name", "qzv_fwsfx_gen"},
                                           {"version", SFX_PACKAGE_VERSION}}})}}},
            {"component",
             {{"type", "application"},
              {"bom-ref", "bundle"},
              {"name", m.bundleName},
              {"hashes", Json::array({{{"alg", "SHA-256"}, {"content", m.bundleSha256}}})}}}}},
          {"components", components},
          {"dependencies", Json::array({{{"ref", "bundle"}, {"dependsOn", bundleHas}},
                                        {{"ref", "stub"}, {"dependsOn", stubNeeds}}})}};
}

}  // namespace

int sbomDocument(const std::string& bundlePath, SbomFormat format, std::string& document) {
  BundleFacts facts;
  if (readBundleFacts(bundlePath, facts) != 0) return 1;
  Materials m;
  // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole path is the name:
  // "out/app.run" and "app.run" both give "app.run".
  m.bundleName = jsonSafeText(bundlePath.substr(bundlePath.rfind('/') + 1));
  m.bundleSha256 = facts.bundleSha256;
  m.stubSha256 = facts.stubSha256;
  auto noted = [&facts](const char* key) {
    const auto found = facts.stub.note.find(key);
    return found == facts.stub.note.end() ? std::string("NOASSERTION") : found->second;
  };
  m.stubVersion = noted(stub_note::kPackage);
  m.stubRevision = noted(stub_note::kRevision);
  m.features = noted(stub_note::kFeatures);
  m.machine = facts.stub.machine;
  // Without this key the list stays empty, and the document has no library entries.
  if (const auto found = facts.stub.note.find(stub_note::kLibraries);
      found != facts.stub.note.end()) {
    m.libraries = librariesOf(found->second);
  }
  if (readFiles(bundlePath, m) != 0) return 1;
  m.created = creationTime();
  // The caller's string is set only here, after every step that can return 1, so a failure leaves
  // it as it was.
  document = (format == SbomFormat::kSpdx ? spdxDocument(m) : cycloneDocument(m)).dump(2) + "\n";
  return 0;
}

int printSbom(const std::string& bundlePath, SbomFormat format) {
  std::string document;
  if (sbomDocument(bundlePath, format, document) != 0) return 1;
  fputs(document.c_str(), stdout);
  return 0;
}

int writeSbom(const std::string& bundlePath, SbomFormat format, const std::string& outPath) {
  std::string document;
  if (sbomDocument(bundlePath, format, document) != 0) return 1;
  // Reached only with a complete document, so a bundle that cannot be read leaves outPath
  // untouched. The result of the write is the caller's status.
  return writeWholeFile(outPath, document, "bill of materials");
}
