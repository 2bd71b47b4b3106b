/* The device library of the Pelliton 450 card scanner ("K9 2.0"): liborv450.so, liborv450n64.so
 * and liborv45064.so export the same 19 functions declared here, with C linkage and plain names.
 *
 * Callers load a library by name (dlopen("liborv450.so", ...)) and bind each export by name
 * with dlsym; every export has a function-pointer type below for that. Results are Booleans:
 * 1 = success, 0 = failure; after a failure QDX450_GetLastErrorCode tells why (QDX450_ERROR_*).
 *
 * Threads and ownership: every export may be called from any thread of any process. Device use
 * is serialised by the library lock, one system-wide lock shared by every process, plus a busy
 * mark shared by all processes that load the same library file: while a call or a scan job holds
 * the device, the lock exports of every other caller fail at once with QDX450_ERROR_NOT_COMPLETED.
 * A scan job runs from QDX450_StartScan to QDX450_StopScan; only the job exports
 * (QDX450_SetScanParameter, QDX450_StartScanPage, QDX450_ReadData, QDX450_StopScanPage,
 * QDX450_StopScan) work inside it, in the process that started it. The last error code is kept
 * per process. Nothing but plain values, the two records and caller-owned buffers cross this
 * interface: the caller allocates and frees every record and buffer it passes, the library keeps
 * no pointer to any of them after the call returns, and it never hands out memory of its own.
 */
#ifndef ORV450_H
#define ORV450_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define ORV450_STATIC_ASSERT(condition, text) static_assert(condition, text)
#else
#define ORV450_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#endif

#if defined(__GNUC__)
#define QDX450_API __attribute__((visibility("default")))
#else
#define QDX450_API
#endif

/* Last error codes (16-bit, per process). */
enum {
  QDX450_SUCCESS = 0,
  QDX450_ERROR_NO_PAPER = 101,             /* QDX450_IsPaperIn: the feeder is empty */
  QDX450_ERROR_NOT_COMPLETED = 102,        /* default at entry; lock not obtained */
  QDX450_ERROR_BAD_PARAMETER = 104,        /* scan parameters rejected, or no scan job open */
  QDX450_ERROR_CALIBRATION_FAILED = 105,   /* QDX450_DoCalibration */
  QDX450_ERROR_NO_CALIBRATION_FILE = 106,  /* QDX450_IsNeedCalibration */
  QDX450_ERROR_DEVICE = 110                /* device absent, open failed, data or page failed */
};

/* Output pixel types of ScanParameter.mode. Packed bits go most significant first. */
enum {
  QDX450_MODE_LINEART = 0,   /* 1 bit per pixel, a set bit is a bright pixel */
  QDX450_MODE_HALFTONE = 1,  /* 1 bit per pixel, a set bit is a dark dot */
  QDX450_MODE_GRAY = 2,      /* 8 bits per pixel */
  QDX450_MODE_COLOR = 3      /* 24 bits per pixel, red, green, blue */
};

/* Tone values of one colour, the arguments of the tone curve. */
typedef struct ScanTone {
  int16_t brightness; /* added to every tone-curve entry */
  int16_t contrast;   /* signed contrast step */
  int16_t gamma;      /* gamma x 100; 100 and 0 are linear */
  int16_t highlight;  /* input level mapped to white */
  int16_t shadow;     /* input level mapped to black */
} ScanTone;

/* The scan parameters, 100 bytes. Lengths are in 1/100 inch on the 4.10-inch-wide scan area,
 * resolutions in dots per inch. The library copies the whole record. */
typedef struct ScanParameter {
  int16_t left;         /* left edge of the window */
  int16_t top;          /* top edge of the window (lines skipped at the top) */
  int16_t width;        /* window width */
  int16_t height;       /* window height (QDX450_ScanBMPImage only) */
  int16_t xDpi;         /* requested resolution; the pipeline uses it in both directions */
  int16_t yDpi;         /* QDX450_ScanBMPImage only */
  int16_t mode;         /* QDX450_MODE_* */
  int16_t reserved14;   /* 0 */
  int16_t bitsPerPixel; /* 1, 8 or 24 (QDX450_ScanBMPImage only) */
  int16_t grayChannel;  /* colour a one-channel image is taken from: 0 green, 1 red, 2 blue */
  ScanTone red;
  ScanTone green;
  ScanTone blue;
  /* Data-source settings carried along; the library does not read them. */
  int16_t trimEdge;
  int16_t reserved52[5];
  int16_t leftSkip;
  int16_t rightSkip;
  int16_t scanSpeed;
  int16_t feedDir;
  int16_t reserved70[15];
} ScanParameter;

ORV450_STATIC_ASSERT(sizeof(ScanTone) == 10, "ScanTone is 10 bytes");
ORV450_STATIC_ASSERT(sizeof(ScanParameter) == 100, "ScanParameter is 100 bytes");
ORV450_STATIC_ASSERT(offsetof(ScanParameter, left) == 0, "ScanParameter.left");
ORV450_STATIC_ASSERT(offsetof(ScanParameter, top) == 2, "ScanParameter.top");
ORV450_STATIC_ASSERT(offsetof(ScanParameter, width) == 4, "ScanParameter.width");
ORV450_STATIC_ASSERT(offsetof(ScanParameter, height) == 6, "ScanParameter.height");
ORV450_STATIC_ASSERT(offsetof(ScanParameter, xDpi) == 8, "ScanParameter.xDpi");
ORV450_STATIC_ASSERT(offsetof(ScanParameter, yDpi) == 10, "ScanParameter.yDpi");
ORV450_STATIC_ASSERT(offsetof(ScanParameter, mode) == 12, "ScanParameter.mode");
ORV450_STATIC_ASSERT(offsetof(ScanParameter, bitsPerPixel) == 16, "ScanParameter.bitsPerPixel");
ORV450_STATIC_ASSERT(offsetof(ScanParameter, grayChannel) == 18, "ScanParameter.grayChannel");
ORV450_STATIC_ASSERT(offsetof(ScanParameter, red) == 20, "ScanParameter.red");
ORV450_STATIC_ASSERT(offsetof(ScanParameter, red.gamma) == 24, "ScanParameter.red.gamma");
ORV450_STATIC_ASSERT(offsetof(ScanParameter, red.shadow) == 28, "ScanParameter.red.shadow");
ORV450_STATIC_ASSERT(offsetof(ScanParameter, green) == 30, "ScanParameter.green");
ORV450_STATIC_ASSERT(offsetof(ScanParameter, blue) == 40, "ScanParameter.blue");
ORV450_STATIC_ASSERT(offsetof(ScanParameter, trimEdge) == 50, "ScanParameter.trimEdge");
ORV450_STATIC_ASSERT(offsetof(ScanParameter, leftSkip) == 62, "ScanParameter.leftSkip");
ORV450_STATIC_ASSERT(offsetof(ScanParameter, rightSkip) == 64, "ScanParameter.rightSkip");
ORV450_STATIC_ASSERT(offsetof(ScanParameter, scanSpeed) == 66, "ScanParameter.scanSpeed");
ORV450_STATIC_ASSERT(offsetof(ScanParameter, feedDir) == 68, "ScanParameter.feedDir");
ORV450_STATIC_ASSERT(offsetof(ScanParameter, reserved70) == 70, "ScanParameter.reserved70");

/* The device description, 72 bytes, filled by QDX450_GetScannerAbility. The caller clears the
 * record first: the library writes each text with its terminating zero and leaves the rest. */
typedef struct ScannerAbility {
  char vendor[12];
  char model[20];
  char version[8];
  char interfaceType[12];
  char serial[8];
  uint16_t maxWidth;     /* 1/100 inch */
  uint16_t maxLength;    /* 1/100 inch */
  uint16_t opticalXDpi;
  uint16_t opticalYDpi;
  uint16_t maxDpi;
  uint8_t reserved70;    /* written as 0 */
  uint8_t reserved71;    /* not written */
} ScannerAbility;

ORV450_STATIC_ASSERT(sizeof(ScannerAbility) == 72, "ScannerAbility is 72 bytes");
ORV450_STATIC_ASSERT(offsetof(ScannerAbility, model) == 12, "ScannerAbility.model");
ORV450_STATIC_ASSERT(offsetof(ScannerAbility, version) == 32, "ScannerAbility.version");
ORV450_STATIC_ASSERT(offsetof(ScannerAbility, interfaceType) == 40, "ScannerAbility.interfaceType");
ORV450_STATIC_ASSERT(offsetof(ScannerAbility, serial) == 52, "ScannerAbility.serial");
ORV450_STATIC_ASSERT(offsetof(ScannerAbility, maxWidth) == 60, "ScannerAbility.maxWidth");
ORV450_STATIC_ASSERT(offsetof(ScannerAbility, maxLength) == 62, "ScannerAbility.maxLength");
ORV450_STATIC_ASSERT(offsetof(ScannerAbility, opticalXDpi) == 64, "ScannerAbility.opticalXDpi");
ORV450_STATIC_ASSERT(offsetof(ScannerAbility, opticalYDpi) == 66, "ScannerAbility.opticalYDpi");
ORV450_STATIC_ASSERT(offsetof(ScannerAbility, maxDpi) == 68, "ScannerAbility.maxDpi");
ORV450_STATIC_ASSERT(offsetof(ScannerAbility, reserved70) == 70, "ScannerAbility.reserved70");

/* Size of the calibration record QDX450_ScanOneLine reads and fills. */
#define QDX450_CALIBRATION_RECORD_SIZE 22220

/* Lock exports: take the library lock, fail with QDX450_ERROR_NOT_COMPLETED when it is held. */
QDX450_API int32_t QDX450_InitializeDriver(void);
QDX450_API int32_t QDX450_TerminateDriver(void);
QDX450_API int32_t QDX450_DoCalibration(void);
QDX450_API int32_t QDX450_HasDevice(void);
QDX450_API int32_t QDX450_ButtonState(int32_t* pressed);
/* `seconds` is not used by this library; callers pass 0.2. */
QDX450_API int32_t QDX450_IsPaperIn(uint8_t* paperIn, float seconds);
/* Scans one card into a BMP file at `path`. Returns 1 when the image is in the file; the last
 * error code is then 0, or 110 when the card could not be fed out afterwards. */
QDX450_API int32_t QDX450_ScanBMPImage(const char* path, const ScanParameter* parameter);
/* Records of QDX450_CALIBRATION_RECORD_SIZE bytes; a null `recordIn` ends a series. */
QDX450_API int32_t QDX450_ScanOneLine(const uint8_t* recordIn, uint8_t* recordOut, int32_t mode,
                                      uint16_t resolution, int32_t motor, int32_t lamp,
                                      int32_t shading, int32_t channel);
QDX450_API int32_t QDX450_MotorMove(int32_t forward, int32_t distance);
/* Starts a scan job: keeps the device reserved until QDX450_StopScan. */
QDX450_API int32_t QDX450_StartScan(void);

/* Job exports: work only inside the scan job of this process. */
QDX450_API int32_t QDX450_SetScanParameter(const ScanParameter* parameter);
QDX450_API int32_t QDX450_StartScanPage(void);
/* Delivers whole lines only: at most `requested` bytes, the count in `*received`. */
QDX450_API int32_t QDX450_ReadData(uint8_t* buffer, uint32_t requested, uint32_t* received);
QDX450_API int32_t QDX450_StopScanPage(void);
QDX450_API int32_t QDX450_StopScan(void);

/* No lock. */
QDX450_API int32_t QDX450_GetScannerAbility(ScannerAbility* ability);
QDX450_API int32_t QDX450_GetLastErrorCode(uint16_t* code);
QDX450_API int32_t QDX450_IsNeedCalibration(int32_t* needed);
/* Fills a 256-byte tone table; `gamma` is gamma x 100. */
QDX450_API void QDX450_CreateGammaTable(uint8_t* table, int16_t brightness, int16_t contrast,
                                        uint16_t highlight, uint16_t shadow, uint16_t gamma);

/* Function-pointer types for binding the exports by name. */
typedef int32_t (*QDX450_InitializeDriverFn)(void);
typedef int32_t (*QDX450_TerminateDriverFn)(void);
typedef int32_t (*QDX450_DoCalibrationFn)(void);
typedef int32_t (*QDX450_HasDeviceFn)(void);
typedef int32_t (*QDX450_ButtonStateFn)(int32_t*);
typedef int32_t (*QDX450_IsPaperInFn)(uint8_t*, float);
typedef int32_t (*QDX450_ScanBMPImageFn)(const char*, const ScanParameter*);
typedef int32_t (*QDX450_ScanOneLineFn)(const uint8_t*, uint8_t*, int32_t, uint16_t, int32_t,
                                        int32_t, int32_t, int32_t);
typedef int32_t (*QDX450_MotorMoveFn)(int32_t, int32_t);
typedef int32_t (*QDX450_StartScanFn)(void);
typedef int32_t (*QDX450_SetScanParameterFn)(const ScanParameter*);
typedef int32_t (*QDX450_StartScanPageFn)(void);
typedef int32_t (*QDX450_ReadDataFn)(uint8_t*, uint32_t, uint32_t*);
typedef int32_t (*QDX450_StopScanPageFn)(void);
typedef int32_t (*QDX450_StopScanFn)(void);
typedef int32_t (*QDX450_GetScannerAbilityFn)(ScannerAbility*);
typedef int32_t (*QDX450_GetLastErrorCodeFn)(uint16_t*);
typedef int32_t (*QDX450_IsNeedCalibrationFn)(int32_t*);
typedef void (*QDX450_CreateGammaTableFn)(uint8_t*, int16_t, int16_t, uint16_t, uint16_t, uint16_t);

#ifdef __cplusplus
}
#endif

#undef ORV450_STATIC_ASSERT

#endif /* ORV450_H */
