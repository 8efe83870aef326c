/* Public types of the secondary uart2 channel (byte-callback set-up). */
#ifndef DRV_UART2_H
#define DRV_UART2_H

#include "x_typedef.h"

/* A caller may hand over any 32-bit value where one of these codes is
 * expected (a wrong speed, 7 data bits, parity 2), and i4Uart2init must be
 * able to look at it and refuse it. A fixed 32-bit underlying type makes
 * every such value a value of the type, so storing and comparing one is
 * defined. */
#ifdef __cplusplus
#define DRV_UART2_ENUM_32 : UINT32
#else
#define DRV_UART2_ENUM_32
#endif

/* The speed in bit/s; the hardware speed code is the position in this list. */
typedef enum DRV_UART2_ENUM_32 {
  UART2_BANDRATE_115200 = 115200,
  UART2_BANDRATE_230400 = 230400,
  UART2_BANDRATE_460800 = 460800,
  UART2_BANDRATE_921600 = 921600,
  UART2_BANDRATE_57600 = 57600,
  UART2_BANDRATE_28800 = 28800
} UART2_BANDRATE_T;

typedef enum DRV_UART2_ENUM_32 { UART2_DATABITS_8 = 8 } UART2_DATABITS_T;

typedef enum DRV_UART2_ENUM_32 { UART2_PARITY_OFF = 0, UART2_PARITY_ON = 1 } UART2_PARITY_T;

typedef enum DRV_UART2_ENUM_32 { UART2_STOPBIT_1 = 0 } UART2_STOPBIT_T;

/* The byte callback: one call per received byte, in interrupt context. */
typedef VOID (*UART2_NFY_FCT_T)(BYTE bData);

#ifdef __cplusplus
static_assert(sizeof(UART2_BANDRATE_T) == 4 && sizeof(UART2_PARITY_T) == 4, "enumerations are 32-bit");
#endif

#endif /* DRV_UART2_H */
