/* Debugging interface of the driver core.
 *
 * A read-mostly view of the core's module state for the board program (its
 * `stats` command) and for tests. It is not part of the driver API: nothing in
 * the driver calls it, and a client must not build on it. The state stays
 * file-static in uart_drv; these functions only hand out copies or addresses.
 *
 * Access rules: UART_DbgRingStats copies a ring's positions and counters
 * inside a critical section and is safe at any time. UART_DbgRing gives the
 * record itself; read or change it only while no other context works on that
 * ring (driver idle) or inside your own x_crit_start/x_crit_end section. */
#ifndef UART_DRV_DBG_H
#define UART_DRV_DBG_H

#include "drv_uart.h"
#include "u_handle.h"
#include "uart_drv.h"
#include "uart_hw.h"
#include "x_dbg_drv.h"
#include "x_drv_cb.h"
#include "x_typedef.h"

/* One ring's positions and counters at one moment. */
typedef struct _UART_DBG_RING_STATS_T {
  UINT32 u4Occupancy; /* bytes held */
  UINT32 u4Wp;
  UINT32 u4Rp;
  UINT32 u4DiscardCnt;
  UINT32 u4IntCnt;
  UINT32 u4Overflow;
  UINT32 u4TotalRWCnt;
} UART_DBG_RING_STATS_T;

/* The core's OS-layer handles; NULL_HANDLE where no object exists. */
typedef struct _UART_DBG_HANDLES_T {
  HANDLE_T ahTxNotifySema[UART_PORT_NUM];
  HANDLE_T ahRxNotifySema[UART_PORT_NUM];
  HANDLE_T ahTxProtectSema[UART_PORT_NUM];
  HANDLE_T ahRxProtectSema[UART_PORT_NUM];
  HANDLE_T ahTxRingSema[UART_PORT_NUM]; /* h_sema_hdl of the transmit rings */
  HANDLE_T ahRxRingSema[UART_PORT_NUM]; /* h_sema_hdl of the receive rings */
  HANDLE_T hUartTxSema;                 /* the transmit mutex */
  HANDLE_T hUartTxEvent;                /* event group "UartEv0" */
  HANDLE_T hUart2TxThread;              /* thread "Uart2TxThread" */
  HANDLE_T hFileOpSema;                 /* _fileOp.hFileOpSema */
} UART_DBG_HANDLES_T;

X_BEGIN_DECLS

/* The transmit (fgTx) or receive ring of a port; NULL for a port above 2. */
SWFIFO_T* UART_DbgRing(UINT8 u1Port, BOOL fgTx);
/* Copies a ring's positions and counters; FALSE for a bad port or NULL. */
BOOL UART_DbgRingStats(UINT8 u1Port, BOOL fgTx, UART_DBG_RING_STATS_T* prStats);
/* TRUE while the core is started. */
BOOL UART_DbgInitialed(VOID);
VOID UART_DbgGetHandles(UART_DBG_HANDLES_T* prHandles);
/* The host file record _fileOp. */
FILE_UART_OP_T* UART_DbgFileOp(VOID);
/* The bound (ms) of one host file exchange with a request and a response of
 * these lengths, at uart2's current rate and the current allowance. */
UINT32 UART_DbgFileWaitMs(UINT32 u4ReqLen, UINT32 u4RespLen);
/* A port's notification registration, read as a whole; zero for a bad port. */
DRV_CB_REG_INFO_T UART_DbgNotifyInfo(UINT8 u1Port);
/* Debug-console input state. The setter exists for tests of the factory
 * mode, which nothing in the driver enters. */
INT32 UART_DbgInputMode(VOID);
VOID UART_DbgSetInputMode(INT32 i4Mode);
INT32 UART_DbgInputToFactoryFlag(VOID);
PF_DBG_INPUT_T UART_DbgInputCallback(VOID);
PF_DBG_INPUT_T UART_DbgFactoryCallback(VOID);

X_END_DECLS

#endif /* UART_DRV_DBG_H */
