/* Word access to port 0 for the secondary channel: word mode, one word in,
 * one word out.
 *
 * State: the count of words dropped by vRs232Write and whether the
 * transmitter is taken to be stuck. Both change inside a critical section
 * (in interrupt context the handler already holds the CPU), so a reader in
 * another context sees them whole. The registers themselves are the rest of
 * the state; nothing here locks them. */
#include "uart2_hw.h"

#include "drv_uart.h"
#include "uart_hw.h"
#include "x_dbg_drv.h"
#include "x_hal_io.h"
#include "x_os.h"
#include "x_typedef.h"

/* Port 1's UART_CTRL, read and discarded before every word read. */
#define RS232_DUMMY_READ_OFFSET 0x28u

static UINT32 _u4Rs232WriteDropCnt = 0u;
/* Set once a word was dropped for a full transmitter, cleared by the next
 * word that finds room. While it is set a word is not waited for: a stuck
 * transmitter would otherwise cost a whole time-out per word, in interrupt
 * context, and a block reply has thousands of them. */
static BOOL _fgRs232TxStuck = FALSE;

/* ---- deadlines ------------------------------------------------------------ */

VOID vUart2DeadlineStart(UART2_DEADLINE_T* prDeadline, UINT32 u4LimitMs) {
  UINT32 u4TickMs = x_os_get_sys_tick_period();
  prDeadline->u4TickMs = (u4TickMs == 0u) ? 1u : u4TickMs;
  prDeadline->u4LimitMs = u4LimitMs;
  prDeadline->u4StartTick = x_os_get_sys_tick();
}

/* The first tick after the start may be a partial one, so the limit counts as
 * passed only once more whole ticks than it spans have gone by. The unsigned
 * difference of two readings stays right across the wrap of the counter. */
BOOL fgUart2DeadlinePassed(const UART2_DEADLINE_T* prDeadline) {
  const UINT64 u8Elapsed = (UINT64)(x_os_get_sys_tick() - prDeadline->u4StartTick) * prDeadline->u4TickMs;
  return (u8Elapsed > (UINT64)prDeadline->u4LimitMs) ? TRUE : FALSE;
}

/* Each pass reads the free-running tick counter, which touches no register:
 * a few microseconds between two looks at a full transmitter, far less than
 * a frame (10.9 us at 921600 bit/s), so nothing is lost by it, while a
 * tight loop of register reads would only compete with the serial block for
 * its bus. */
VOID vUart2PollPause(VOID) {
  UINT32 u4Index;
  for (u4Index = 0u; u4Index < UART2_POLL_PAUSE_READS; u4Index++) {
    (VOID) x_os_get_sys_tick();
  }
}

/* ---- port 0 word access ------------------------------------------------------ */

VOID UART2_HwInit(VOID) {}

VOID vRs232NonTransparentMode(VOID) { IO_WRITE32(UART0_BASE, UART_STATUS, UART_STATUS_NON_TRANSPARENT); }

VOID vRs232TransparentMode(VOID) { IO_WRITE32(UART0_BASE, UART_STATUS, UART_STATUS_TRANSPARENT); }

VOID vRs232WriteData(UINT32 dData) { IO_WRITE32(UART0_BASE, UART_DATA, dData); }

UINT32 dRs232TxWaitMs(VOID) {
  const UINT32 u4Bits = UART_TX_WAIT_FACTOR * (RS232_TX_FIFO_BYTES + 1u) * UART_FRAME_BITS;
  const UINT32 u4Ms = (u4Bits * 1000u + RS232_BPS - 1u) / RS232_BPS;
  return (u4Ms > UART2_TX_WAIT_FLOOR_MS) ? u4Ms : UART2_TX_WAIT_FLOOR_MS;
}

/* Waits for room for a whole word; a transmitter that stays full for a
 * time-out is stuck: the word is dropped and counted, and the first drop of
 * an episode is logged (the log is not flooded from interrupt context). */
VOID vRs232Write(UINT32 dwValue) {
  UART2_DEADLINE_T rDeadline = {0u, 1u, 0u};
  CRIT_STATE_T u4CritState;
  BOOL fgRoom = fgIsRs232WrAllow();
  BOOL fgStuck;
  BOOL fgFirstDrop = FALSE;

  u4CritState = x_crit_start();
  fgStuck = _fgRs232TxStuck;
  x_crit_end(u4CritState);

  if (!fgRoom && !fgStuck) {
    vUart2DeadlineStart(&rDeadline, dRs232TxWaitMs());
    while (!fgRoom && !fgUart2DeadlinePassed(&rDeadline)) {
      vUart2PollPause();
      fgRoom = fgIsRs232WrAllow();
    }
    /* The time-out may have passed while the room came. */
    if (!fgRoom) {
      fgRoom = fgIsRs232WrAllow();
    }
  }

  u4CritState = x_crit_start();
  if (fgRoom) {
    _fgRs232TxStuck = FALSE;
  } else {
    _u4Rs232WriteDropCnt++;
    fgFirstDrop = _fgRs232TxStuck ? FALSE : TRUE;
    _fgRs232TxStuck = TRUE;
  }
  x_crit_end(u4CritState);

  if (fgRoom) {
    IO_WRITE32(UART0_BASE, UART_DATA, dwValue);
  } else if (fgFirstDrop) {
    UTIL_Printf("vRs232Write: port 0 transmitter full for %u ms, dropping words until it takes one\n",
                dRs232TxWaitMs());
  }
}

UINT32 dRs232ReadData(VOID) {
  (VOID) IO_READ32(UART_BASE, RS232_DUMMY_READ_OFFSET);
  return IO_READ32(UART0_BASE, UART_DATA);
}

UINT32 dRs232Status(VOID) { return IO_READ32(UART0_BASE, UART_STATUS); }

BOOL fgIsRs232RdAllow(VOID) { return ((dRs232Status() & UART_STATUS_RX_READY) != 0u) ? TRUE : FALSE; }

BOOL fgIsRs232WrAllow(VOID) { return ((dRs232Status() & UART_STATUS_TX_READY) != 0u) ? TRUE : FALSE; }

UINT32 dRs232WriteDropCnt(VOID) {
  CRIT_STATE_T u4CritState = x_crit_start();
  UINT32 u4Cnt = _u4Rs232WriteDropCnt;
  x_crit_end(u4CritState);
  return u4Cnt;
}
