// A hold point for tests that race the stub: with SFX_STUB_HOLD set to
// "STEP=FIFO", the stub opens FIFO when it reaches STEP and goes on once a
// writer has opened it and closed it again. What the test does meanwhile
// meets the stub at that step, every time. Without the variable, nothing.
#pragma once

void holdForTest(const char* step);
