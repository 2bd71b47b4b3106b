// The one export of the data source.
#include "data_source.h"
#include "ui/window_host.h"

extern "C" __attribute__((visibility("default"))) TW_UINT16 DS_Entry(TW_IDENTITY* pOrigin,
                                                                     TW_UINT32 DG, TW_UINT16 DAT,
                                                                     TW_UINT16 MSG,
                                                                     TW_MEMREF pData) {
  // Nothing may escape into the manager or the application.
  try {
    auto& source = orvel::twain::DataSource::instance();
    // Installing is cheap and starts nothing: Qt is first touched by a window.
    static const bool windowing = (orvel::twain::ui::installWindowing(source), true);
    (void)windowing;
    return orvel::twain::ui::windowedEntry(source, pOrigin, DG, DAT, MSG, pData);
  } catch (...) {
    return TWRC_FAILURE;
  }
}
