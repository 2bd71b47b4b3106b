// Compiled once into each deliverable, with its own file name.
#include "core/export/library_instance.h"

#ifndef ORV_LIBRARY_FILE
#error "ORV_LIBRARY_FILE names the deliverable"
#endif
#ifndef ORV_OLDER_GENERATION
#define ORV_OLDER_GENERATION 0
#endif

namespace orvel::device {

const LibraryIdentity kThisLibrary{ORV_LIBRARY_FILE, ORV_OLDER_GENERATION != 0};

}  // namespace orvel::device
