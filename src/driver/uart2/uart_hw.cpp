/* Hardware register layer of the serial block: initialisation of uart1 and
 * uart2, transmit-interrupt control, the transmitter wait, pin groups, the
 * burst writer, the fixed-result line-feature operations and the coding of
 * line speeds into the UART_CTRL speed field.
 *
 * The layer keeps no state: the registers are the state. Nothing here locks
 * or masks interrupts; callers that need exclusion provide it. */
#include "uart_hw.h"

#include "drv_uart.h"
#include "x_dbg_drv.h"
#include "x_hal_io.h"
#include "x_os.h"
#include "x_typedef.h"

/* ---- speed tables -------------------------------------------------------- */

/* Marks an RS_232_SPEED_T value that a port cannot run at. */
#define UART_SPEED_CODE_NONE 0xffu
/* Marks a speed code that has no RS_232_SPEED_T (the user-defined rate, 14, 15). */
#define UART_SPEED_ENUM_NONE 0xffu

#define UART_SPEED_TABLE_SIZE ((UINT32)RS_232_SPEED_921600 + 1u)
#define UART_SPEED_CODE_NUM 16u

/* RS_232_SPEED_T value to speed code. Value 0 (nominally 75 bit/s) selects
 * the user-defined rate instead. */
static const UINT8 _au1Uart1SpeedCode[UART_SPEED_TABLE_SIZE] = {
    UART_SPEED_CODE_USER, /* RS_232_SPEED_75 */
    12u,                  /* RS_232_SPEED_110 */
    UART_SPEED_CODE_NONE, /* RS_232_SPEED_134 */
    UART_SPEED_CODE_NONE, /* RS_232_SPEED_150 */
    11u,                  /* RS_232_SPEED_300 */
    UART_SPEED_CODE_NONE, /* RS_232_SPEED_600 */
    10u,                  /* RS_232_SPEED_1200 */
    UART_SPEED_CODE_NONE, /* RS_232_SPEED_1800 */
    9u,                   /* RS_232_SPEED_2400 */
    8u,                   /* RS_232_SPEED_4800 */
    7u,                   /* RS_232_SPEED_9600 */
    UART_SPEED_CODE_NONE, /* RS_232_SPEED_14400 */
    6u,                   /* RS_232_SPEED_19200 */
    UART_SPEED_CODE_NONE, /* RS_232_SPEED_28800 */
    5u,                   /* RS_232_SPEED_38400 */
    4u,                   /* RS_232_SPEED_57600 */
    0u,                   /* RS_232_SPEED_115200 */
    UART_SPEED_CODE_NONE, /* RS_232_SPEED_128000 */
    1u,                   /* RS_232_SPEED_230400 */
    2u,                   /* RS_232_SPEED_460800 */
    3u,                   /* RS_232_SPEED_921600 */
};

/* uart2 lacks 110, 300, 1200, 2400 and 19200 bit/s. */
static const UINT8 _au1Uart2SpeedCode[UART_SPEED_TABLE_SIZE] = {
    UART_SPEED_CODE_USER, /* RS_232_SPEED_75 */
    UART_SPEED_CODE_NONE, /* RS_232_SPEED_110 */
    UART_SPEED_CODE_NONE, /* RS_232_SPEED_134 */
    UART_SPEED_CODE_NONE, /* RS_232_SPEED_150 */
    UART_SPEED_CODE_NONE, /* RS_232_SPEED_300 */
    UART_SPEED_CODE_NONE, /* RS_232_SPEED_600 */
    UART_SPEED_CODE_NONE, /* RS_232_SPEED_1200 */
    UART_SPEED_CODE_NONE, /* RS_232_SPEED_1800 */
    UART_SPEED_CODE_NONE, /* RS_232_SPEED_2400 */
    8u,                   /* RS_232_SPEED_4800 */
    7u,                   /* RS_232_SPEED_9600 */
    UART_SPEED_CODE_NONE, /* RS_232_SPEED_14400 */
    UART_SPEED_CODE_NONE, /* RS_232_SPEED_19200 */
    UART_SPEED_CODE_NONE, /* RS_232_SPEED_28800 */
    5u,                   /* RS_232_SPEED_38400 */
    4u,                   /* RS_232_SPEED_57600 */
    0u,                   /* RS_232_SPEED_115200 */
    UART_SPEED_CODE_NONE, /* RS_232_SPEED_128000 */
    1u,                   /* RS_232_SPEED_230400 */
    2u,                   /* RS_232_SPEED_460800 */
    3u,                   /* RS_232_SPEED_921600 */
};

/* Speed code to RS_232_SPEED_T, the same on both ports. Each code reads back
 * as the speed that the setter programs with it, so a set followed by a get
 * returns what was set. */
static const UINT8 _au1SpeedCodeToEnum[UART_SPEED_CODE_NUM] = {
    (UINT8)RS_232_SPEED_115200, /* 0 */
    (UINT8)RS_232_SPEED_230400, /* 1 */
    (UINT8)RS_232_SPEED_460800, /* 2 */
    (UINT8)RS_232_SPEED_921600, /* 3 */
    (UINT8)RS_232_SPEED_57600,  /* 4 */
    (UINT8)RS_232_SPEED_38400,  /* 5 */
    (UINT8)RS_232_SPEED_19200,  /* 6 */
    (UINT8)RS_232_SPEED_9600,   /* 7 */
    (UINT8)RS_232_SPEED_4800,   /* 8 */
    (UINT8)RS_232_SPEED_2400,   /* 9 */
    (UINT8)RS_232_SPEED_1200,   /* 10 */
    (UINT8)RS_232_SPEED_300,    /* 11 */
    (UINT8)RS_232_SPEED_110,    /* 12 */
    UART_SPEED_ENUM_NONE,       /* 13: user-defined rate */
    UART_SPEED_ENUM_NONE,       /* 14 */
    UART_SPEED_ENUM_NONE,       /* 15 */
};

/* Speed code to bit/s, for the transmitter time-outs only. The user-defined
 * rate is a board setting the driver cannot see, so it and the unused codes
 * are timed at the slowest rate the hardware offers: a wait may then last
 * longer than needed, never end before a working transmitter is done. */
static const UINT32 _au4SpeedCodeToBps[UART_SPEED_CODE_NUM] = {
    115200u,
    230400u,
    460800u,
    921600u,
    57600u,
    38400u,
    19200u,
    9600u,
    4800u,
    2400u,
    1200u,
    300u,
    110u,
    UART_TX_WAIT_SLOWEST_BPS,
    UART_TX_WAIT_SLOWEST_BPS,
    UART_TX_WAIT_SLOWEST_BPS,
};

/* ---- private helpers ----------------------------------------------------- */

static UINT32 _UartHwSpeedCode(UINT32 u4Base) {
  return (IO_READ32(u4Base, UART_CTRL) & UART_CTRL_SPEED_MASK) >> UART_CTRL_SPEED_SHIFT;
}

static UINT32 _UartHwTxFree(UINT32 u4Base) {
  return (IO_READ32(u4Base, UART_FIFO_CNT) & UART_FIFO_TX_FREE_MASK) >> UART_FIFO_TX_FREE_SHIFT;
}

/* How long a full transmitter of this port block may take to empty, with a
 * margin for a clock that runs late, in ms. */
static UINT32 _UartHwTxWaitMsAt(UINT32 u4Base) {
  const UINT32 u4Bps = _au4SpeedCodeToBps[_UartHwSpeedCode(u4Base)];
  const UINT32 u4Bits = UART_TX_WAIT_FACTOR * UART_TX_DRAIN_FRAMES * UART_FRAME_BITS;
  UINT32 u4Ms = (u4Bits * 1000u + u4Bps - 1u) / u4Bps;
  if (u4Ms < UART_TX_WAIT_FLOOR_MS) {
    u4Ms = UART_TX_WAIT_FLOOR_MS;
  }
  return u4Ms;
}

/* A deadline on the OS tick counter. The tick wraps at 2^32; the unsigned
 * difference of two readings stays right across the wrap. */
typedef struct _UART_HW_DEADLINE_T {
  UINT32 u4StartTick;
  UINT32 u4TickMs;
  UINT32 u4LimitMs;
} UART_HW_DEADLINE_T;

static VOID _UartHwDeadlineStart(UART_HW_DEADLINE_T* prDeadline, UINT32 u4LimitMs) {
  UINT32 u4TickMs = x_os_get_sys_tick_period();
  prDeadline->u4TickMs = (u4TickMs == 0u) ? 1u : u4TickMs;
  prDeadline->u4LimitMs = u4LimitMs;
  prDeadline->u4StartTick = x_os_get_sys_tick();
}

/* The first tick after the start may be a partial one, so the limit counts as
 * passed only once more whole ticks than it spans have gone by. */
static BOOL _UartHwDeadlinePassed(const UART_HW_DEADLINE_T* prDeadline) {
  const UINT64 u8Elapsed = (UINT64)(x_os_get_sys_tick() - prDeadline->u4StartTick) * prDeadline->u4TickMs;
  return (u8Elapsed > (UINT64)prDeadline->u4LimitMs) ? TRUE : FALSE;
}

/* Waits until the TX FIFO of the port block has a free place. FALSE when it
 * stayed full for a whole transmitter time-out: the transmitter is stuck. */
static BOOL _UartHwWaitTxRoom(UINT32 u4Base) {
  UART_HW_DEADLINE_T rDeadline = {0u, 1u, 0u};

  if (_UartHwTxFree(u4Base) != 0u) {
    return TRUE;
  }
  _UartHwDeadlineStart(&rDeadline, _UartHwTxWaitMsAt(u4Base));
  for (;;) {
    if (_UartHwTxFree(u4Base) != 0u) {
      return TRUE;
    }
    if (_UartHwDeadlinePassed(&rDeadline)) {
      return FALSE;
    }
  }
}

/* ---- port control -------------------------------------------------------- */

VOID UART_HwInit(VOID) {
  UINT32 u4Val;

  IO_WRITE32(UART1_BASE, UART_CTRL, 0u);
  u4Val = IO_READ32(UART1_BASE, UART_INT_EN);
  IO_WRITE32(UART1_BASE, UART_INT_EN, u4Val | UART_INT_RX | UART_INT_TX_EMPTY);
  UTIL_Printf("Uart1 init OK!\n");

  u4Val = IO_READ32(SYS_CFG_C8, 0u);
  u4Val = (u4Val & ~SYS_CFG_C8_CLEAR_MASK) | SYS_CFG_C8_SET_MASK;
  IO_WRITE32(SYS_CFG_C8, 0u, u4Val);
  u4Val = IO_READ32(SYS_CFG_114, 0u);
  IO_WRITE32(SYS_CFG_114, 0u, u4Val | SYS_CFG_114_SET_MASK);

  IO_WRITE32(UART2_BASE, UART_CTRL, 0u);
  /* A whole value: any other enable of uart2 is switched off. */
  IO_WRITE32(UART2_BASE, UART_INT_EN, UART_INT_RX | UART_INT_TX_EMPTY);
  UTIL_Printf("Uart2 init OK!\n");
}

/* Ends when the TX FIFO is empty. The transmit-empty status says only that
 * the FIFO ran empty at some moment since it was last acknowledged: the
 * transmit thread acknowledges it before it refills the FIFO, and a refill
 * into an idle transmitter sets it again at once (the first character passes
 * straight into the shifter) while the rest of the burst waits in the FIFO.
 * The wait therefore goes by the FIFO count alone (which also ends it for an
 * idle transmitter whose status was acknowledged and is never set again).
 * A transmitter that does not empty within
 * its time-out is reported and given up on, so that a flush cannot hang its
 * caller. */
VOID UART_HwWaitTxBufClear(UINT8 u1Port) {
  UART_HW_DEADLINE_T rDeadline = {0u, 1u, 0u};
  BOOL fgTiming = FALSE;
  UINT32 u4Base;

  if ((u1Port != UART_PORT_1) && (u1Port != UART_PORT_2)) {
    return;
  }
  u4Base = UART_PORT_BASE(u1Port);
  for (;;) {
    if (_UartHwTxFree(u4Base) == UART_TX_FIFO_DEPTH) {
      return;
    }
    if (!fgTiming) {
      _UartHwDeadlineStart(&rDeadline, _UartHwTxWaitMsAt(u4Base));
      fgTiming = TRUE;
    } else if (_UartHwDeadlinePassed(&rDeadline)) {
      UTIL_Printf("UART_HwWaitTxBufClear: uart%d transmitter not empty after %u ms, giving up\n",
                  (INT32)u1Port, rDeadline.u4LimitMs);
      return;
    }
  }
}

VOID UART_HwEnableTxIntr(UINT8 u1Port) {
  UINT32 u4Base;

  if ((u1Port != UART_PORT_1) && (u1Port != UART_PORT_2)) {
    return;
  }
  u4Base = UART_PORT_BASE(u1Port);
  IO_WRITE32(u4Base, UART_INT_EN, IO_READ32(u4Base, UART_INT_EN) | UART_INT_TX_EMPTY);
}

VOID UART_HwDiableTxIntr(UINT8 u1Port) {
  UINT32 u4Base;

  if ((u1Port != UART_PORT_1) && (u1Port != UART_PORT_2)) {
    return;
  }
  u4Base = UART_PORT_BASE(u1Port);
  IO_WRITE32(u4Base, UART_INT_EN, IO_READ32(u4Base, UART_INT_EN) & ~UART_INT_TX_EMPTY);
}

/* Each byte waits for a free place in the TX FIFO: a write to a full FIFO
 * would be dropped by the hardware. If the FIFO stays full for a whole
 * transmitter time-out the rest of the call is abandoned and reported, so a
 * stuck transmitter costs one time-out, not one per byte. */
VOID UART_HwWriteChars(UINT8 u1Port, const UINT8* pu1Data, UINT8 u1NumberToWrite) {
  UINT32 u4Base;
  UINT8 u1Written;
  UINT8 u1Remain;
  UINT8 u1Chunk;
  UINT8 u1Index;

  if ((pu1Data == NULL) || (u1NumberToWrite == 0u)) {
    return;
  }
  u4Base = (u1Port == UART_PORT_1) ? UART1_BASE : UART2_BASE;
  u1Written = 0u;
  u1Remain = u1NumberToWrite;
  for (;;) {
    u1Chunk = UART_HwGetTxEmptyCnt(u1Port);
    if (u1Chunk == 0u) {
      u1Chunk = 1u; /* no space would never finish: go byte by byte */
    }
    if (u1Chunk > u1Remain) {
      u1Chunk = u1Remain;
    }
    for (u1Index = 0u; u1Index < u1Chunk; u1Index++) {
      if (!_UartHwWaitTxRoom(u4Base)) {
        UTIL_Printf("UART_HwWriteChars: uart%d TX FIFO stays full, %d of %d bytes not written\n",
                    (u4Base == UART1_BASE) ? 1 : 2, (INT32)(u1Remain - u1Index), (INT32)u1NumberToWrite);
        return;
      }
      IO_WRITE8(u4Base, UART_DATA, pu1Data[u1Index]);
    }
    u1Written = (UINT8)(u1Written + u1Chunk);
    if (u1Written == u1NumberToWrite) {
      return;
    }
    pu1Data += u1Chunk;
    u1Remain = (UINT8)(u1Remain - u1Chunk);
  }
}

VOID UART_HwSelectPin(UINT8 u1Port, UART_PIN_GRP_T t_uart_pin_group) {
  const UINT32 u4Group = (UINT32)t_uart_pin_group;

  UTIL_Printf("UART_HwSelectPin, u1Port=%d, t_uart_pin_group=%d\n", (INT32)u1Port, (INT32)u4Group);
  if (u1Port == UART_PORT_1) {
    if (u4Group < (UINT32)UART1_PIN_GRP_MAX) {
      (VOID) bsp_pinset(UART1_PINSET_SELECTOR, u4Group);
    } else {
      UTIL_Printf("ERROR:The second parameter is not right!!!\n");
    }
  } else if (u1Port == UART_PORT_2) {
    if ((u4Group > (UINT32)UART1_PIN_GRP_MAX) && (u4Group < (UINT32)UART2_PIN_GRP_MAX)) {
      /* uart2's functions are numbered from 1 at its first group. */
      (VOID) bsp_pinset(UART2_PINSET_SELECTOR, u4Group - (UINT32)UART1_PIN_GRP_MAX);
    } else {
      UTIL_Printf("ERROR:The second parameter is not right!!!\n");
    }
  } else {
    UTIL_Printf(
        "ERROR:The first parameter is not right!!!\n\t\tUART_PORT_1--uart1\n\t\tUART_PORT_2--uart2\n");
  }
}

/* ---- line features the hardware does not offer --------------------------- */

VOID UART_HwSetParity(UINT8 u1Port, UINT8 u1Parity) {
  (VOID) u1Parity;
  if (u1Port > UART_PORT_2) {
    ASSERT(0);
  }
}

VOID UART_HwSetStopBit(UINT8 u1Port, UINT8 u1StopBit) {
  (VOID) u1StopBit;
  if (u1Port > UART_PORT_2) {
    ASSERT(0);
  }
}

VOID UART_HwSetDataLen(UINT8 u1Port, UINT8 u1DataLen) {
  (VOID) u1DataLen;
  if (u1Port > UART_PORT_2) {
    ASSERT(0);
  }
}

VOID UART_HwGetParity(UINT8 u1Port, RS_232_SETUP_INFO_T* prSetupInfo) {
  (VOID) u1Port;
  (VOID) prSetupInfo;
}

VOID UART_HwGetStopBit(UINT8 u1Port, RS_232_SETUP_INFO_T* prSetupInfo) {
  (VOID) prSetupInfo;
  if (u1Port > UART_PORT_2) {
    ASSERT(0);
  }
}

VOID UART_HwGetDataLen(UINT8 u1Port, RS_232_SETUP_INFO_T* prSetupInfo) {
  (VOID) prSetupInfo;
  if (u1Port > UART_PORT_2) {
    ASSERT(0);
  }
}

VOID UART_HwModemCtr(BOOL fgEnable) { (VOID) fgEnable; }

VOID UART_HwClearFifo(UINT8 u1Port) { (VOID) u1Port; }

UINT8 UART_HwGetRxDataCnt(UINT8 u1Port) {
  (VOID) u1Port;
  return 0u;
}

UINT8 UART_HwGetTxEmptyCnt(UINT8 u1Port) {
  (VOID) u1Port;
  return 1u;
}

BOOL UART_HwWriteAllow(UINT8 u1Port) {
  (VOID) u1Port;
  return TRUE;
}

BOOL UART_HwReadAllow(UINT8 u1Port) {
  (VOID) u1Port;
  return FALSE;
}

/* ---- baud-rate coding ---------------------------------------------------- */

VOID UART_HwSetBaudRate(UINT8 u1Port, UINT8 u1BaudRate) {
  const UINT8* pu1Codes;
  UINT32 u4Base;
  UINT32 u4Code;
  UINT32 u4Val;

  if (u1Port > UART_PORT_2) {
    ASSERT(0);
  }
  if ((u1Port != UART_PORT_1) && (u1Port != UART_PORT_2)) {
    return;
  }
  u4Base = UART_PORT_BASE(u1Port);
  pu1Codes = (u1Port == UART_PORT_1) ? _au1Uart1SpeedCode : _au1Uart2SpeedCode;
  u4Code = ((UINT32)u1BaudRate < UART_SPEED_TABLE_SIZE) ? (UINT32)pu1Codes[u1BaudRate] : UART_SPEED_CODE_NONE;

  if (u4Code == UART_SPEED_CODE_NONE) {
    UTIL_Printf("BaudRate %d not support\n", (INT32)u1BaudRate);
    return;
  }
  if (u4Code != UART_SPEED_CODE_USER) {
    /* One read, one write: the low byte survives, every other field is cleared. */
    u4Val = IO_READ32(u4Base, UART_CTRL) & UART_CTRL_LOW_BYTE_MASK;
    IO_WRITE32(u4Base, UART_CTRL, u4Val | (u4Code << UART_CTRL_SPEED_SHIFT));
    return;
  }

  u4Val = IO_READ32(u4Base, UART_CTRL) & UART_CTRL_LOW_BYTE_MASK;
  IO_WRITE32(u4Base, UART_CTRL, u4Val | (UART_SPEED_CODE_USER << UART_CTRL_SPEED_SHIFT));
  u4Val = IO_READ32(u4Base, UART_CTRL) & ~UART_CTRL_USER_RATE_MASK;
  IO_WRITE32(u4Base, UART_CTRL, u4Val | (0x0fu << UART_CTRL_USER_RATE_SHIFT));
  u4Val = IO_READ32(u4Base, UART_CTRL);
  UTIL_Printf("BaudRate set by user,CCR=0x%0x\n", u4Val);
}

VOID UART_HwGetBaudRate(UINT8 u1Port, RS_232_SETUP_INFO_T* prSetupInfo) {
  UINT32 u4Code = 0u;
  UINT8 u1Speed;

  if (u1Port > UART_PORT_2) {
    ASSERT(0);
  }
  if ((u1Port == UART_PORT_1) || (u1Port == UART_PORT_2)) {
    u4Code = _UartHwSpeedCode(UART_PORT_BASE(u1Port));
  }
  if (prSetupInfo == NULL) {
    return;
  }
  u1Speed = _au1SpeedCodeToEnum[u4Code];
  if (u1Speed != UART_SPEED_ENUM_NONE) {
    prSetupInfo->e_speed = (RS_232_SPEED_T)u1Speed;
  }
}

UINT32 UART_HwGetTxWaitMs(UINT8 u1Port) {
  if ((u1Port != UART_PORT_1) && (u1Port != UART_PORT_2)) {
    return 0u;
  }
  return _UartHwTxWaitMsAt(UART_PORT_BASE(u1Port));
}
