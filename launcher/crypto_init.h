// Once, before anything hashes or checks a signature.
#pragma once

void prepareCrypto();
