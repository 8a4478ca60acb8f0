/*
 * Defines the process-wide lists, empty until a run fills them, and the shared option texts.
 */
#include "launcher/launch_settings.h"

std::vector<std::string> extraToolCommands;
std::vector<std::string> extraToolEchoes;

const char* const extractOnlyOption = "--sfx-extract-only";
const char* const noExtractListOption = "--no_extract_list";
