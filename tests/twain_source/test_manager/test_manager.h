// A TWAIN manager for the tests only, built as libtwaindsm.so.2 so the source finds it exactly as
// it finds the Linux manager. It loads the source as that manager does: the identity query in a
// load of its own, then a new load at MSG_OPENDS and an unload at MSG_CLOSEDS, always with
// RTLD_LOCAL, and it hands the source only temporary copies of the application's identity.
#pragma once

#include <stdint.h>

#include "orvel/twain/twain.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ORV_TEST_DSM_API __attribute__((visibility("default")))

ORV_TEST_DSM_API TW_UINT16 DSM_Entry(TW_IDENTITY* pOrigin, TW_IDENTITY* pDest, TW_UINT32 DG,
                                     TW_UINT16 DAT, TW_UINT16 MSG, TW_MEMREF pData);

// The source file to load (default: libcardsource.so beside this library).
ORV_TEST_DSM_API void OrvTestDsm_SetSourcePath(const char* path);
// Forgets the notifications received so far.
ORV_TEST_DSM_API void OrvTestDsm_ResetNotifications(void);
// How many notifications with this message (MSG_XFERREADY, MSG_CLOSEDSREQ) arrived, and how many
// arrived with identities other than the open source's and its application's.
ORV_TEST_DSM_API int OrvTestDsm_NotificationCount(TW_UINT16 msg);
ORV_TEST_DSM_API int OrvTestDsm_MisaddressedCount(void);
// Called for every notification, on the thread that sent it.
typedef void (*OrvTestDsm_Callback)(TW_UINT16 msg, void* context);
ORV_TEST_DSM_API void OrvTestDsm_SetCallback(OrvTestDsm_Callback callback, void* context);
// 1 while the source module is mapped in the process.
ORV_TEST_DSM_API int OrvTestDsm_SourceMapped(void);

#ifdef __cplusplus
}
#endif
