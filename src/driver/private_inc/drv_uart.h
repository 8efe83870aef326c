/* Public types of the serial driver: line settings, notification conditions,
 * client records and pin groups. Every enumeration is stored as 32 bits. */
#ifndef DRV_UART_H
#define DRV_UART_H

#include "x_drv_cb.h"
#include "x_typedef.h"

#define UART_PORT_0 ((UINT8)0)
#define UART_PORT_1 ((UINT8)1)
#define UART_PORT_2 ((UINT8)2)
#define UART_PORT_NUM 3

/* Interrupt vectors of uart1 and uart2. */
#define VECTOR_RS232_2 70
#define VECTOR_RS232_3 65

/* A caller may hand over any 32-bit value where a speed, line-setting or pin
 * group code is expected (the character device takes them from user space),
 * so these enumerations have a fixed 32-bit underlying type: every 32-bit
 * value is then a value of the type, and storing or reading one is defined. */
#ifdef __cplusplus
#define DRV_UART_ENUM_32 : UINT32
#else
#define DRV_UART_ENUM_32
#endif

typedef enum DRV_UART_ENUM_32 {
  RS_232_SPEED_75 = 0,
  RS_232_SPEED_110,
  RS_232_SPEED_134,
  RS_232_SPEED_150,
  RS_232_SPEED_300,
  RS_232_SPEED_600,
  RS_232_SPEED_1200,
  RS_232_SPEED_1800,
  RS_232_SPEED_2400,
  RS_232_SPEED_4800,
  RS_232_SPEED_9600,
  RS_232_SPEED_14400,
  RS_232_SPEED_19200,
  RS_232_SPEED_28800,
  RS_232_SPEED_38400,
  RS_232_SPEED_57600,
  RS_232_SPEED_115200,
  RS_232_SPEED_128000,
  RS_232_SPEED_230400,
  RS_232_SPEED_460800,
  RS_232_SPEED_921600,
  RS_232_SPEED_FORCE_32BIT = 0x7fffffff
} RS_232_SPEED_T;

typedef enum DRV_UART_ENUM_32 {
  RS_232_DATA_LEN_4 = 0,
  RS_232_DATA_LEN_5,
  RS_232_DATA_LEN_6,
  RS_232_DATA_LEN_7,
  RS_232_DATA_LEN_8,
  RS_232_DATA_LEN_9,
  RS_232_DATA_LEN_FORCE_32BIT = 0x7fffffff
} RS_232_DATA_LEN_T;

typedef enum DRV_UART_ENUM_32 {
  RS_232_PARITY_NONE = 0,
  RS_232_PARITY_EVEN,
  RS_232_PARITY_ODD,
  RS_232_PARITY_MARK,
  RS_232_PARITY_SPACE,
  RS_232_PARITY_FORCE_32BIT = 0x7fffffff
} RS_232_PARITY_T;

typedef enum DRV_UART_ENUM_32 {
  RS_232_STOP_BIT_1 = 0,
  RS_232_STOP_BIT_1_5,
  RS_232_STOP_BIT_2,
  RS_232_STOP_BIT_FORCE_32BIT = 0x7fffffff
} RS_232_STOP_BIT_T;

typedef enum {
  RS_232_COND_REC_DATA = 0,
  RS_232_COND_REC_BUFFER,
  RS_232_COND_REC_FRAME_ERROR,
  RS_232_COND_REC_OVERFLOW,
  RS_232_COND_XMT,
  RS_232_COND_XMT_EMPTY,
  RS_232_COND_CTRL_CHG,
  RS_232_COND_FORCE_32BIT = 0x7fffffff
} RS_232_COND_T;

typedef struct _RS_232_SETUP_INFO_T {
  RS_232_SPEED_T e_speed;
  RS_232_DATA_LEN_T e_data_len;
  RS_232_PARITY_T e_parity;
  RS_232_STOP_BIT_T e_stop_bit;
} RS_232_SETUP_INFO_T;

typedef struct _RS_232_CAPABILITY_INFO_T {
  UINT32 ui4_speed;
  UINT32 ui4_data_len;
  UINT32 ui4_parity;
  UINT32 ui4_stop_bit;
} RS_232_CAPABILITY_INFO_T;

typedef struct _RS_232_NFY_FCT_DATA_T {
  RS_232_COND_T e_nfy_cond;
  UINT32 ui4_data;
} RS_232_NFY_FCT_DATA_T;

/* A counted byte buffer as used inside the kernel. The copy that a process
 * passes through the device has its own fixed 32-bit layout
 * (RS_232_MULTI_DATA_INFO_USER_T below), since a user pointer is 32 bits on
 * the target whatever the width of a kernel pointer is. */
typedef struct _RS_232_MULTI_DATA_INFO_T {
  UINT32 z_data_len;
  UINT8* pui1_data;
} RS_232_MULTI_DATA_INFO_T;

typedef struct _RS_232_MULTI_DATA_INFO_USER_T {
  UINT32 z_data_len;
  UINT32 pui1_data; /* 32-bit user-space address of the bytes */
} RS_232_MULTI_DATA_INFO_USER_T;

typedef enum DRV_UART_ENUM_32 {
  UART1_GPIO3_GPIO2 = 1,
  UART1_GPIO5_GPIO4 = 2,
  UART1_NFRBN2_NFCEN2 = 3,
  UART1_VOUTHSYNC_VOUTCLK = 4,
  UART1_VOUTD9_VOUTD8 = 5,
  UART1_VOUTD13_VOUTD12 = 6,
  UART1_AOSDATA0_AOLRCK = 7,
  UART1_AOSDATA4_AOSDATA3 = 8,
  UART1_PIN_GRP_MAX = 9,
  UART2_GPIO7_GPIO6 = 10,
  UART2_NFRBN2_NFCEN2 = 11,
  UART2_VOUTD0_VOUTVSYNC = 12,
  UART2_VOUTD11_VOUTD10 = 13,
  UART2_VOUTD15_VOUTD14 = 14,
  UART2_AOSDATA2_AOSDATA1 = 15,
  UART2_PIN_GRP_MAX = 16,
  UART_PIN_GRP_FORCE_32BIT = 0x7fffffff
} UART_PIN_GRP_T;

#ifdef __cplusplus
static_assert(sizeof(BOOL) == 1, "BOOL is one byte");
static_assert(sizeof(RS_232_SPEED_T) == 4, "enumerations are 32-bit");
static_assert(sizeof(RS_232_SETUP_INFO_T) == 16, "setup record crosses the user boundary");
static_assert(offsetof(RS_232_SETUP_INFO_T, e_data_len) == 4, "setup layout");
static_assert(offsetof(RS_232_SETUP_INFO_T, e_parity) == 8, "setup layout");
static_assert(offsetof(RS_232_SETUP_INFO_T, e_stop_bit) == 12, "setup layout");
static_assert(sizeof(RS_232_NFY_FCT_DATA_T) == 8, "notification payload is 8 bytes");
static_assert(sizeof(RS_232_CAPABILITY_INFO_T) == 16, "capability layout");
static_assert(sizeof(RS_232_MULTI_DATA_INFO_USER_T) == 8, "user layout of the multi-data record");
static_assert(offsetof(RS_232_MULTI_DATA_INFO_USER_T, pui1_data) == 4, "user layout");
static_assert(sizeof(UART_PIN_GRP_T) == 4, "pin group is 32-bit");
#endif

#endif /* DRV_UART_H */
