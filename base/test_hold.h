// A hold point for tests that race the stub: with SFX_STUB_HOLD set to
// "STEP=FIFO", the stub opens FIFO when it first reaches STEP and goes on once
// a writer has opened it and closed it again. What the test does meanwhile
// meets the stub at that step, every time. Only the tests' own twin of the
// stub (sfx_stub_hooks, built with SFX_TEST_HOOKS) holds: in the stub that
// ships this does nothing, whatever the environment says, so that no one
// who sets another user's environment can hold that user's run at a step.
#pragma once

void holdForTest(const char* step);
