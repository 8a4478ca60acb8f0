#include "launcher/self_check.h"

#include <vector>

#include "base/exit_status.h"
#include "base/report.h"
#include "cmdline/banners.h"
#include "payload/archive_check.h"
#include "signing/bundle_check.h"
#include "signing/signature.h"
#include "signing/trust.h"
#include "zip/entry_listing.h"

namespace {

// Who signed the bundle, as this machine sees it, whatever its policy.
std::string signerLine(const OpenedBundle& bundle) {
  const PayloadLocation& at = bundle.location;
  if (!at.signedLayout) return "none";
  std::string manifest, text;
  Signature signature;
  // The text is parsed only after the block was read. parseSignature answers with a problem text,
  // so an empty answer means it succeeded.
  if (!readSignatureBlock(bundle.fd, at.blockStart, at.manifestLength, at.signatureLength, manifest,
                          text) ||
      !parseSignature(text, signature).empty()) {
    return "damaged";
  }
  const std::string signer = "key " + keyIdText(signature.keyId);
  for (const TrustedKey& key : loadTrustedKeys()) {
    // The first trusted key with the same id decides: if it does not verify the manifest, the
    // answer is the mismatch text, not "not trusted here".
    if (key.key.id != signature.keyId) continue;
    return verifySignature(key.key, signature, manifest)
               ? signer + ", trusted here"
               : signer + ", whose trusted key it does not match: changed after signing";
  }
  return signer + ", not trusted here";
}

void printBundleInfo(const Run& run) {
  const PayloadLocation& at = run.bundle.location;
  printText("bundle: %s\n", shownText(run.settings.selfPath).c_str());
  printText("layout-version: %s\n", SFX_LAYOUT_VERSION);
  printText("archive-size: %u\n", static_cast<unsigned>(at.archiveLength));
  printText("command: %s\n", shownText(at.commandTemplate).c_str());
  if (at.extraToolCommand) printText("extra-tool: %s\n", shownText(*at.extraToolCommand).c_str());
  printText("signature: %s\n", signerLine(run.bundle).c_str());
  printText("cache: %s\n", at.cacheable ? "yes" : "no");
  printText("stub-options: %s\n", stubOptionsText(at.ownOptionsOnly, at.commandOptions).c_str());
  printStubIdentity();
}

// The archive where it lies in the bundle, for the checks that read it.
void readInPlace(Run& run) {
  const PayloadLocation& at = run.bundle.location;
  // The descriptor is shared with run.bundle, not duplicated, so the archive must be read before
  // closeBundle.
  run.payload.archiveFd = run.bundle.fd;
  run.payload.archiveBase = at.archiveStart;
  run.payload.archiveLength = at.archiveLength;
}

}  // namespace

int runSelfCheck(Run& run) {
  const std::string& self = run.settings.selfPath;
  if (openPayload(self, run.payload, run.bundle, run.settings.selfFile) != kPayloadOk) {
    return kExitStubFailure;
  }
  int status = kExitSuccess;
  switch (run.settings.selfCheck) {
    case SelfCheck::kInfo:
      printBundleInfo(run);
      break;
    case SelfCheck::kList: {
      readInPlace(run);
      std::vector<ListedEntry> entries;
      std::string problem;
      if (!listEntries(run.payload.archiveFd, run.payload.archiveBase,
                       static_cast<uint64_t>(run.payload.archiveLength), entries, problem)) {
        printError("The archive's entries cannot be read%s%s\n", problem.empty() ? "" : ": ",
                   problem.c_str());
        status = kExitStubFailure;
        break;
      }
      for (const ListedEntry& entry : entries) printText("%s\n", listingLine(entry).c_str());
      break;
    }
    case SelfCheck::kVerify: {
      // As a run would take it: the signature and the policy first.
      if (checkPayloadSignature(self, run.bundle, run.payload) != kPayloadOk) {
        status = kExitStubFailure;
        break;
      }
      readInPlace(run);
      ArchiveCheckOptions options;
      if (run.payload.manifest) options.manifest = &*run.payload.manifest;
      options.signer = run.payload.signer;
      const ArchiveCheck verdict =
          checkArchive(run.payload.archiveFd, run.payload.archiveBase,
                       static_cast<uint64_t>(run.payload.archiveLength), options);
      // What the run passes over is no problem of the bundle's.
      size_t problems = 0;
      for (const ArchiveProblem& problem : verdict.problems) {
        if (problem.notDamage) continue;
        printError("%s\n", problem.text.c_str());
        ++problems;
      }
      if (problems > 0) {
        printError("%s: %zu problem%s\n", shownText(self).c_str(), problems,
                   problems == 1 ? "" : "s");
        status = kExitStubFailure;
        break;
      }
      if (!run.payload.signer.empty() && !run.payload.signerVerified) {
        // Sound as its manifest says; but whoever changed it could have
        // changed the manifest too.
        printText(
            "%s: NOT CHECKED: it carries a signature by %s that cannot be checked here "
            "(the key is not trusted); %llu entries, %llu bytes as its manifest says\n",
            shownText(self).c_str(), run.payload.signer.c_str(),
            static_cast<unsigned long long>(verdict.entries),
            static_cast<unsigned long long>(verdict.bytes));
        status = kExitSignatureUnchecked;
        break;
      }
      const std::string signer =
          run.payload.signerVerified ? ", signed by trusted " + run.payload.signer : std::string();
      printText("%s: OK, %llu entries, %llu bytes%s\n", shownText(self).c_str(),
                static_cast<unsigned long long>(verdict.entries),
                static_cast<unsigned long long>(verdict.bytes), signer.c_str());
      break;
    }
    case SelfCheck::kNone:
      break;
  }
  closeBundle(run.bundle);
  return status;
}
