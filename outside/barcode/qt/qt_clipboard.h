// The entry of the optional Qt clipboard module (libbarcode_qtclipboard.so).
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Replaces the clipboard's text with `size` bytes of UTF-8 when the process has a Qt GUI
// application object (at once on its thread, else queued to its loop). 1 when the text was
// given to Qt, 0 when there is no such application (nothing done).
int BarcodeQtSetClipboard(const char* utf8, size_t size);
typedef int (*BarcodeQtSetClipboardFn)(const char*, size_t);

#define BARCODE_QT_CLIPBOARD_MODULE "libbarcode_qtclipboard.so"
#define BARCODE_QT_CLIPBOARD_ENTRY "BarcodeQtSetClipboard"

#ifdef __cplusplus
}
#endif
