// The windowing layer as the module installs it into its data source: the settings window for
// MSG_ENABLEDS with ShowUI, the Qt message boxes, and the calls of the application carried onto
// the windows' thread while the source runs windows on a thread of its own.
#pragma once

#include "orvel/twain/twain.h"

namespace orvel::twain {
class DataSource;
}

namespace orvel::twain::ui {

// Installs the window hooks and, unless a handler is already there, the Qt box handler.
void installWindowing(DataSource& source);

// DS_Entry with the windows: while a windows' thread runs and the caller is another thread, the
// call runs there (the source's state is then only ever touched by one thread at a time);
// a successful MSG_CLOSEDS ends the source's own windows' thread before it returns.
TW_UINT16 windowedEntry(DataSource& source, TW_IDENTITY* origin, TW_UINT32 dg, TW_UINT16 dat,
                        TW_UINT16 msg, TW_MEMREF data);

}  // namespace orvel::twain::ui
