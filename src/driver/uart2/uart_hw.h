/* Hardware register layer of the serial block: register map, port control,
 * pin groups and baud-rate coding. Also declares the host file record. */
#ifndef UART_HW_H
#define UART_HW_H

#include "drv_uart.h"
#include "u_handle.h"
#include "x_hal_io.h"
#include "x_typedef.h"

/* Serial block and port register blocks. */
#define UART_BASE (IO_VIRT + 0xc000u)
#define UART0_BASE (UART_BASE + 0x00u)
#define UART1_BASE (UART_BASE + 0x20u)
#define UART2_BASE (UART_BASE + 0x60u)
#define UART_PORT_BASE(port) \
  ((port) == UART_PORT_0 ? UART0_BASE : ((port) == UART_PORT_1 ? UART1_BASE : UART2_BASE))

/* Register offsets inside a port block. */
#define UART_DATA 0x00u
#define UART_STATUS 0x04u
#define UART_CTRL 0x08u
#define UART_FIFO_CNT 0x0cu
#define UART_INT_EN 0x18u
#define UART_INT_STA 0x1cu

/* UART_STATUS (port 0) */
#define UART_STATUS_RX_READY 0x01u
#define UART_STATUS_TX_READY 0x02u
#define UART_STATUS_CONSOLE_INPUT 0x40u
#define UART_STATUS_NON_TRANSPARENT 0x02u /* value written to select word mode */

/* UART_CTRL (ports 1, 2) */
#define UART_CTRL_LOW_BYTE_MASK 0x000000ffu
#define UART_CTRL_SPEED_SHIFT 8
#define UART_CTRL_SPEED_MASK 0x00000f00u
#define UART_CTRL_USER_RATE_SHIFT 16
#define UART_CTRL_USER_RATE_MASK 0x00ff0000u
#define UART_SPEED_CODE_USER 13u

/* UART_FIFO_CNT (ports 1, 2) */
#define UART_FIFO_RX_CNT_MASK 0x0000001fu
#define UART_FIFO_TX_FREE_SHIFT 8
#define UART_FIFO_TX_FREE_MASK 0x00001f00u
#define UART_TX_FIFO_DEPTH 15u
#define UART_RX_FIFO_DEPTH 31u

/* UART_INT_EN / UART_INT_STA (ports 1, 2) */
#define UART_INT_RX 0x02u
#define UART_INT_TX_EMPTY 0x08u
/* UART_INT_EN (port 0) */
#define UART0_INT_EN_RX 0x80u

/* Bounded transmitter waits (UART_HwWaitTxBufClear, UART_HwWriteChars). A
 * full transmitter (FIFO plus shift register) needs UART_TX_DRAIN_FRAMES frames
 * of UART_FRAME_BITS bits to empty; a wait gives up after UART_TX_WAIT_FACTOR
 * times that at the port's current rate, and never sooner than
 * UART_TX_WAIT_FLOOR_MS. Rate codes without a known rate (the user-defined
 * rate, codes 14 and 15) are timed at UART_TX_WAIT_SLOWEST_BPS. The floor
 * is generous on purpose: it only delays the report of a stuck transmitter,
 * while a short one would give up on a working transmitter whose line was
 * held back for a moment, and the burst writer would then drop bytes. */
#define UART_FRAME_BITS 10u
#define UART_TX_DRAIN_FRAMES (UART_TX_FIFO_DEPTH + 1u)
#define UART_TX_WAIT_FACTOR 4u
#define UART_TX_WAIT_FLOOR_MS 100u
#define UART_TX_WAIT_SLOWEST_BPS 110u

/* System registers written by UART_HwInit. */
#define SYS_CFG_C8 (IO_VIRT + 0xc8u)
#define SYS_CFG_114 (IO_VIRT + 0x114u)
#define SYS_CFG_C8_CLEAR_MASK 0x0070000fu /* bits 0..3 and 20..22 */
#define SYS_CFG_C8_SET_MASK 0x00200000u   /* bits 20..22 = 2 */
#define SYS_CFG_114_SET_MASK 0x10400000u  /* bits 22 and 28 */

/* Pin routing selectors of bsp_pinset. */
#define UART1_PINSET_SELECTOR 92u
#define UART2_PINSET_SELECTOR 84u

/* Host file access state. A slot is free while its hFileHandle is 0; an
 * open takes the lowest free slot and issues slot + 1, a successful close
 * gives the slot back. i4Counter counts the slots in use. */
#define UART_FILE_SLOT_NUM 5
#define UART_FILE_NAME_LEN 256

/* Byte 0 of a response's status block. */
#define FILE_STATUS_OPENED ((UINT8)0xD0)
#define FILE_STATUS_CLOSED ((UINT8)0xD1)
#define FILE_STATUS_WRITTEN ((UINT8)0xD2)

typedef struct _FILE_UART_OP_T {
  INT32 i4Counter;
  HANDLE_T hFileHandle[UART_FILE_SLOT_NUM];
  CHAR cFileName[UART_FILE_SLOT_NUM][UART_FILE_NAME_LEN];
  INT32 i4FilePointer[UART_FILE_SLOT_NUM];
  UINT32 u4FileLength[UART_FILE_SLOT_NUM];
  UINT32 u4ReadBytes;
  UINT32 u4WriteBytes;
  HANDLE_T hFileOpSema;
} FILE_UART_OP_T;

X_BEGIN_DECLS

VOID UART_HwInit(VOID);
VOID UART_HwWaitTxBufClear(UINT8 u1Port);
VOID UART_HwEnableTxIntr(UINT8 u1Port);
VOID UART_HwDiableTxIntr(UINT8 u1Port);
VOID UART_HwWriteChars(UINT8 u1Port, const UINT8* pu1Data, UINT8 u1NumberToWrite);
VOID UART_HwSelectPin(UINT8 u1Port, UART_PIN_GRP_T t_uart_pin_group);
VOID UART_HwSetParity(UINT8 u1Port, UINT8 u1Parity);
VOID UART_HwSetStopBit(UINT8 u1Port, UINT8 u1StopBit);
VOID UART_HwSetDataLen(UINT8 u1Port, UINT8 u1DataLen);
VOID UART_HwGetParity(UINT8 u1Port, RS_232_SETUP_INFO_T* prSetupInfo);
VOID UART_HwGetStopBit(UINT8 u1Port, RS_232_SETUP_INFO_T* prSetupInfo);
VOID UART_HwGetDataLen(UINT8 u1Port, RS_232_SETUP_INFO_T* prSetupInfo);
VOID UART_HwModemCtr(BOOL fgEnable);
VOID UART_HwClearFifo(UINT8 u1Port);
UINT8 UART_HwGetRxDataCnt(UINT8 u1Port);
UINT8 UART_HwGetTxEmptyCnt(UINT8 u1Port);
BOOL UART_HwWriteAllow(UINT8 u1Port);
BOOL UART_HwReadAllow(UINT8 u1Port);

VOID UART_HwSetBaudRate(UINT8 u1Port, UINT8 u1BaudRate);
VOID UART_HwGetBaudRate(UINT8 u1Port, RS_232_SETUP_INFO_T* prSetupInfo);

/* Longest time in ms that a transmitter wait of port 1 or 2 lasts at the
 * port's current rate; 0 for any other port (nothing waits there). */
UINT32 UART_HwGetTxWaitMs(UINT8 u1Port);

X_END_DECLS

#endif /* UART_HW_H */
