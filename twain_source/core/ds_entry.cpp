// The one export of the data source.
#include "data_source.h"

extern "C" __attribute__((visibility("default"))) TW_UINT16 DS_Entry(TW_IDENTITY* pOrigin,
                                                                     TW_UINT32 DG, TW_UINT16 DAT,
                                                                     TW_UINT16 MSG,
                                                                     TW_MEMREF pData) {
  // Nothing may escape into the manager or the application.
  try {
    return orvel::twain::DataSource::instance().entry(pOrigin, DG, DAT, MSG, pData);
  } catch (...) {
    return TWRC_FAILURE;
  }
}
