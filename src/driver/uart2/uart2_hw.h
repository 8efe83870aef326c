/* Word access to port 0 (the debug port) for the secondary channel: its
 * non-transparent ("word") mode, and 32-bit words through its data register
 * with status polling. The register-access protocol of uart2_drv runs on it. */
#ifndef UART2_HW_H
#define UART2_HW_H

#include "uart_hw.h"
#include "x_typedef.h"

/* Port 0's receive interrupt (UART_INT_EN bit 7): in word mode it fires for
 * every completed word. It is the debug console's vector; the word protocol
 * takes it only while it runs. */
#define VECTOR_RS232_1 72

/* UART_STATUS value that returns port 0 to byte ("transparent") mode. */
#define UART_STATUS_TRANSPARENT 0x00u

/* Port 0's FIFOs: 16 bytes to send (four words) and 32 received (eight
 * words); the shifter holds one byte outside the transmit FIFO. Port 0 runs
 * at a fixed 115200 bit/s. */
#define RS232_TX_FIFO_BYTES 16u
#define RS232_RX_FIFO_WORDS 8u
#define RS232_BPS 115200u
/* A start reads out at most this many bytes that wait in port 0's receive
 * FIFO (twice its depth), so a line that keeps sending cannot hold it. */
#define RS232_RX_DRAIN_BYTES (2u * 4u * RS232_RX_FIFO_WORDS)

/* A word (or, on uart2, a byte) waits at most a transmitter time-out for
 * room in the transmitter: UART_TX_WAIT_FACTOR times what a full transmitter
 * (FIFO plus shifter) takes to empty at the port's rate, and never less than
 * UART2_TX_WAIT_FLOOR_MS. The waits run in interrupt context, but a stuck
 * transmitter costs one time-out per episode, not one per word (see
 * vRs232Write), so the floor can be generous: a short one would give up on a
 * working line that the host held back for a moment and drop replies. */
#define UART2_TX_WAIT_FLOOR_MS 500u

/* A deadline on the OS tick counter (which wraps at 2^32), for the bounded
 * transmitter waits of this channel. */
typedef struct _UART2_DEADLINE_T {
  UINT32 u4StartTick;
  UINT32 u4TickMs;
  UINT32 u4LimitMs;
} UART2_DEADLINE_T;

X_BEGIN_DECLS

VOID UART2_HwInit(VOID);

VOID vRs232NonTransparentMode(VOID);
/* Back to byte mode: what the debug console and the polled paths expect. */
VOID vRs232TransparentMode(VOID);
VOID vRs232WriteData(UINT32 dData);
VOID vRs232Write(UINT32 dwValue);
UINT32 dRs232ReadData(VOID);
UINT32 dRs232Status(VOID);
BOOL fgIsRs232RdAllow(VOID);
BOOL fgIsRs232WrAllow(VOID);

UINT32 dRs232TxWaitMs(VOID);
/* Words vRs232Write dropped because port 0's transmitter stayed full. */
UINT32 dRs232WriteDropCnt(VOID);

/* A short pause between two polls of a full transmitter. */
#define UART2_POLL_PAUSE_READS 32u
VOID vUart2PollPause(VOID);
VOID vUart2DeadlineStart(UART2_DEADLINE_T* prDeadline, UINT32 u4LimitMs);
BOOL fgUart2DeadlinePassed(const UART2_DEADLINE_T* prDeadline);

X_END_DECLS

#endif /* UART2_HW_H */
