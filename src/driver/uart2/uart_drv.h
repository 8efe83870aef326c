/* Driver core of the serial block: software FIFOs, start-up and shutdown,
 * receive interrupt, transmit thread, read/write, polled I/O, buffer control,
 * line parameters, notifications and debug-console input routing. */
#ifndef UART_DRV_H
#define UART_DRV_H

#include "drv_uart.h"
#include "u_handle.h"
#include "u_os.h"
#include "x_dbg_drv.h"
#include "x_typedef.h"

#define SW_FIFO_SIZE 65536u

typedef struct _SWFIFO_T {
  UCHAR aData[SW_FIFO_SIZE];
  UINT32 u4Wp;
  UINT32 u4Rp;
  UINT32 u4DiscardCnt;
  UINT32 u4IntCnt;
  UINT32 u4Overflow;
  UINT32 u4TotalRWCnt;
  HANDLE_T h_sema_hdl;
} SWFIFO_T;

typedef enum {
  RX_TX_POLLING = 0,
  RX_TX_ISR = 1,
  RX_ISR_TX_POLLING = 2,
  RX_TX_ISR_INDEPENDENT = 3,
  INVALID_MODE = 4
} UART_CONTROL_MODE;

/* Event bits of the transmit event group. */
#define UART_EV_INITIAL ((EV_GRP_EVENT_T)0)
#define UART_EV_TX ((EV_GRP_EVENT_T)1)
#define UART_EV_DEL_THREAD ((EV_GRP_EVENT_T)2)

/* Longest wait in ms of a polled send for room in the transmitter. Room
 * appears within one character time: 91 ms at the slowest table rate
 * (110 bit/s), so a transmitter that takes nothing for this long is stuck. */
#define UART_POLL_TX_WAIT_MS 2000u

/* Debug-console input modes and magic characters. */
#define UART_INPUT_MW 1
#define UART_INPUT_CLI 2
#define UART_INPUT_FACTORY 3
#define UART_MAGIC_CHAR_SWITCH ((UINT8)0x0F)
#define UART_MAGIC_CHAR_STATUS ((UINT8)0x11)

/* Host file access on uart2: results of the x_uart_f* family. The UINT32
 * results carry the negative codes as their 32-bit two's-complement values. */
#define UART_FILE_OK 0
#define UART_FILE_ERR_HANDLE (-1)    /* no slot holds the handle, a bad argument, no payload buffer */
#define UART_FILE_ERR_PATH (-2)      /* path NULL, over 255 characters, or holding 0x7C or 0x0D */
#define UART_FILE_ERR_OPEN (-3)      /* the host refused the open, or all five slots are in use */
#define UART_FILE_ERR_STATUS (-4)    /* the host refused the close or write */
#define UART_FILE_ERR_EOF (-5)       /* a read at or past the length */
#define UART_FILE_ERR_TIMEOUT (-6)   /* no complete response within the bound */
#define UART_FILE_ERR_MALFORMED (-7) /* the response's markers are wrong */
#define UART_FILE_ERR_HOST_READ (-8) /* the host answered a read with "FILE_ERROR" */

/* The longest path a request carries, and the largest body one exchange
 * moves: a read response (count + 18 bytes) must fit into the 65535 bytes of
 * uart2's receive ring; a write part is hex-encoded into twice its size. */
#define UART_FILE_PATH_MAX 255u
#define UART_FILE_READ_PART_MAX 65517u
#define UART_FILE_WRITE_PART_MAX 32768u
/* What the host may take to answer, on top of twice the wire time of request
 * and response, unless x_uart_fSetTimeout says otherwise. */
#define UART_FILE_HOST_ALLOWANCE_MS 2000u

X_BEGIN_DECLS

/* Host file access (exported): for threads of other modules, never for
 * interrupt context. The operations are serialised against each other. */
UINT32 x_uart_fopen(const CHAR* ps_path, HANDLE_T* ph_file);
UINT32 x_uart_fclose(HANDLE_T h_file);
UINT32 x_uart_fread(HANDLE_T h_file, VOID* pv_data, UINT32 ui4_count, UINT32* pui4_read);
UINT32 x_uart_fwrite(HANDLE_T h_file, const VOID* pv_data, UINT32 ui4_count, UINT32* pui4_write);
INT32 x_uart_feof(HANDLE_T h_file, BOOL* pb_eof);
UINT32 x_uart_fGetlength(HANDLE_T h_file, UINT32* pb_Length);
/* Sets the host allowance of the response wait, in ms, for the exchanges
 * that start after it. */
VOID x_uart_fSetTimeout(UINT32 ui4_ms);
INT32 uart_fGetOpInfo(HANDLE_T h_file);
BOOL convertHexDataToAscii(BYTE* bBuf, BYTE* pv_data, UINT32 u4WriteBytes);

/* Software FIFOs */
INT32 _SWFifoInit(VOID);
/* The module's unload, after UART_Uninit: deletes the rings' semaphores,
 * which a restart of the core keeps. 0 (nothing done) while the core runs. */
INT32 _SWFifoUninit(VOID);
UINT32 UART_GetRcvDataLen(UINT8 u1Port);
UINT32 UART_GetTxFreeLen(UINT8 u1Port);

/* Start-up, shutdown, transmit */
INT32 UART_Init(VOID);
INT32 UART_Uninit(UINT32 u4Case);
VOID UART_Start_Tx(UINT8 u1Port);
UINT32 UART_WriteByte(UINT8 u1Port, const UINT8 u1Data);

/* Read and write */
UINT32 UART_Read(UINT8 u1Port, UINT8* pBuffer, UINT32 u4NumToRead, BOOL fgBlockedMode);
UINT32 UART_ReadDataInIsr(UINT8 u1Port, UINT8* pBuffer, UINT32 u4NumToRead);
UINT32 UART_Write(UINT8 u1Port, const UINT8* pData, UINT32 u4NumberToWrite, BOOL fgBlockedMode);

/* Polled character I/O and buffer control; time-outs in milliseconds. */
INT16 SerPollSendChar(UINT8 u1Port, int cc, UINT32 u4Timeout);
INT16 SerPollReceiveChar(UINT8 u1Port, UINT32 u4Timeout);
VOID UART_FlushTxSwFifo(UINT8 u1Port);
VOID UART_PurgeTxClean(UINT8 u1Port);
VOID UART_PurgeRxClean(UINT8 u1Port);
INT32 UART_FlushBuffer(UINT8 u1Port);

/* Line parameters and capability */
INT32 UART_SetParameter(UINT8 u1Port, const RS_232_SETUP_INFO_T* prSetupInfo);
INT32 UART_GetParameter(UINT8 u1Port, RS_232_SETUP_INFO_T* prSetupInfo);
VOID UART_SetControlLine(UINT8 u1Port, UINT8 ucSet);
INT32 UART_GetControlLine(UINT8 u1Port, UINT8* ucGet);
VOID UART_GetCapability(UINT8 u1Port, RS_232_CAPABILITY_INFO_T* prCapability);

/* Notifications and debug-console input routing */
VOID UART_SetNotifyFuc(UINT8 u1Port, const DRV_CB_REG_INFO_T* prRs232NfyInfo);
VOID _SendRcvDataEvent(UINT8 u1Port, UINT32 u4DataSZ);
INT32 DBG_SetCallback(BOOL fgEnable, PF_DBG_INPUT_T pfInputCb);
INT32 DBG_FactorySetCallback(BOOL fgEnable, const PF_DBG_INPUT_T pfInputCb);
VOID UART_SetDebugPortFactory(BOOL fgSet);
INT32 UART_InputSwitch(VOID);
BOOL UART_CheckMagicChar(UINT8 ucChar);

X_END_DECLS

#endif /* UART_DRV_H */
