// Module-wide state of the server: the lock count that DllCanUnloadNow reads (one per live object
// and per LockServer lock) and the module's own file, which registration writes.
#pragma once

#include <cstdint>
#include <string>

namespace orvel::wiapanel {

void lockModule();
void unlockModule();
int32_t moduleLockCount();

// The file this code was loaded from (the shared library, or the program it is linked into).
std::string modulePath();

// The "MiniDriver" text of the device the last Initialize looked at (kept only for the trace).
std::string& miniDriverText();

}  // namespace orvel::wiapanel
