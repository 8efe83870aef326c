/* The secondary serial channel.
 *
 * 1. uart2 in a byte-callback set-up (i4Uart2init): uart2's interrupt is
 *    taken from the main driver, and every received byte goes, in interrupt
 *    context, to one callback (CallbakReal; by default an echo).
 * 2. The register-access protocol on port 0 (i4Uart2RegAccessStart): one
 *    interrupt handler, _Uart2Isr, reads request words from port 0 in word
 *    mode, runs the operation state machine and the reset-sequence
 *    recogniser, and sends every reply from interrupt context.
 *
 * What the unit holds and who may touch it:
 *  - the protocol state (_dwR232* and the reset match) belongs to _Uart2Isr;
 *    the start function clears it before the handler is installed, and the
 *    debugging view copies it inside a critical section;
 *  - CallbakReal and the counters are written inside a critical section by
 *    task code, or by the handlers, which run with the CPU held: a handler
 *    never sees a half-made change and a reader in another context sees it
 *    whole;
 *  - the start and stop functions are for one task context at a time;
 *  - every register and memory address goes through the board's bus
 *    (IO_READ32/IO_WRITE32): an address that maps nowhere reads 0 and is
 *    counted as a bus error there, never touches host memory.
 *
 * Time: every reply leaves from interrupt context, and each word waits for
 * room in port 0's transmitter (347 us per word at 115200 bit/s). A block
 * read of n words therefore holds every other interrupt off for n word
 * times: 64 words are 22 ms, the largest block (16383 words) 5.7 s. Hosts
 * keep their blocks small. */
#include "uart2_drv.h"

#include "drv_uart.h"
#include "drv_uart2.h"
#include "u_os.h"
#include "uart2_hw.h"
#include "uart_hw.h"
#include "x_dbg_drv.h"
#include "x_hal_io.h"
#include "x_os.h"
#include "x_typedef.h"

/* uart2's UART_CTRL bits that the set-up replaces: bits 0..10 and 12 (the
 * low byte and the speed code; bit 11 is kept). */
#define UART2_CTRL_SETUP_MASK 0x17ffu

/* ---- byte-callback set-up state ------------------------------------------------ */

static UART2_NFY_FCT_T CallbakReal = NULL;
static UINT32 _u4Uart2RxCnt = 0u;
static UINT32 _u4Uart2RxDropCnt = 0u;
static UINT32 _u4Uart2TxDropCnt = 0u;
/* Set once a byte was dropped for a full transmitter, cleared by the next
 * byte that finds room; while set, a byte is not waited for (one time-out per
 * stuck episode, not one per byte, in interrupt context). */
static BOOL _fgUart2TxStuck = FALSE;

/* ---- register-access protocol state -------------------------------------------- */

static UINT32 dwCnt = 0u;
static UINT32 _dwR232OpCnt = 0u;
static UINT32 _dwR232OpCode = 0u;
static UINT32 _dwR232Addr = 0u;
static UINT32 _dwR232Length = 0u;
static UINT32 _dwRS232ResetStatus = 0u;
static UINT32 _u4Rs232AckCnt = 0u;
static BOOL _fgRs232RegAccessOn = FALSE;
/* Whether port 0's receive interrupt was enabled before the start: it belongs
 * to the debug console, and the stop gives it back as it was. */
static BOOL _fgRs232IntEnWasOn = FALSE;

static const UINT32 _au4Rs232ResetWords[UART2_RESET_WORD_NUM] = {
    UART2_RESET_WORD_1, UART2_RESET_WORD_2, UART2_RESET_WORD_3, UART2_RESET_WORD_4, UART2_RESET_WORD_5,
};

/* ---- uart2 byte-callback set-up --------------------------------------------------- */

static BOOL _fgUart2TxRoom(VOID) {
  return ((IO_READ32(UART2_BASE, UART_FIFO_CNT) & UART_FIFO_TX_FREE_MASK) != 0u) ? TRUE : FALSE;
}

static UINT32 _u4Uart2TxWaitMs(VOID) {
  const UINT32 u4Ms = UART_HwGetTxWaitMs(UART_PORT_2);
  return (u4Ms > UART2_TX_WAIT_FLOOR_MS) ? u4Ms : UART2_TX_WAIT_FLOOR_MS;
}

/* Waits for a free place in uart2's transmit FIFO, not for the
 * transmit-empty status: in this set-up nothing acknowledges that status, so
 * once set it stays set and would let a burst of echoes overrun the FIFO,
 * and the main driver's transmit thread may acknowledge it at any moment, so
 * a wait for it could miss it. The free count says what the store needs. */
VOID vUart2Write(BYTE bV1) {
  UART2_DEADLINE_T rDeadline = {0u, 1u, 0u};
  CRIT_STATE_T u4CritState;
  BOOL fgRoom = _fgUart2TxRoom();
  BOOL fgStuck;
  BOOL fgFirstDrop = FALSE;

  u4CritState = x_crit_start();
  fgStuck = _fgUart2TxStuck;
  x_crit_end(u4CritState);

  if (!fgRoom && !fgStuck) {
    vUart2DeadlineStart(&rDeadline, _u4Uart2TxWaitMs());
    while (!fgRoom && !fgUart2DeadlinePassed(&rDeadline)) {
      vUart2PollPause();
      fgRoom = _fgUart2TxRoom();
    }
    if (!fgRoom) {
      fgRoom = _fgUart2TxRoom();
    }
  }

  u4CritState = x_crit_start();
  if (fgRoom) {
    _fgUart2TxStuck = FALSE;
  } else {
    _u4Uart2TxDropCnt++;
    fgFirstDrop = _fgUart2TxStuck ? FALSE : TRUE;
    _fgUart2TxStuck = TRUE;
  }
  x_crit_end(u4CritState);

  if (fgRoom) {
    IO_WRITE8(UART2_BASE, UART_DATA, bV1);
  } else if (fgFirstDrop) {
    UTIL_Printf("vUart2Write: uart2 transmitter full for %u ms, dropping bytes until it takes one\n",
                _u4Uart2TxWaitMs());
  }
}

/* The default callback: every received byte goes back out. */
static VOID vUart2Read(BYTE u1_uart_data) { vUart2Write(u1_uart_data); }

/* Hands every byte waiting in uart2's receive FIFO to the callback, one call
 * per byte, in order: at high rates one byte per interrupt cannot keep up.
 * The FIFO depth bounds one call. The receive status is acknowledged before
 * the drain, so a byte that arrives meanwhile raises again also on a UART
 * that raises once per burst (when the status goes from clear to set): what
 * the bound leaves came after the acknowledgement and gets its own call. */
static VOID vUart2Isr(UINT16 u2Vector) {
  UART2_NFY_FCT_T pfCb;
  UINT32 u4Taken;
  BYTE bData;

  ASSERT(BIM_ClearIrq(u2Vector));
  if (u2Vector != VECTOR_RS232_3) {
    return;
  }
  if ((IO_READ32(UART2_BASE, UART_INT_STA) & UART_INT_RX) == 0u) {
    return;
  }
  IO_WRITE32(UART2_BASE, UART_INT_STA, UART_INT_RX);
  for (u4Taken = 0u; u4Taken < UART_RX_FIFO_DEPTH; u4Taken++) {
    if ((IO_READ32(UART2_BASE, UART_FIFO_CNT) & UART_FIFO_RX_CNT_MASK) == 0u) {
      break;
    }
    bData = IO_READ8(UART2_BASE, UART_DATA);
    pfCb = CallbakReal;
    if (pfCb != NULL) {
      _u4Uart2RxCnt++;
      pfCb(bData);
    } else {
      _u4Uart2RxDropCnt++;
    }
  }
}

/* The arguments are checked before anything is touched: a refused set-up
 * leaves uart2 with the main driver (its ring and the host files keep
 * receiving). */
INT32 i4Uart2init(UART2_BANDRATE_T eBaudRate, UART2_DATABITS_T eDataBits, UART2_PARITY_T eParity,
                  UART2_STOPBIT_T eStopBit) {
  x_os_isr_fct pfnOldIsr = NULL;
  CRIT_STATE_T u4CritState;
  UINT32 u4Code;
  UINT32 u4Val;

  switch (eBaudRate) {
    case UART2_BANDRATE_115200:
      u4Code = 0u;
      break;
    case UART2_BANDRATE_230400:
      u4Code = 1u;
      break;
    case UART2_BANDRATE_460800:
      u4Code = 2u;
      break;
    case UART2_BANDRATE_921600:
      u4Code = 3u;
      break;
    case UART2_BANDRATE_57600:
      u4Code = 4u;
      break;
    case UART2_BANDRATE_28800:
      u4Code = 5u;
      break;
    default:
      return -1;
  }
  if (eDataBits != UART2_DATABITS_8) {
    return -2;
  }
  /* Parity is only validated: no register field for it is known. */
  if ((UINT32)eParity > (UINT32)UART2_PARITY_ON) {
    return -3;
  }
  if (eStopBit != UART2_STOPBIT_1) {
    return -4;
  }

  IO_WRITE32(UART2_BASE, UART_INT_EN, UART_INT_RX | UART_INT_TX_EMPTY);
  if (x_reg_isr(VECTOR_RS232_3, vUart2Isr, &pfnOldIsr) != OSR_OK) {
    Assert("x_reg_isr(VECTOR_RS232_3, vUart2Isr, &pfnOldIsr)== OSR_OK", __FILE__, (INT32)__LINE__);
  }
  u4CritState = x_crit_start();
  CallbakReal = vUart2Read;
  x_crit_end(u4CritState);
  u4Val = IO_READ32(UART2_BASE, UART_CTRL);
  u4Val = (u4Val & ~UART2_CTRL_SETUP_MASK) | (u4Code << UART_CTRL_SPEED_SHIFT);
  IO_WRITE32(UART2_BASE, UART_CTRL, u4Val);
  return 0;
}

VOID vUart2RegCallback(UART2_NFY_FCT_T pfCb) {
  CRIT_STATE_T u4CritState = x_crit_start();
  CallbakReal = pfCb;
  x_crit_end(u4CritState);
}

INT32 UART2_Init(VOID) {
  vRs232NonTransparentMode();
  UART2_HwInit();
  return 1;
}

VOID Init_UART2(VOID) {
  vRs232NonTransparentMode();
  UART2_HwInit();
}

VOID Register_UART2_ISR(VOID) { vRs232NonTransparentMode(); }

/* ---- register-access protocol ----------------------------------------------------- */

static UINT32 dRs232ReadREG(UINT32 u4Index) {
  return IO_READ32(IO_VIRT, (u4Index & UART2_REG_INDEX_MASK) << 2);
}

static VOID vRs232WriteREG(UINT32 u4Index, UINT32 u4Value) {
  IO_WRITE32(IO_VIRT, (u4Index & UART2_REG_INDEX_MASK) << 2, u4Value);
}

/* Word address a: the word at a * 4, modulo 2^32. */
static UINT32 _u4Rs232WordAddr(UINT32 u4Addr) { return u4Addr << 2; }

/* Advances the operation state machine by one received word. */
static VOID _Rs232OpStep(UINT32 w) {
  UINT32 u4Value;
  UINT32 u4Num;
  UINT32 u4Index;
  UINT32 u4Addr;

  if (_dwR232OpCnt == 0u) {
    _dwR232OpCode = w;
    _dwR232OpCnt = 1u;
    return;
  }
  _dwR232OpCnt++;
  switch (_dwR232OpCode) {
    case UART2_OP_READ_REG:
      _dwR232Addr = w;
      /* The header goes out before the read, so what the read shows of
       * port 0's own registers includes the header being sent. */
      vRs232Write(UART2_REPLY_HEADER(1u));
      vRs232Write(dRs232ReadREG(_dwR232Addr));
      _dwR232OpCnt = 0u;
      break;

    case UART2_OP_WRITE_REG:
      if (_dwR232OpCnt == 2u) {
        _dwR232Addr = w;
      } else {
        vRs232WriteREG(_dwR232Addr, w);
        _dwR232OpCnt = 0u;
      }
      break;

    case UART2_OP_BLOCK_WRITE:
    case UART2_OP_BLOCK_WRITE_ALT:
      if (_dwR232OpCnt == 2u) {
        _dwR232Addr = w;
      } else if (_dwR232OpCnt == 3u) {
        _dwR232Length = w;
        /* No data words follow a count of 0; letting it wrap would go on
         * storing every later word over memory. */
        if (_dwR232Length == 0u) {
          _dwR232OpCnt = 0u;
        }
      } else {
        vRs232Write(w);
        IO_WRITE32(_dwR232Addr, 0u, w);
        _dwR232Addr += 4u;
        _dwR232Length--;
        if (_dwR232Length == 0u) {
          _dwR232OpCnt = 0u;
        }
      }
      break;

    case UART2_OP_BLOCK_READ:
      if (_dwR232OpCnt == 2u) {
        _dwR232Addr = w;
      } else {
        /* The header announces n words and the n words follow: from
         * consecutive words at the byte address, each read just before it
         * is sent. */
        _dwR232Length = w;
        u4Num = w & UART2_REPLY_COUNT_MASK;
        vRs232Write(UART2_REPLY_HEADER(u4Num));
        u4Addr = _dwR232Addr;
        for (u4Index = 0u; u4Index < u4Num; u4Index++) {
          vRs232Write(IO_READ32(u4Addr, 0u));
          u4Addr += 4u;
        }
        _dwR232OpCnt = 0u;
      }
      break;

    case UART2_OP_WRITE_WORD:
      if (_dwR232OpCnt == 2u) {
        _dwR232Addr = w;
      } else {
        IO_WRITE32(_u4Rs232WordAddr(_dwR232Addr), 0u, w);
        _dwR232OpCnt = 0u;
      }
      break;

    case UART2_OP_READ_WORD:
      _dwR232Addr = w;
      u4Value = IO_READ32(_u4Rs232WordAddr(w), 0u);
      vRs232Write(UART2_REPLY_HEADER(1u));
      vRs232Write(u4Value);
      _dwR232OpCnt = 0u;
      break;

    default:
      /* Unknown: dropped together with the next word. */
      _dwR232OpCnt = 0u;
      break;
  }
}

/* Advances the reset-sequence recogniser; it runs for every word, after any
 * reply that the state machine sent for it. A sequence word out of turn
 * (also the first word while a match is under way) clears the match and
 * does not start a new one. */
static VOID _Rs232ResetStep(UINT32 w) {
  if ((_dwRS232ResetStatus < (UART2_RESET_WORD_NUM - 1u)) && (w == _au4Rs232ResetWords[_dwRS232ResetStatus])) {
    _dwRS232ResetStatus++;
  } else if ((_dwRS232ResetStatus == (UART2_RESET_WORD_NUM - 1u)) &&
             (w == _au4Rs232ResetWords[UART2_RESET_WORD_NUM - 1u])) {
    _dwRS232ResetStatus = 0u;
    vRs232Write(UART2_ACK_WORD);
    _u4Rs232AckCnt++;
    /* Only the position: opcode, address and count stay until the next
     * operation overwrites them. */
    _dwR232OpCnt = 0u;
  } else {
    _dwRS232ResetStatus = 0u;
  }
}

/* Port 0's receive interrupt: takes every word waiting (at most a receive
 * FIFO's worth, so a host that keeps sending cannot hold the CPU), and does
 * nothing for an interrupt without a word. The controller is acknowledged
 * after the words are taken; a word that completed meanwhile is taken too,
 * instead of waiting for the next raise. When the bound leaves words
 * waiting, the receive interrupt is enabled anew, which raises at once while
 * a word waits: a port that raises only when data comes to wait would
 * otherwise never call again for them. */
static VOID _Uart2Isr(UINT16 u2Vector) {
  UINT32 u4Taken = 0u;
  UINT32 u4IntEn;
  UINT32 w;

  for (;;) {
    while ((u4Taken < RS232_RX_FIFO_WORDS) && fgIsRs232RdAllow()) {
      dwCnt++;
      w = dRs232ReadData();
      _Rs232OpStep(w);
      _Rs232ResetStep(w);
      u4Taken++;
    }
    ASSERT(BIM_ClearIrq(u2Vector));
    if ((u4Taken >= RS232_RX_FIFO_WORDS) || !fgIsRs232RdAllow()) {
      break;
    }
  }
  if ((u4Taken >= RS232_RX_FIFO_WORDS) && fgIsRs232RdAllow()) {
    /* Only while the protocol's enable is on. (A stop removes this handler
     * before it restores the enable, so the two never overlap.) */
    u4IntEn = IO_READ32(UART0_BASE, UART_INT_EN);
    if ((u4IntEn & UART0_INT_EN_RX) != 0u) {
      IO_WRITE32(UART0_BASE, UART_INT_EN, u4IntEn & ~UART0_INT_EN_RX);
      IO_WRITE32(UART0_BASE, UART_INT_EN, u4IntEn);
    }
  }
}

INT32 i4Uart2RegAccessStart(VOID) {
  x_os_isr_fct pfOldIsr = NULL;
  CRIT_STATE_T u4CritState;
  UINT32 u4IntEn;
  UINT32 u4Drained;
  INT32 i4Ret;

  if (_fgRs232RegAccessOn) {
    return 0;
  }
  /* A fresh start: idle, nothing of a reset sequence matched. The handler is
   * not installed, so nothing else touches this state now. */
  u4CritState = x_crit_start();
  _dwR232OpCnt = 0u;
  _dwRS232ResetStatus = 0u;
  x_crit_end(u4CritState);

  /* And a clean port: what waits in port 0's receive FIFO came before this
   * start (console input, a request of a stopped session, stray bytes) and
   * is no request of it. Left there, a part of a word would put every word
   * after it out of step; in byte mode every byte can be read out. */
  vRs232TransparentMode();
  for (u4Drained = 0u; (u4Drained < RS232_RX_DRAIN_BYTES) && fgIsRs232RdAllow(); u4Drained++) {
    (VOID) IO_READ32(UART0_BASE, UART_DATA);
  }
  vRs232NonTransparentMode();
  i4Ret = x_reg_isr(VECTOR_RS232_1, _Uart2Isr, &pfOldIsr);
  if (i4Ret != OSR_OK) {
    ASSERT(i4Ret == OSR_OK);
    vRs232TransparentMode();
    return -1;
  }
  u4IntEn = IO_READ32(UART0_BASE, UART_INT_EN);
  u4CritState = x_crit_start();
  _fgRs232IntEnWasOn = ((u4IntEn & UART0_INT_EN_RX) != 0u) ? TRUE : FALSE;
  _fgRs232RegAccessOn = TRUE;
  x_crit_end(u4CritState);
  IO_WRITE32(UART0_BASE, UART_INT_EN, u4IntEn | UART0_INT_EN_RX);
  UTIL_Printf("Register access on port 0 started\n");
  return 0;
}

VOID vUart2RegAccessStop(VOID) {
  x_os_isr_fct pfOldIsr = NULL;
  CRIT_STATE_T u4CritState;
  UINT32 u4IntEn;

  if (!_fgRs232RegAccessOn) {
    return;
  }
  /* The handler goes first. Once x_reg_isr returns it is not running and is
   * not called again: byte mode cannot cut a reply in half, and no handler
   * on another CPU can write port 0's receive enable back on behind the
   * restore below (the handler that enables its interrupt anew reads the
   * register and writes the value back). A raise between the two finds no
   * handler and does nothing. */
  VERIFY(x_reg_isr(VECTOR_RS232_1, NULL, &pfOldIsr) == OSR_OK);
  if (!_fgRs232IntEnWasOn) {
    u4IntEn = IO_READ32(UART0_BASE, UART_INT_EN);
    IO_WRITE32(UART0_BASE, UART_INT_EN, u4IntEn & ~UART0_INT_EN_RX);
  }
  vRs232TransparentMode();
  u4CritState = x_crit_start();
  _fgRs232RegAccessOn = FALSE;
  x_crit_end(u4CritState);
  UTIL_Printf("Register access on port 0 stopped\n");
}

/* ---- debugging view ----------------------------------------------------------------- */

VOID UART2_DbgGetStats(UART2_DBG_STATS_T* prStats) {
  CRIT_STATE_T u4CritState;

  if (prStats == NULL) {
    return;
  }
  u4CritState = x_crit_start();
  prStats->u4WordCnt = dwCnt;
  prStats->u4AckCnt = _u4Rs232AckCnt;
  prStats->u4OpPos = _dwR232OpCnt;
  prStats->u4ResetMatch = _dwRS232ResetStatus;
  prStats->u4ByteRxCnt = _u4Uart2RxCnt;
  prStats->u4ByteRxDropCnt = _u4Uart2RxDropCnt;
  prStats->u4ByteTxDropCnt = _u4Uart2TxDropCnt;
  prStats->fgRegAccessOn = _fgRs232RegAccessOn;
  x_crit_end(u4CritState);
  prStats->u4WordTxDropCnt = dRs232WriteDropCnt();
}
