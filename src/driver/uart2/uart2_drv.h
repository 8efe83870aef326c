/* The secondary serial channel: uart2 in a byte-callback set-up, and the
 * register-access word protocol on port 0. Nothing of the module's entry
 * points calls these; code built into the module (and the board program)
 * selects them. */
#ifndef UART2_DRV_H
#define UART2_DRV_H

#include "drv_uart2.h"
#include "uart2_hw.h"
#include "x_typedef.h"

/* ---- register-access word protocol (port 0, word mode) ----------------------
 * Words are 32 bits, four little-endian bytes on the wire. An operation is an
 * opcode word and its argument words; replies that carry data start with a
 * header word that gives their number of data words. */
#define UART2_OP_READ_REG 0u          /* index -> header(1), value */
#define UART2_OP_WRITE_REG 1u         /* index, value */
#define UART2_OP_BLOCK_WRITE 5u       /* byte address, count n, n words (each echoed) */
#define UART2_OP_BLOCK_READ 9u        /* byte address, count n -> header(n), n words */
#define UART2_OP_WRITE_WORD 12u       /* word address, value */
#define UART2_OP_READ_WORD 13u        /* word address -> header(1), value */
#define UART2_OP_BLOCK_WRITE_ALT 28u  /* the same as UART2_OP_BLOCK_WRITE */

/* Register-index form: the register at IO_VIRT + (index AND mask) * 4. */
#define UART2_REG_INDEX_MASK 0x3ffffu
/* Reply header: 0xC0000000 with the count of data words in bits 10..23. */
#define UART2_REPLY_HEADER_BASE 0xc0000000u
#define UART2_REPLY_COUNT_MASK 0x3fffu
#define UART2_REPLY_COUNT_SHIFT 10
#define UART2_REPLY_HEADER(n) \
  (UART2_REPLY_HEADER_BASE | (((UINT32)(n) & UART2_REPLY_COUNT_MASK) << UART2_REPLY_COUNT_SHIFT))

/* The reset sequence: these five words, consecutive and in order, return the
 * protocol to idle from any state; the device answers with the
 * acknowledgement word. They are distinct, none is a small number, an
 * address of the I/O window or a reply header, and no two share their high
 * half, so that ordinary data rarely starts a match. */
#define UART2_RESET_WORD_1 0x7e5a17c3u
#define UART2_RESET_WORD_2 0x81a5e83cu
#define UART2_RESET_WORD_3 0x3cc35aa5u
#define UART2_RESET_WORD_4 0x96e1b44bu
#define UART2_RESET_WORD_5 0x5aa5c33cu
#define UART2_RESET_WORD_NUM 5u
#define UART2_ACK_WORD 0x6b2d9e71u

/* A debugging view of the channel for the board program and tests, not a
 * driver API: copies of the counters, taken inside a critical section. */
typedef struct _UART2_DBG_STATS_T {
  UINT32 u4WordCnt;        /* words the protocol handler took */
  UINT32 u4AckCnt;         /* reset sequences completed */
  UINT32 u4WordTxDropCnt;  /* reply words dropped: port 0's transmitter stuck */
  UINT32 u4OpPos;          /* position in the current operation (0: idle) */
  UINT32 u4ResetMatch;     /* reset words matched so far */
  UINT32 u4ByteRxCnt;      /* uart2 bytes handed to the byte callback */
  UINT32 u4ByteRxDropCnt;  /* uart2 bytes dropped: no callback */
  UINT32 u4ByteTxDropCnt;  /* bytes vUart2Write dropped: uart2's transmitter stuck */
  BOOL fgRegAccessOn;      /* the word protocol's handler is installed */
} UART2_DBG_STATS_T;

X_BEGIN_DECLS

/* Byte-callback set-up of uart2: 0 on success; -1 speed, -2 data bits,
 * -3 parity, -4 stop bits not supported, and then nothing is changed. */
INT32 i4Uart2init(UART2_BANDRATE_T eBaudRate, UART2_DATABITS_T eDataBits, UART2_PARITY_T eParity,
                  UART2_STOPBIT_T eStopBit);
/* NULL drops what arrives. */
VOID vUart2RegCallback(UART2_NFY_FCT_T pfCb);
VOID vUart2Write(BYTE bV1);

INT32 UART2_Init(VOID);
VOID Init_UART2(VOID);
/* Selects port 0's word mode only; it registers no handler. */
VOID Register_UART2_ISR(VOID);

/* Starts the register-access protocol: word mode on port 0, the protocol
 * handler on port 0's receive vector, port 0's receive interrupt on. From
 * then on the host on port 0 can read and write every register and all
 * memory. 0 on success (also when it already runs), -1 when the handler
 * could not be installed (port 0 is then back in byte mode). */
INT32 i4Uart2RegAccessStart(VOID);
/* Stops it: port 0's receive interrupt as it was before the start, the
 * handler removed, port 0 back in byte mode. Nothing when it does not run. */
VOID vUart2RegAccessStop(VOID);

VOID UART2_DbgGetStats(UART2_DBG_STATS_T* prStats);

X_END_DECLS

#endif /* UART2_DRV_H */
