// What the generator checks in a command template before it packs: the
// stub runs the template's first word from the unpacked files, and replaces
// only the placeholders it knows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One file or folder of the tree the bundle will unpack.
struct TreeEntry {
  std::string name;   // relative, directories ending in '/'
  uint32_t mode = 0;  // permission bits as the stub gives them; 0: none recorded
  bool link = false;  // a symbolic link to `linkTarget`
  std::string linkTarget;
};

struct CommandVerdict {
  std::string refusal;                // empty: the template can run
  std::vector<std::string> warnings;  // each one line, without its prefix or line end
};

// `option` names the template in messages ("--cmd").
CommandVerdict checkCommandTemplate(const std::string& option, const std::string& commandTemplate,
                                    const std::vector<TreeEntry>& tree);

// The %NAME% words of `text` that are none of `known` ("%argv%"), in order.
std::vector<std::string> unknownPlaceholders(const std::string& text,
                                             const std::vector<std::string>& known);

// --stub-options path=DIRS names folders of the tree: relative, each level
// a name, each there (as an entry of its own, or in front of one). 0, or 2
// after the message.
int checkPathDirs(const std::string& dirs, const std::vector<TreeEntry>& tree);
