/* The module and its character device "drvuart": per-port settings of the
 * open files, control command numbers, and the module descriptor. */
#ifndef UART_MOD_H
#define UART_MOD_H

#include "drv_uart.h"
#include "x_module.h"
#include "x_typedef.h"

#define UART_DEV_MAJOR 451
#define UART_DEV_MINOR_NUM 256
#define UART_DEV_NAME "drvuart"
#define UART_TRANSFER_MAX 1024

/* Control commands: plain numbers. */
#define UART_IOCTL_SET_PORT 1
#define UART_IOCTL_SET_MODE 2
#define UART_IOCTL_SET_MODE_EX 3
#define UART_IOCTL_SET_BAUDRATE 4
#define UART_IOCTL_SET_PIN 5
#define UART_IOCTL_SET_TX 8
#define UART_IOCTL_WRITE_MULTI_DATA 16
#define UART_IOCTL_PURGE 32
#define UART_IOCTL_SET_PARAMETER 64
#define UART_IOCTL_GET_PARAMETER 128
#define UART_IOCTL_SET_TIMEOUT 136

/* Results of the device besides counts. */
#define UART_MOD_ERR_NO_PORT (-1)
#define UART_MOD_ERR_PORT_BUSY (-2)

/* The setting a file operation works with: a port's record in
 * g_rUartSeting, or g_rUartUnGroupSetting for a file not attached. */
typedef struct _UART_SETTING {
  BYTE m_bPort;
  BYTE m_bMode;
  RS_232_SPEED_T m_eBaudrate;
  BYTE m_iOpenTimes;
  UINT32 m_timeout;
} UART_SETTING;

X_BEGIN_DECLS

/* The module's descriptor, for the kernel to load it. */
struct module* drvuart_module(void);

/* Debug view: a consistent copy of the three port records (into
 * arSettings[0..2]) and of the ungrouped record; either pointer may be NULL.
 * Changes nothing. */
VOID UART_ModGetSettings(UART_SETTING* arSettings, UART_SETTING* prUnGroup);

X_END_DECLS

#endif /* UART_MOD_H */
