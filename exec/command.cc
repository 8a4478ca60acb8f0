#include "exec/command.h"

#include <sys/statvfs.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/report.h"
#include "base/shell_quote.h"

namespace {

// The text being expanded, as pieces of the template's own text and pieces a
// replacement inserted. Placeholders are found only inside template pieces, so
// nothing a user or the file system supplies is ever taken as a placeholder.
struct Piece {
  std::string text;
  bool inserted;
};
using Pieces = std::vector<Piece>;

void appendPiece(Pieces& pieces, std::string text, bool inserted) {
  if (text.empty()) return;
  // An empty insertion leaves the template text around it joined, as if the
  // placeholder had simply been removed.
  if (!inserted && !pieces.empty() && !pieces.back().inserted) {
    pieces.back().text += text;
  } else {
    pieces.push_back({std::move(text), inserted});
  }
}

void replaceAll(Pieces& pieces, const std::string& placeholder, const std::string& replacement) {
  Pieces result;
  for (Piece& piece : pieces) {
    if (piece.inserted) {
      appendPiece(result, std::move(piece.text), true);
      continue;
    }
    size_t from = 0;
    for (size_t at; (at = piece.text.find(placeholder, from)) != std::string::npos;) {
      appendPiece(result, piece.text.substr(from, at - from), false);
      appendPiece(result, replacement, true);
      from = at + placeholder.size();
    }
    appendPiece(result, piece.text.substr(from), false);
  }
  pieces = std::move(result);
}

std::string joined(const Pieces& pieces) {
  std::string text;
  for (const Piece& piece : pieces) text += piece.text;
  return text;
}

std::string expandPlaceholder(const std::string& text, const std::string& placeholder,
                              const std::string& replacement) {
  Pieces pieces;
  appendPiece(pieces, text, false);
  replaceAll(pieces, placeholder, replacement);
  return joined(pieces);
}

// The extraction directory and "/", as the start of a command line.
std::string toolPrefix(const std::string& extractionDir) { return shellWord(extractionDir + "/"); }

void warnIfNoexec(const std::string& extractionDir) {
  struct statvfs fs;
  if (statvfs(extractionDir.c_str(), &fs) == 0 && (fs.f_flag & ST_NOEXEC)) {
    printInfo(
        "%s is on a file system mounted noexec; use --sfx-extract-dir <dir> on one that allows "
        "execution\n",
        extractionDir.c_str());
  }
}

}  // namespace

std::string expandCommandTemplate(const std::string& commandTemplate,
                                  const std::string& passThroughArgs,
                                  const LaunchSettings& settings,
                                  const std::string& extractionDir) {
  Pieces pieces;
  appendPiece(pieces, commandTemplate, false);
  replaceAll(pieces, "%argv%", passThroughArgs);
  replaceAll(pieces, "%current-dir%",
             "--current-dir \"" + doubleQuotedText(settings.startDir) + "/ \" ");
  replaceAll(pieces, "%ca-bundle.crt%",
             "\"" + doubleQuotedText(extractionDir) + "/ca-bundle.crt\"");
  return joined(pieces);
}

void prepareExtraToolCommands(const LaunchSettings& settings, const std::string& extractionDir) {
  const std::string prefix = toolPrefix(extractionDir);
  for (std::string& command : extraToolCommands) {
    std::string display = expandPlaceholder(command, "%device%", settings.deviceArg);
    extraToolEchoes.push_back(display);
    command = prefix + display;
  }
}

int launchMainCommand(const std::string& commandTemplate, const std::string& passThroughArgs,
                      const std::string& extractionDir, const LaunchSettings& settings) {
  std::string expanded =
      expandCommandTemplate(commandTemplate, passThroughArgs, settings, extractionDir);
  int status = runShellCommand(toolPrefix(extractionDir) + expanded);
  if (status == 126) warnIfNoexec(extractionDir);
  return status;
}

int runShellCommand(const std::string& commandLine) {
  // Our lines must reach a pipe before the child's.
  fflush(stdout);
  int status = system(commandLine.c_str());
  if (status == -1) return -1;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
