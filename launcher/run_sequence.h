#pragma once

// The whole run, from the command line to the exit status.
int runSequence(int argc, char** argv);
