// The one Library of this loaded deliverable, made at process attach and gone at detach.
#pragma once

#include "core/library.h"

namespace orvel::device {

// Which deliverable this is; defined once per shared library.
extern const LibraryIdentity kThisLibrary;

// Null before attach and after detach.
Library* library();

}  // namespace orvel::device
