/* The TWAIN types and constants the card source speaks (protocol 1.9), laid out as the Linux
 * TWAIN manager lays them: structures packed to 2 bytes, 32-bit TW_INT32/TW_UINT32, TW_HANDLE
 * and TW_MEMREF as pointers. Every size and offset the source relies on is asserted below, so a
 * layout change shows at compile time rather than as garbage in an application.
 *
 * Memory handed to an application (containers, images) comes from calloc and is released by
 * the application with free; a handle is the block's address and locking it returns it. */
#ifndef ORVEL_TWAIN_H
#define ORVEL_TWAIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
/* C++ builds use the static_assert keyword and C builds C11 _Static_assert; the macro is undefined
   at the end of the header so it does not reach includers. */
#define ORV_TWAIN_STATIC_ASSERT(condition, text) static_assert(condition, text)
#else
#define ORV_TWAIN_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#endif

/* Fixed-width aliases give each TWAIN field the same size everywhere; TW_BOOL is 16 bits wide, not
   a C bool. */
typedef int8_t TW_INT8;
typedef int16_t TW_INT16;
typedef int32_t TW_INT32;
typedef uint8_t TW_UINT8;
typedef uint16_t TW_UINT16;
typedef uint32_t TW_UINT32;
typedef uint16_t TW_BOOL;
/* Handles and memory references are plain pointers; the asserts below need them to be 8 bytes,
   since TW_CAPABILITY's size of 12 is 2 + 2 + 8. */
typedef void* TW_HANDLE;
typedef void* TW_MEMREF;
/* Each string type has an even size: 34, 66, 130 and 256 bytes. That is room for the nominal
   length plus a terminator, and it keeps the fields after them on 2-byte boundaries. */
typedef char TW_STR32[34];
typedef char TW_STR64[66];
typedef char TW_STR128[130];
typedef char TW_STR255[256];

#pragma pack(push, 2)

/* Fixed-point value Whole + Frac / 65536, so 300.5 is Whole 300, Frac 32768; like every structure
   below it is packed to 2 bytes. */
typedef struct TW_FIX32 {
  TW_INT16 Whole;
  TW_UINT16 Frac;
} TW_FIX32;

/* Four fixed-point edges, 16 bytes. */
typedef struct TW_FRAME {
  TW_FIX32 Left;
  TW_FIX32 Top;
  TW_FIX32 Right;
  TW_FIX32 Bottom;
} TW_FRAME;

typedef struct TW_VERSION {
  TW_UINT16 MajorNum;
  TW_UINT16 MinorNum;
  TW_UINT16 Language;
  TW_UINT16 Country;
  TW_STR32 Info;
} TW_VERSION;

/* Asserted offsets worked through: Version is 4 to 46, ProtocolMajor 46, ProtocolMinor 48,
   SupportedGroups 50, then three 34-byte strings at 54, 88 and 122, ending at 156. */
typedef struct TW_IDENTITY {
  TW_UINT32 Id;
  TW_VERSION Version;
  TW_UINT16 ProtocolMajor;
  TW_UINT16 ProtocolMinor;
  TW_UINT32 SupportedGroups;
  TW_STR32 Manufacturer;
  TW_STR32 ProductFamily;
  TW_STR32 ProductName;
} TW_IDENTITY;

/* Cap and ConType take 4 bytes, so hContainer sits at offset 4 under 2-byte packing rather than 8
   as natural pointer alignment would give. */
typedef struct TW_CAPABILITY {
  TW_UINT16 Cap;
  TW_UINT16 ConType;
  TW_HANDLE hContainer;
} TW_CAPABILITY;

/* Containers. Item lists follow their headers; a one-value's item may be wider than 4 bytes
 * (a frame, a string) and then runs past the structure. */
typedef struct TW_ONEVALUE {
  /* Item follows the 2-byte ItemType directly at offset 2, since the packing allows no padding to
     4; 6 bytes in all. */
  TW_UINT16 ItemType;
  TW_UINT32 Item;
} TW_ONEVALUE;

/* The header is 2 + 4 + 4 + 4 = 14 bytes; ItemList marks where NumItems items of ItemType begin,
   its declared single byte covering only the start of the first. */
typedef struct TW_ENUMERATION {
  TW_UINT16 ItemType;
  TW_UINT32 NumItems;
  TW_UINT32 CurrentIndex;
  TW_UINT32 DefaultIndex;
  TW_UINT8 ItemList[1];
} TW_ENUMERATION;

/* Same shape without the index fields, so items begin at offset 6. */
typedef struct TW_ARRAY {
  TW_UINT16 ItemType;
  TW_UINT32 NumItems;
  TW_UINT8 ItemList[1];
} TW_ARRAY;

/* ItemType plus five 32-bit fields gives 22 bytes; each value takes a 32-bit field whatever its
   ItemType. */
typedef struct TW_RANGE {
  TW_UINT16 ItemType;
  TW_UINT32 MinValue;
  TW_UINT32 MaxValue;
  TW_UINT32 StepSize;
  TW_UINT32 DefaultValue;
  TW_UINT32 CurrentValue;
} TW_RANGE;

/* hParent sits at offset 4 after the two 16-bit flags; 12 bytes in all. */
typedef struct TW_USERINTERFACE {
  TW_BOOL ShowUI;
  TW_BOOL ModalUI;
  TW_HANDLE hParent;
} TW_USERINTERFACE;

/* ConditionCode carries one of the TWCC_ values below. */
typedef struct TW_STATUS {
  TW_UINT16 ConditionCode;
  TW_UINT16 Reserved;
} TW_STATUS;

/* Reserved sits at offset 2 under the packing, giving 6 bytes. */
typedef struct TW_PENDINGXFERS {
  TW_UINT16 Count;
  TW_UINT32 Reserved;
} TW_PENDINGXFERS;

/* 42 bytes: two resolutions 8, width and length 8, SamplesPerPixel 2, BitsPerSample 16, then four
   16-bit fields 8; PixelType takes TWPT_ values. */
typedef struct TW_IMAGEINFO {
  TW_FIX32 XResolution;
  TW_FIX32 YResolution;
  TW_INT32 ImageWidth;
  TW_INT32 ImageLength;
  TW_INT16 SamplesPerPixel;
  TW_INT16 BitsPerSample[8];
  TW_INT16 BitsPerPixel;
  TW_BOOL Planar;
  TW_INT16 PixelType;
  TW_UINT16 Compression;
} TW_IMAGEINFO;

/* A 16-byte frame plus three 32-bit counters, 28 bytes. */
typedef struct TW_IMAGELAYOUT {
  TW_FRAME Frame;
  TW_UINT32 DocumentNumber;
  TW_UINT32 PageNumber;
  TW_UINT32 FrameNumber;
} TW_IMAGELAYOUT;

/* Flags combine TWMF_ bits; TheMem follows two 32-bit fields at offset 8, 16 bytes in all. */
typedef struct TW_MEMORY {
  TW_UINT32 Flags;
  TW_UINT32 Length;
  TW_MEMREF TheMem;
} TW_MEMORY;

/* Compression 2 plus six 32-bit counts is 26, where Memory starts; with its 16 bytes the total is
   42. */
typedef struct TW_IMAGEMEMXFER {
  TW_UINT16 Compression;
  TW_UINT32 BytesPerRow;
  TW_UINT32 Columns;
  TW_UINT32 Rows;
  TW_UINT32 XOffset;
  TW_UINT32 YOffset;
  TW_UINT32 BytesWritten;
  TW_MEMORY Memory;
} TW_IMAGEMEMXFER;

typedef struct TW_SETUPMEMXFER {
  TW_UINT32 MinBufSize;
  TW_UINT32 MaxBufSize;
  TW_UINT32 Preferred;
} TW_SETUPMEMXFER;

/* A 256-byte name plus two 16-bit fields gives 260; Format takes TWFF_ values. */
typedef struct TW_SETUPFILEXFER {
  TW_STR255 FileName;
  TW_UINT16 Format;
  TW_INT16 VRefNum;
} TW_SETUPFILEXFER;

typedef struct TW_ELEMENT8 {
  TW_UINT8 Index;
  TW_UINT8 Channel1;
  TW_UINT8 Channel2;
  TW_UINT8 Channel3;
} TW_ELEMENT8;

/* Two 16-bit counts plus 256 four-byte entries give 1028 bytes. */
typedef struct TW_PALETTE8 {
  TW_UINT16 NumColors;
  TW_UINT16 PaletteType;
  TW_ELEMENT8 Colors[256];
} TW_PALETTE8;

/* Eight fixed-point values, 32 bytes. */
typedef struct TW_DECODEFUNCTION {
  TW_FIX32 StartIn;
  TW_FIX32 BreakIn;
  TW_FIX32 EndIn;
  TW_FIX32 StartOut;
  TW_FIX32 BreakOut;
  TW_FIX32 EndOut;
  TW_FIX32 Gamma;
  TW_FIX32 SampleCount;
} TW_DECODEFUNCTION;

/* Three 32-byte decode functions (96) plus a 3 by 3 matrix of fixed-point values (36) give 132. */
typedef struct TW_TRANSFORMSTAGE {
  TW_DECODEFUNCTION Decode[3];
  TW_FIX32 Mix[3][3];
} TW_TRANSFORMSTAGE;

typedef struct TW_CIEPOINT {
  TW_FIX32 X;
  TW_FIX32 Y;
  TW_FIX32 Z;
} TW_CIEPOINT;

/* ColorSpace, LowEndian, DeviceDependent and VersionNumber take 2 + 2 + 2 + 4 = 10, where StageABC
   begins. The two 132-byte stages and four 12-byte points bring 322, and one Samples entry makes
   326. */
typedef struct TW_CIECOLOR {
  TW_UINT16 ColorSpace;
  TW_INT16 LowEndian;
  TW_INT16 DeviceDependent;
  TW_INT32 VersionNumber;
  TW_TRANSFORMSTAGE StageABC;
  TW_TRANSFORMSTAGE StageLMN;
  TW_CIEPOINT WhitePoint;
  TW_CIEPOINT BlackPoint;
  TW_CIEPOINT WhitePaper;
  TW_CIEPOINT BlackInk;
  TW_FIX32 Samples[1];
} TW_CIECOLOR;

#pragma pack(pop)

/* The expected numbers follow from 2-byte packing and 8-byte pointers, as worked out at each
   structure. */
ORV_TWAIN_STATIC_ASSERT(sizeof(TW_FIX32) == 4, "TW_FIX32");
ORV_TWAIN_STATIC_ASSERT(sizeof(TW_FRAME) == 16, "TW_FRAME");
ORV_TWAIN_STATIC_ASSERT(sizeof(TW_VERSION) == 42, "TW_VERSION");
ORV_TWAIN_STATIC_ASSERT(sizeof(TW_IDENTITY) == 156, "TW_IDENTITY");
ORV_TWAIN_STATIC_ASSERT(offsetof(TW_IDENTITY, Id) == 0, "TW_IDENTITY.Id");
ORV_TWAIN_STATIC_ASSERT(offsetof(TW_IDENTITY, Version) == 4, "TW_IDENTITY.Version");
ORV_TWAIN_STATIC_ASSERT(offsetof(TW_IDENTITY, Version.Info) == 12, "TW_IDENTITY.Version.Info");
ORV_TWAIN_STATIC_ASSERT(offsetof(TW_IDENTITY, ProtocolMajor) == 46, "TW_IDENTITY.ProtocolMajor");
ORV_TWAIN_STATIC_ASSERT(offsetof(TW_IDENTITY, ProtocolMinor) == 48, "TW_IDENTITY.ProtocolMinor");
ORV_TWAIN_STATIC_ASSERT(offsetof(TW_IDENTITY, SupportedGroups) == 50, "TW_IDENTITY.SupportedGroups");
ORV_TWAIN_STATIC_ASSERT(offsetof(TW_IDENTITY, Manufacturer) == 54, "TW_IDENTITY.Manufacturer");
ORV_TWAIN_STATIC_ASSERT(offsetof(TW_IDENTITY, ProductFamily) == 88, "TW_IDENTITY.ProductFamily");
ORV_TWAIN_STATIC_ASSERT(offsetof(TW_IDENTITY, ProductName) == 122, "TW_IDENTITY.ProductName");
ORV_TWAIN_STATIC_ASSERT(sizeof(TW_CAPABILITY) == 12, "TW_CAPABILITY");
ORV_TWAIN_STATIC_ASSERT(offsetof(TW_CAPABILITY, hContainer) == 4, "TW_CAPABILITY.hContainer");
ORV_TWAIN_STATIC_ASSERT(sizeof(TW_ONEVALUE) == 6, "TW_ONEVALUE");
ORV_TWAIN_STATIC_ASSERT(offsetof(TW_ONEVALUE, Item) == 2, "TW_ONEVALUE.Item");
ORV_TWAIN_STATIC_ASSERT(offsetof(TW_ENUMERATION, ItemList) == 14, "TW_ENUMERATION header");
ORV_TWAIN_STATIC_ASSERT(offsetof(TW_ARRAY, ItemList) == 6, "TW_ARRAY header");
ORV_TWAIN_STATIC_ASSERT(sizeof(TW_RANGE) == 22, "TW_RANGE");
ORV_TWAIN_STATIC_ASSERT(sizeof(TW_USERINTERFACE) == 12, "TW_USERINTERFACE");
ORV_TWAIN_STATIC_ASSERT(offsetof(TW_USERINTERFACE, hParent) == 4, "TW_USERINTERFACE.hParent");
ORV_TWAIN_STATIC_ASSERT(sizeof(TW_STATUS) == 4, "TW_STATUS");
ORV_TWAIN_STATIC_ASSERT(sizeof(TW_PENDINGXFERS) == 6, "TW_PENDINGXFERS");
ORV_TWAIN_STATIC_ASSERT(sizeof(TW_IMAGEINFO) == 42, "TW_IMAGEINFO");
ORV_TWAIN_STATIC_ASSERT(sizeof(TW_IMAGELAYOUT) == 28, "TW_IMAGELAYOUT");
ORV_TWAIN_STATIC_ASSERT(sizeof(TW_MEMORY) == 16, "TW_MEMORY");
ORV_TWAIN_STATIC_ASSERT(offsetof(TW_MEMORY, TheMem) == 8, "TW_MEMORY.TheMem");
ORV_TWAIN_STATIC_ASSERT(sizeof(TW_IMAGEMEMXFER) == 42, "TW_IMAGEMEMXFER");
ORV_TWAIN_STATIC_ASSERT(offsetof(TW_IMAGEMEMXFER, Memory) == 26, "TW_IMAGEMEMXFER.Memory");
ORV_TWAIN_STATIC_ASSERT(sizeof(TW_SETUPMEMXFER) == 12, "TW_SETUPMEMXFER");
ORV_TWAIN_STATIC_ASSERT(sizeof(TW_SETUPFILEXFER) == 260, "TW_SETUPFILEXFER");
ORV_TWAIN_STATIC_ASSERT(sizeof(TW_PALETTE8) == 1028, "TW_PALETTE8");
ORV_TWAIN_STATIC_ASSERT(sizeof(TW_TRANSFORMSTAGE) == 132, "TW_TRANSFORMSTAGE");
ORV_TWAIN_STATIC_ASSERT(sizeof(TW_CIECOLOR) == 326, "TW_CIECOLOR");
ORV_TWAIN_STATIC_ASSERT(offsetof(TW_CIECOLOR, StageABC) == 10, "TW_CIECOLOR.StageABC");

/* Data groups. */
#define DG_CONTROL 0x0001UL
/* Data groups are unsigned long literals because they travel in the 32-bit DG argument and as bits
   of TW_IDENTITY.SupportedGroups. */
#define DG_IMAGE 0x0002UL

/* Data argument types. */
#define DAT_NULL 0x0000
/* A DAT_ value names the structure that pData points to in a call. */
#define DAT_CAPABILITY 0x0001
#define DAT_EVENT 0x0002
#define DAT_IDENTITY 0x0003
#define DAT_PARENT 0x0004
#define DAT_PENDINGXFERS 0x0005
#define DAT_SETUPMEMXFER 0x0006
#define DAT_SETUPFILEXFER 0x0007
#define DAT_STATUS 0x0008
#define DAT_USERINTERFACE 0x0009
#define DAT_XFERGROUP 0x000a
#define DAT_IMAGEINFO 0x0101
#define DAT_IMAGELAYOUT 0x0102
#define DAT_IMAGEMEMXFER 0x0103
#define DAT_IMAGENATIVEXFER 0x0104
#define DAT_IMAGEFILEXFER 0x0105
#define DAT_CIECOLOR 0x0106
#define DAT_GRAYRESPONSE 0x0107
#define DAT_RGBRESPONSE 0x0108
#define DAT_JPEGCOMPRESSION 0x0109
#define DAT_PALETTE8 0x010a

/* Messages. */
#define MSG_NULL 0x0000
/* A MSG_ value names the operation applied to that structure. */
#define MSG_GET 0x0001
#define MSG_GETCURRENT 0x0002
#define MSG_GETDEFAULT 0x0003
#define MSG_GETFIRST 0x0004
#define MSG_GETNEXT 0x0005
#define MSG_SET 0x0006
#define MSG_RESET 0x0007
#define MSG_QUERYSUPPORT 0x0008
#define MSG_XFERREADY 0x0101
#define MSG_CLOSEDSREQ 0x0102
#define MSG_CLOSEDSOK 0x0103
#define MSG_OPENDSM 0x0301
#define MSG_CLOSEDSM 0x0302
#define MSG_OPENDS 0x0401
#define MSG_CLOSEDS 0x0402
#define MSG_USERSELECT 0x0403
#define MSG_DISABLEDS 0x0501
#define MSG_ENABLEDS 0x0502
#define MSG_ENABLEDSUIONLY 0x0503
#define MSG_PROCESSEVENT 0x0601
#define MSG_ENDXFER 0x0701

/* Return codes. */
#define TWRC_SUCCESS 0
/* Return codes of both entry points; a TWRC_FAILURE leaves its reason to be read as a TWCC_
   condition code in TW_STATUS. */
#define TWRC_FAILURE 1
#define TWRC_CHECKSTATUS 2
#define TWRC_CANCEL 3
#define TWRC_DSEVENT 4
#define TWRC_NOTDSEVENT 5
#define TWRC_XFERDONE 6
#define TWRC_ENDOFLIST 7

/* Condition codes. */
#define TWCC_SUCCESS 0
#define TWCC_BUMMER 1
#define TWCC_LOWMEMORY 2
#define TWCC_NODS 3
#define TWCC_MAXCONNECTIONS 4
#define TWCC_OPERATIONERROR 5
#define TWCC_BADCAP 6
#define TWCC_BADPROTOCOL 9
#define TWCC_BADVALUE 10
#define TWCC_SEQERROR 11
#define TWCC_BADDEST 12
#define TWCC_CAPUNSUPPORTED 13
#define TWCC_CAPBADOPERATION 14
#define TWCC_CAPSEQERROR 15

/* Container types. */
#define TWON_ARRAY 3
/* Container kinds stored in TW_CAPABILITY.ConType. */
#define TWON_ENUMERATION 4
#define TWON_ONEVALUE 5
#define TWON_RANGE 6
/* Leaves the choice of container to the side that answers. */
#define TWON_DONTCARE16 0xffff

/* Item types. */
#define TWTY_INT8 0x0000
/* TWTY_FRAME and the string types are wider than TW_ONEVALUE's 4-byte Item and run past the
   structure, as its comment says. */
#define TWTY_INT16 0x0001
#define TWTY_INT32 0x0002
#define TWTY_UINT8 0x0003
#define TWTY_UINT16 0x0004
#define TWTY_UINT32 0x0005
#define TWTY_BOOL 0x0006
#define TWTY_FIX32 0x0007
#define TWTY_FRAME 0x0008
#define TWTY_STR32 0x0009
#define TWTY_STR64 0x000a
#define TWTY_STR128 0x000b
#define TWTY_STR255 0x000c

/* Capability operations answered to MSG_QUERYSUPPORT. */
#define TWQC_GET 0x0001
/* Bits ORed together: all five give 1 + 2 + 4 + 8 + 16 = 31. */
#define TWQC_SET 0x0002
#define TWQC_GETDEFAULT 0x0004
#define TWQC_GETCURRENT 0x0008
#define TWQC_RESET 0x0010

/* Capabilities. */
#define CAP_XFERCOUNT 0x0001
/* Capability ids as carried in TW_CAPABILITY.Cap. */
#define ICAP_COMPRESSION 0x0100
#define ICAP_PIXELTYPE 0x0101
#define ICAP_UNITS 0x0102
#define ICAP_XFERMECH 0x0103
#define CAP_FEEDERENABLED 0x1002
#define CAP_FEEDERLOADED 0x1003
#define CAP_SUPPORTEDCAPS 0x1005
#define CAP_AUTOFEED 0x1007
#define CAP_INDICATORS 0x100b
#define CAP_UICONTROLLABLE 0x100e
#define CAP_DEVICEONLINE 0x100f
#define ICAP_AUTOBRIGHT 0x1100
#define ICAP_BRIGHTNESS 0x1101
#define ICAP_CONTRAST 0x1103
#define ICAP_HALFTONES 0x1109
#define ICAP_HIGHLIGHT 0x110a
#define ICAP_IMAGEFILEFORMAT 0x110c
#define ICAP_ORIENTATION 0x1110
#define ICAP_PHYSICALWIDTH 0x1111
#define ICAP_PHYSICALHEIGHT 0x1112
#define ICAP_SHADOW 0x1113
#define ICAP_FRAMES 0x1114
#define ICAP_XNATIVERESOLUTION 0x1116
#define ICAP_YNATIVERESOLUTION 0x1117
#define ICAP_XRESOLUTION 0x1118
#define ICAP_YRESOLUTION 0x1119
#define ICAP_MAXFRAMES 0x111a
#define ICAP_BITORDER 0x111c
#define ICAP_PIXELFLAVOR 0x111f
#define ICAP_PLANARCHUNKY 0x1120
#define ICAP_SUPPORTEDSIZES 0x1122
#define ICAP_THRESHOLD 0x1123
#define ICAP_XSCALING 0x1124
#define ICAP_YSCALING 0x1125
#define ICAP_BITDEPTH 0x112b
#define ICAP_BITDEPTHREDUCTION 0x112c
#define ICAP_UNDEFINEDIMAGESIZE 0x112d
#define ICAP_MINIMUMHEIGHT 0x1130
#define ICAP_MINIMUMWIDTH 0x1131

/* Capability values. */
#define TWPT_BW 0
#define TWPT_GRAY 1
#define TWPT_RGB 2
#define TWSX_NATIVE 0
#define TWSX_FILE 1
#define TWSX_MEMORY 2
#define TWPC_CHUNKY 0
#define TWPC_PLANAR 1
#define TWCP_NONE 0
#define TWUN_INCHES 0
#define TWUN_CENTIMETERS 1
#define TWUN_PIXELS 5
#define TWOR_ROT0 0
#define TWOR_ROT90 1
#define TWOR_ROT180 2
#define TWOR_ROT270 3
#define TWPF_CHOCOLATE 0
#define TWPF_VANILLA 1
#define TWBR_THRESHOLD 0
#define TWBR_HALFTONE 1
#define TWBR_DIFFUSION 3
#define TWBO_LSBFIRST 0
#define TWBO_MSBFIRST 1
#define TWSS_NONE 0
#define TWFF_TIFF 0
#define TWFF_BMP 2
#define TWPA_RGB 0
/* Bits ORed into TW_MEMORY.Flags: application-owned memory given by pointer is 0x0001 | 0x0008 =
   0x0009. */
#define TWMF_APPOWNS 0x0001
#define TWMF_DSMOWNS 0x0002
#define TWMF_DSOWNS 0x0004
#define TWMF_POINTER 0x0008
#define TWMF_HANDLE 0x0010
#define TWLG_USA 13
#define TWCY_USA 1

/* SupportedGroups bits. */
#define DF_DSM2 0x10000000UL
/* Bits ORed into TW_IDENTITY.SupportedGroups next to the DG_ bits. */
#define DF_APP2 0x20000000UL
#define DF_DS2 0x40000000UL

/* The entry points: the source's, and the manager's that the source calls back. */
typedef TW_UINT16 (*DSENTRYPROC)(TW_IDENTITY* pOrigin, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG,
                                 TW_MEMREF pData);
/* The manager's entry also takes the destination identity, so one function carries calls meant for
   any party. */
typedef TW_UINT16 (*DSMENTRYPROC)(TW_IDENTITY* pOrigin, TW_IDENTITY* pDest, TW_UINT32 DG,
                                  TW_UINT16 DAT, TW_UINT16 MSG, TW_MEMREF pData);

#ifdef __cplusplus
}
#endif
#undef ORV_TWAIN_STATIC_ASSERT

#endif /* ORVEL_TWAIN_H */
