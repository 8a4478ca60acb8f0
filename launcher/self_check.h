// --sfx-info, --sfx-list and --sfx-verify: a bundle looks at itself, with
// nothing but its own file and the machine's trust settings, and ends.
// Nothing is unpacked, nothing run.
#pragma once

#include "launcher/run_state.h"

// The run's exit status: 0, or kExitStubFailure after the messages.
int runSelfCheck(Run& run);
