// Where a run works on disk: the work root, the fresh extraction directory,
// removal of trees without a shell, and TEMP for the children.
#pragma once

#include <string>

#include "launcher/launch_settings.h"

// 0, or -1 after its message on standard error.
int chooseWorkRoot(const LaunchSettings& settings, std::string& tempBase, std::string& workRoot);
int createTempWorkRoot(std::string& tempBase, std::string& workRoot);

// The mode of path (symbolic links followed), or -1 with errno set.
int fileMode(const std::string& path);
std::string makeAbsolute(const std::string& path);

// 0, or the errno of the failure; nothing printed.
int makeDirectory(const std::string& path);
int createFreshDirectory(const std::string& path);

// Removes the file or tree at path, never following a symbolic link, and goes
// on past entries it cannot remove. "/" and the empty path are left alone.
void removeTree(const std::string& path);

int exportVariable(const std::string& name, const std::string& value);
