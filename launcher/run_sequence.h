// The whole run, from the command line to the exit status.
#pragma once

// The exit status: the command's, or one of base/exit_status.h.
int runSequence(int argc, char** argv);
