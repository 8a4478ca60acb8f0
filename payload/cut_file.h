// Whether a file without a payload trailer looks like a bundle cut short
// (a download or copy that stopped): shorter than its own ELF headers say
// the program is, or longer than the program with something after it that
// never reaches a trailer.
#pragma once

#include <string>

// The line that says so (without the error prefix, with its line end), or
// empty where the file looks whole or is no ELF program. Reads `fd`, of
// either ELF class and byte order, with pread.
std::string cutFileLine(int fd);
