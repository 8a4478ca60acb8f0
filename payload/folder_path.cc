#include "payload/folder_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/report.h"
#include "zip/entry_names.h"

Outcome createDirectoryPath(ParentCursor& cursor, const std::string& path, std::string* log) {
  if (path.empty()) return Outcome::kOk;
  std::string copy = path;
  if (copy.back() == '/') copy.pop_back();
  if (makeDirectoryBelow(cursor, copy, 0775) == 0) return Outcome::kOk;
  // Each prefix up to a separator is made, once, in one walk down the path:
  // a level is made and entered from the one above, so a path of d levels
  // costs d steps, not d squared. A backslash separates only names made in
  // the same folder, where it is an ordinary character.
  int fd = fcntl(cursor.root, F_DUPFD_CLOEXEC, 0);
  size_t level = 0;  // where the level the walk is in begins
  for (size_t i = 1; fd >= 0 && i <= copy.size(); ++i) {
    if (i < copy.size() && !isSeparator(copy[i])) continue;
    const std::string name = copy.substr(level, i - level);
    if (name.empty() || name == ".") {
      level = i + 1;
      continue;
    }
    if (mkdirat(fd, name.c_str(), 0775) != 0 && errno == ENOENT) {
      const std::string prefix = copy.substr(0, i);
      if (log != nullptr) {
        appendFormatted(*log, "couldn't create directory %s\n", shownName(prefix).c_str());
      } else {
        printLine("couldn't create directory %s\n", shownName(prefix).c_str());
      }
      close(fd);
      return Outcome::kFailed;
    }
    if (i == copy.size() || copy[i] == '/') {
      // Further levels cannot be made below what cannot be entered, and
      // are passed over, as a level that fails otherwise always was.
      const int next = enterFolder(fd, name.c_str());
      close(fd);
      fd = next;
      level = i + 1;
    }
  }
  if (fd >= 0) close(fd);
  return Outcome::kOk;
}

std::string throughLinkRefusal(const std::string& name, const std::string& link) {
  return "Entry '" + shownName(name) + "' goes through the symbolic link '" +
         shownName(link.empty() ? name : link) + "' in the tree: it is not unpacked\n";
}
