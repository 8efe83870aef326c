/* Public types of the secondary uart2 channel (byte-callback set-up). */
#ifndef DRV_UART2_H
#define DRV_UART2_H

#include "x_typedef.h"

typedef enum {
  UART2_BANDRATE_115200 = 115200,
  UART2_BANDRATE_230400 = 230400,
  UART2_BANDRATE_460800 = 460800,
  UART2_BANDRATE_921600 = 921600,
  UART2_BANDRATE_57600 = 57600,
  UART2_BANDRATE_28800 = 28800
} UART2_BANDRATE_T;

typedef enum { UART2_DATABITS_8 = 8 } UART2_DATABITS_T;

typedef enum { UART2_PARITY_OFF = 0, UART2_PARITY_ON = 1 } UART2_PARITY_T;

typedef enum { UART2_STOPBIT_1 = 0 } UART2_STOPBIT_T;

typedef VOID (*UART2_NFY_FCT_T)(BYTE bData);

#endif /* DRV_UART2_H */
