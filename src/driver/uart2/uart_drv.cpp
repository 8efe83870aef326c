/* Driver core of the serial block: the six software FIFOs, start-up and
 * shutdown, the receive interrupt handler, the transmit thread and kick, the
 * read/write API, polled character I/O and buffer control, line parameters,
 * notifications and the debug-console input routing of port 0.
 *
 * All state is file-static and lives as long as the module. Exclusion:
 *  - x_crit_start/x_crit_end sections keep the interrupt handler away from
 *    ring positions that task code moves; the transmit thread's pass over a
 *    port runs inside one too, so the kick of a writer cannot move the
 *    transmit read position in the middle of a pass;
 *  - per port, a protect semaphore admits one reader and one writer;
 *  - lock order is protect semaphore, notify semaphore, critical section, and
 *    nothing waits inside a critical section;
 *  - the host file operations hold _rFileOpLock for a whole operation, ahead
 *    of everything above; an exchange's waits, for room on uart2 and then on
 *    hFileOpSema, are bounded and run outside any critical section. */
#include "uart_drv.h"

#include "drv_uart.h"
#include "u_handle.h"
#include "u_os.h"
#include "uart_drv_dbg.h"
#include "uart_hw.h"
#include "x_dbg_drv.h"
#include "x_drv_cb.h"
#include "x_hal_io.h"
#include "x_kernel.h"
#include "x_os.h"
#include "x_typedef.h"

/* ---- module state --------------------------------------------------------- */

static BOOL _fgUartInitialed = FALSE;
/* The rings and their semaphores are made once per module life, by the first
 * start-up; a restart keeps what the rings hold. */
static BOOL _fgSWFifoInitDone = FALSE;

static HANDLE_T _ahTxNotifySema[UART_PORT_NUM];
static HANDLE_T _ahRxNotifySema[UART_PORT_NUM];
static HANDLE_T _ahTxProtectSema[UART_PORT_NUM];
static HANDLE_T _ahRxProtectSema[UART_PORT_NUM];
static HANDLE_T _ahUartTxSema = NULL_HANDLE;
static HANDLE_T hUartTxEvent = NULL_HANDLE;
static HANDLE_T _hUart2TxThread = NULL_HANDLE;

static SWFIFO_T _arTxSWFIFO[UART_PORT_NUM];
static SWFIFO_T _arRxSWFIFO[UART_PORT_NUM];

static DRV_CB_REG_INFO_T _arRs232NfyInfo[UART_PORT_NUM];

/* What a blocked reader (bytes held) and a blocked writer (free room) of a
 * port wait for, 0 when none waits. Written inside a critical section just
 * before the wait, read by the interrupt handler and the transmit pass, so
 * that a waiter is woken when its request can go on, not for every few
 * bytes that move. */
static UINT32 _au4RxWaitNeed[UART_PORT_NUM];
static UINT32 _au4TxWaitNeed[UART_PORT_NUM];

/* Host file access state. The receive interrupt reads u4ReadBytes without a
 * lock; a requester stores it inside a critical section before it waits. */
static FILE_UART_OP_T _fileOp;
/* One exchange at a time: the six host file operations share u4ReadBytes,
 * the completion semaphore and uart2's rings, and their callers are threads
 * of several modules. The lock is a kernel mutex defined with the module's
 * data, so it exists before the first open starts the driver and outlives a
 * shutdown; shutdown takes it too, so no exchange runs while the semaphore
 * goes and every handle is gone afterwards. */
static DEFINE_MUTEX(_rFileOpLock);

static PF_DBG_INPUT_T _pfDbgInput = NULL;
static PF_DBG_INPUT_T _pfFactoryInput = NULL;
static INT32 _i4InputFlag = UART_INPUT_MW;
static INT32 _i4InputToFactoryFlag = 0;
static const INT32 _i4OutputFlag = 1;

/* ---- helpers ---------------------------------------------------------------- */

/* Ring positions wrap at the storage size. */
#define UART_RING_MASK (SW_FIFO_SIZE - 1u)
#define UART_RING_MAX (SW_FIFO_SIZE - 1u)

/* Shutdown must not go past the thread's end signal or its join while the
 * thread may still run; both act on objects that exist, so only a passing
 * refusal of the OS layer can fail them, and they are tried again. */
#define UART_SHUTDOWN_TRIES 8u

/* A blocking request larger than a ring can hold is served in parts of half
 * a ring: a reader then takes its part while the other half still has room
 * for what keeps arriving, and a writer queues as soon as half is free. */
#define UART_BLOCK_PART (SW_FIFO_SIZE / 2u)

/* While a blocking read on port 0 waits, it looks at port 0's hardware this
 * often: port 0 has no receive interrupt on the ring path. */
#define UART_PORT0_RX_POLL_MS 1u

/* Long waits of a calling process look for its signals this often. */
#define UART_WAIT_SLICE_MS 50u
#define UART_WAIT_FOREVER 0xffffffffu
/* The longest wait that still ends: a bound that comes out larger is cut to
 * it, never turned into UART_WAIT_FOREVER. */
#define UART_WAIT_LONGEST (UART_WAIT_FOREVER - 1u)

/* Reports a failed check like ASSERT, with the text of the expression, and
 * hands the outcome back to a caller that must act on it. */
#define UART_CHECK(expr) _fgUartCheck((expr) ? TRUE : FALSE, #expr, (INT32)__LINE__)

static BOOL _fgUartCheck(BOOL fgOk, const CHAR* szExpr, INT32 i4Line) {
  if (!fgOk) {
    Assert(szExpr, __FILE__, i4Line);
  }
  return fgOk;
}

/* A lock or unlock of a semaphore that exists fails only on a passing
 * refusal of the OS layer. Each refusal is reported like ASSERT and the call
 * is tried again, a bounded number of times: a lost unlock would leave a
 * protect semaphore held for ever (the next reader or writer would hang),
 * and a lost lock would let a second context in. TRUE once it went through. */
static BOOL _fgUartSemaTry(BOOL fgLock, HANDLE_T hSema, const CHAR* szExpr, INT32 i4Line) {
  UINT32 u4Try;

  for (u4Try = 0u; u4Try < UART_SHUTDOWN_TRIES; u4Try++) {
    if ((fgLock ? x_sema_lock(hSema, X_SEMA_OPTION_WAIT) : x_sema_unlock(hSema)) == OSR_OK) {
      return TRUE;
    }
    Assert(szExpr, __FILE__, i4Line);
  }
  return FALSE;
}

/* The same for the transmit thread's wake-up: a lost one would leave queued
 * bytes unsent until some later interrupt. */
static BOOL _fgUartEvSetTry(HANDLE_T hEvent, EV_GRP_EVENT_T eEvent, const CHAR* szExpr, INT32 i4Line) {
  UINT32 u4Try;

  for (u4Try = 0u; u4Try < UART_SHUTDOWN_TRIES; u4Try++) {
    if (x_ev_group_set_event(hEvent, eEvent, X_EV_OP_OR) == OSR_OK) {
      return TRUE;
    }
    Assert(szExpr, __FILE__, i4Line);
  }
  return FALSE;
}

#define UART_SEMA_LOCK(h) \
  _fgUartSemaTry(TRUE, (h), "x_sema_lock(" #h ", X_SEMA_OPTION_WAIT) == OSR_OK", (INT32)__LINE__)
#define UART_SEMA_UNLOCK(h) _fgUartSemaTry(FALSE, (h), "x_sema_unlock(" #h ") == OSR_OK", (INT32)__LINE__)

static UINT32 _u4RingOccupancy(const SWFIFO_T* prFifo) {
  UINT32 u4Wp = prFifo->u4Wp;
  UINT32 u4Rp = prFifo->u4Rp;
  return (u4Wp >= u4Rp) ? (u4Wp - u4Rp) : (u4Wp + SW_FIFO_SIZE - u4Rp);
}

static BOOL _fgRingFull(const SWFIFO_T* prFifo) {
  UINT32 u4Wp = prFifo->u4Wp;
  UINT32 u4Rp = prFifo->u4Rp;
  if (u4Wp < u4Rp) {
    return (u4Rp - u4Wp) == 1u;
  }
  return (u4Wp - u4Rp) == UART_RING_MAX;
}

static UINT32 _u4TxFreeCount(UINT32 u4Base) {
  return (IO_READ32(u4Base, UART_FIFO_CNT) & UART_FIFO_TX_FREE_MASK) >> UART_FIFO_TX_FREE_SHIFT;
}

static UINT32 _u4RxCount(UINT32 u4Base) { return IO_READ32(u4Base, UART_FIFO_CNT) & UART_FIFO_RX_CNT_MASK; }

/* Stores one byte that came from a port's hardware at the write position;
 * TRUE when it was kept. A full ring keeps its unread data: the byte lands in
 * the spare slot and is counted as lost. */
static BOOL _fgStoreRxByte(SWFIFO_T* prFifo, UINT8 u1Data) {
  BOOL fgKept = TRUE;

  prFifo->aData[prFifo->u4Wp] = u1Data;
  if (_fgRingFull(prFifo)) {
    prFifo->u4Overflow = 1u;
    prFifo->u4DiscardCnt++;
    fgKept = FALSE;
  } else {
    prFifo->u4Wp = (prFifo->u4Wp + 1u) & UART_RING_MASK;
  }
  prFifo->u4IntCnt++;
  return fgKept;
}

/* ---- software FIFOs --------------------------------------------------------- */

/* Takes up to u4Len of the oldest bytes of the port's receive ring. The caller
 * provides the exclusion and a valid port. */
static UINT32 _ReadSwFifo(UINT8 u1Port, UINT8* szBuf, UINT32 u4Len) {
  SWFIFO_T* prFifo = &_arRxSWFIFO[u1Port];
  UINT32 u4Num;
  UINT32 u4First;

  if (u4Len == 0u) {
    return 0u;
  }
  ASSERT(_arRxSWFIFO[u1Port].u4Rp < SW_FIFO_SIZE);
  ASSERT(_arRxSWFIFO[u1Port].u4Wp < SW_FIFO_SIZE);
  /* A broken position would index outside the storage: move nothing. */
  if ((prFifo->u4Rp >= SW_FIFO_SIZE) || (prFifo->u4Wp >= SW_FIFO_SIZE)) {
    return 0u;
  }
  u4Num = _u4RingOccupancy(prFifo);
  if (u4Len < u4Num) {
    u4Num = u4Len;
  }
  prFifo->u4TotalRWCnt += u4Num;
  u4First = SW_FIFO_SIZE - prFifo->u4Rp;
  if (u4First > u4Num) {
    (VOID)x_memcpy(szBuf, &prFifo->aData[prFifo->u4Rp], u4Num);
  } else {
    (VOID)x_memcpy(szBuf, &prFifo->aData[prFifo->u4Rp], u4First);
    (VOID)x_memcpy(szBuf + u4First, &prFifo->aData[0], u4Num - u4First);
  }
  prFifo->u4Rp = (prFifo->u4Rp + u4Num) & UART_RING_MASK;
  return u4Num;
}

/* Queues the head of the request that fits into the port's transmit ring and
 * counts the tail that does not as discarded. Caller: exclusion, valid port. */
static UINT32 _WriteSwFifo(UINT8 u1Port, const UINT8* szBuf, UINT32 u4Len) {
  SWFIFO_T* prFifo = &_arTxSWFIFO[u1Port];
  UINT32 u4Free;
  UINT32 u4Num;
  UINT32 u4First;

  ASSERT(_arTxSWFIFO[u1Port].u4Rp < SW_FIFO_SIZE);
  ASSERT(_arTxSWFIFO[u1Port].u4Wp < SW_FIFO_SIZE);
  if ((prFifo->u4Rp >= SW_FIFO_SIZE) || (prFifo->u4Wp >= SW_FIFO_SIZE)) {
    return 0u;
  }
  u4Free = UART_RING_MAX - _u4RingOccupancy(prFifo);
  u4Num = (u4Len < u4Free) ? u4Len : u4Free;
  if (u4Len > u4Free) {
    prFifo->u4DiscardCnt += u4Len - u4Free;
  }
  prFifo->u4TotalRWCnt += u4Num;
  if (u4Num != 0u) {
    u4First = SW_FIFO_SIZE - prFifo->u4Wp;
    if (u4First > u4Num) {
      (VOID)x_memcpy(&prFifo->aData[prFifo->u4Wp], szBuf, u4Num);
    } else {
      (VOID)x_memcpy(&prFifo->aData[prFifo->u4Wp], szBuf, u4First);
      (VOID)x_memcpy(&prFifo->aData[0], szBuf + u4First, u4Num - u4First);
    }
    prFifo->u4Wp = (prFifo->u4Wp + u4Num) & UART_RING_MASK;
  }
  return u4Num;
}

INT32 _SWFifoInit(VOID) {
  INT32 i4Index;
  CRIT_STATE_T u4CritState;

  for (i4Index = 0; i4Index < (INT32)UART_PORT_NUM; i4Index++) {
    /* The clear runs with the handler excluded in case the driver is live;
     * the semaphores are made outside, since creation may wait. */
    u4CritState = x_crit_start();
    (VOID)x_memset(&_arTxSWFIFO[i4Index], 0, sizeof(SWFIFO_T));
    (VOID)x_memset(&_arRxSWFIFO[i4Index], 0, sizeof(SWFIFO_T));
    x_crit_end(u4CritState);
    VERIFY(x_sema_create(&(_arTxSWFIFO[i4Index].h_sema_hdl), X_SEMA_TYPE_BINARY, X_SEMA_STATE_UNLOCK) == OSR_OK);
    VERIFY(x_sema_create(&(_arRxSWFIFO[i4Index].h_sema_hdl), X_SEMA_TYPE_BINARY, X_SEMA_STATE_UNLOCK) == OSR_OK);
  }
  return 1;
}

UINT32 UART_GetRcvDataLen(UINT8 u1Port) {
  CRIT_STATE_T u4CritState;
  UINT32 u4Len;

  if (u1Port > UART_PORT_2) {
    ASSERT(0);
    return 0u;
  }
  u4CritState = x_crit_start();
  u4Len = _u4RingOccupancy(&_arRxSWFIFO[u1Port]);
  x_crit_end(u4CritState);
  return u4Len;
}

UINT32 UART_GetTxFreeLen(UINT8 u1Port) {
  CRIT_STATE_T u4CritState;
  UINT32 u4Len;

  if (u1Port > UART_PORT_2) {
    ASSERT(0);
    return 0u;
  }
  u4CritState = x_crit_start();
  u4Len = UART_RING_MAX - _u4RingOccupancy(&_arTxSWFIFO[u1Port]);
  x_crit_end(u4CritState);
  return u4Len;
}

/* Records what a reader or writer is about to wait for and tells whether it
 * must wait: TRUE while the ring holds fewer than u4Need bytes (reader) or
 * has less than u4Need free (writer). Once it need not wait the record is
 * cleared. */
static BOOL _fgUartMustWait(UINT8 u1Port, BOOL fgTx, UINT32 u4Need) {
  CRIT_STATE_T u4CritState;
  UINT32 u4Have;
  BOOL fgWait;

  u4CritState = x_crit_start();
  if (fgTx) {
    u4Have = UART_RING_MAX - _u4RingOccupancy(&_arTxSWFIFO[u1Port]);
  } else {
    u4Have = _u4RingOccupancy(&_arRxSWFIFO[u1Port]);
  }
  fgWait = (u4Have < u4Need) ? TRUE : FALSE;
  if (fgTx) {
    _au4TxWaitNeed[u1Port] = fgWait ? u4Need : 0u;
  } else {
    _au4RxWaitNeed[u1Port] = fgWait ? u4Need : 0u;
  }
  x_crit_end(u4CritState);
  return fgWait;
}

/* ---- receive interrupt -------------------------------------------------------- */

static VOID _UartIsr(UINT16 u2Vector) {
  UINT8 u1Port;
  UINT32 u4Base;
  SWFIFO_T* prFifo;
  UINT32 u4Len;
  BOOL fgStored = FALSE;

  if (u2Vector == VECTOR_RS232_2) {
    u1Port = UART_PORT_1;
  } else if (u2Vector == VECTOR_RS232_3) {
    u1Port = UART_PORT_2;
  } else {
    return;
  }
  u4Base = UART_PORT_BASE(u1Port);
  prFifo = &_arRxSWFIFO[u1Port];

  if ((IO_READ32(u4Base, UART_INT_STA) & UART_INT_RX) != 0u) {
    /* Only the receive cause: a pending transmit-empty status belongs to the
     * transmit thread, which acknowledges it in its pass. */
    IO_WRITE32(u4Base, UART_INT_STA, UART_INT_RX);
    /* Drain the whole hardware FIFO: at 921600 bit/s it fills in 336 us. */
    while (_u4RxCount(u4Base) != 0u) {
      if (_fgStoreRxByte(prFifo, IO_READ8(u4Base, UART_DATA))) {
        fgStored = TRUE;
      }
      /* Host file responses come on uart2 only; traffic on uart1 must not end
       * a request's wait. */
      if (u1Port == UART_PORT_2) {
        u4Len = _u4RingOccupancy(prFifo);
        if ((u4Len != 0u) && (u4Len == _fileOp.u4ReadBytes)) {
          (VOID)UART_SEMA_UNLOCK(_fileOp.hFileOpSema);
        }
      }
    }
    /* Blocked readers wake, or the port's client hears of the data. */
    if (fgStored) {
      _SendRcvDataEvent(u1Port, _u4RingOccupancy(prFifo));
    }
  }
  /* Every interrupt of the port, transmit-empty included, may mean work for
   * the transmit thread. */
  (VOID)_fgUartEvSetTry(hUartTxEvent, UART_EV_TX, "x_ev_group_set_event(hUartTxEvent, UART_EV_TX, X_EV_OP_OR) == OSR_OK",
                        (INT32)__LINE__);
}

/* ---- transmit thread and kick ------------------------------------------------- */

/* One pass over a port. It runs inside a critical section from reading the
 * ring positions to storing the last read position, so a writer's kick cannot
 * move u4Rp under it; the burst is at most the hardware's free count (15). */
static VOID _UartTxPass(UINT8 u1Port) {
  UINT32 u4Base = UART_PORT_BASE(u1Port);
  SWFIFO_T* prFifo = &_arTxSWFIFO[u1Port];
  CRIT_STATE_T u4CritState;
  DRV_CB_REG_INFO_T rNfyInfo;
  RS_232_NFY_FCT_DATA_T rNfyData;
  UINT32 u4Free;
  UINT32 u4Len;
  UINT8 u1Num;
  UINT8 u1Index;
  BOOL fgEmpty;
  BOOL fgWake;

  u4CritState = x_crit_start();
  u4Free = _u4TxFreeCount(u4Base);
  if (u4Free == 0u) {
    /* The hardware is full: its next transmit-empty interrupt brings us back. */
    x_crit_end(u4CritState);
    return;
  }
  u4Len = _u4RingOccupancy(prFifo);
  u1Num = (UINT8)((u4Len < u4Free) ? u4Len : u4Free);
  /* The transmit-empty status is acknowledged before the burst, not after
   * it: the FIFO may run empty again while the burst is written (at once,
   * into an idle transmitter), and on a UART that raises only when the
   * status goes from clear to set, a later acknowledgement would erase that
   * event with the interrupt that brings the next pass. */
  if ((IO_READ32(u4Base, UART_INT_STA) & UART_INT_TX_EMPTY) != 0u) {
    IO_WRITE32(u4Base, UART_INT_STA, UART_INT_TX_EMPTY);
  }
  for (u1Index = 0u; u1Index < u1Num; u1Index++) {
    IO_WRITE8(u4Base, UART_DATA, prFifo->aData[prFifo->u4Rp]);
    prFifo->u4Rp = (prFifo->u4Rp + 1u) & UART_RING_MASK;
  }
  prFifo->u4IntCnt++;
  fgEmpty = (prFifo->u4Wp == prFifo->u4Rp) ? TRUE : FALSE;
  /* A blocked writer wakes once its part fits; with none recorded every pass
   * signals, so a writer about to wait finds the signal. */
  fgWake = ((_au4TxWaitNeed[u1Port] == 0u) ||
            ((UART_RING_MAX - _u4RingOccupancy(prFifo)) >= _au4TxWaitNeed[u1Port])) ? TRUE : FALSE;
  /* One registration, read as a whole, so a client's function never goes
   * out with another client's tag. */
  rNfyInfo = _arRs232NfyInfo[u1Port];
  x_crit_end(u4CritState);

  /* Blocked writers re-check their room after a pass that made it, also on a
   * port with a client: a client's write must not wait for a wake-up that
   * never comes. */
  if (fgWake) {
    (VOID)UART_SEMA_UNLOCK(_ahTxNotifySema[u1Port]);
  }
  if ((rNfyInfo.pf_cb_nfy_fct != NULL) && fgEmpty) {
    rNfyData.e_nfy_cond = RS_232_COND_XMT_EMPTY;
    rNfyData.ui4_data = 0u;
    /* The agent copies the record and calls the client from its own thread. */
    vCBAgent_Cb_Nfy(rNfyInfo.pf_cb_nfy_fct, rNfyInfo.pv_nfy_tag, &rNfyData, (UINT32)sizeof(rNfyData));
  }
}

static VOID vUartTxDataThread(VOID* arg) {
  EV_GRP_EVENT_T eEvent;

  (VOID)arg;
  UTIL_Printf("vUartTxDataThread running\n");
  for (;;) {
    eEvent = UART_EV_INITIAL;
    VERIFY(x_ev_group_wait_event(hUartTxEvent, UART_EV_TX | UART_EV_DEL_THREAD, &eEvent, X_EV_OP_OR_CONSUME) ==
           OSR_OK);
    if ((eEvent & UART_EV_DEL_THREAD) != 0u) {
      return;
    }
    if (eEvent == UART_EV_TX) {
      /* A pass never runs without the mutex (a purge or a shutdown may hold
       * it), nor releases a mutex it does not hold. */
      if (UART_SEMA_LOCK(_ahUartTxSema)) {
        _UartTxPass(UART_PORT_1);
        _UartTxPass(UART_PORT_2);
        (VOID)UART_SEMA_UNLOCK(_ahUartTxSema);
      }
    }
  }
}

VOID UART_Start_Tx(UINT8 u1Port) {
  SWFIFO_T* prFifo;
  UINT32 u4Base;

  /* Only uart1 and uart2 have a transmitter on the ring path. */
  if ((u1Port != UART_PORT_1) && (u1Port != UART_PORT_2)) {
    return;
  }
  prFifo = &_arTxSWFIFO[u1Port];
  if (prFifo->u4Wp == prFifo->u4Rp) {
    return;
  }
  u4Base = UART_PORT_BASE(u1Port);
  /* Only an empty hardware FIFO raises a transmit-empty interrupt after this
   * byte; with anything else queued that interrupt is coming anyway. */
  if (_u4TxFreeCount(u4Base) != UART_TX_FIFO_DEPTH) {
    return;
  }
  IO_WRITE8(u4Base, UART_DATA, prFifo->aData[prFifo->u4Rp]);
  prFifo->u4Rp = (prFifo->u4Rp + 1u) & UART_RING_MASK;
}

UINT32 UART_WriteByte(UINT8 u1Port, const UINT8 u1Data) {
  SWFIFO_T* prFifo;
  CRIT_STATE_T u4CritState;

  if (u1Port > UART_PORT_2) {
    ASSERT(0);
    return 0u;
  }
  prFifo = &_arTxSWFIFO[u1Port];
  u4CritState = x_crit_start();
  if (_fgRingFull(prFifo)) {
    prFifo->u4DiscardCnt++;
  } else {
    prFifo->aData[prFifo->u4Wp] = u1Data;
    prFifo->u4Wp = (prFifo->u4Wp + 1u) & UART_RING_MASK;
  }
  if (prFifo->u4Wp != prFifo->u4Rp) {
    UART_Start_Tx(u1Port);
  }
  x_crit_end(u4CritState);
  return 1u;
}

/* ---- start-up and shutdown ----------------------------------------------------- */

INT32 UART_Init(VOID) {
  INT32 i4Index;
  x_os_isr_fct pfOldIsr = NULL;

  if (!_fgUartInitialed) {
    for (i4Index = 0; i4Index < (INT32)UART_PORT_NUM; i4Index++) {
      VERIFY(x_sema_create(&(_ahTxNotifySema[i4Index]), X_SEMA_TYPE_BINARY, X_SEMA_STATE_UNLOCK) == OSR_OK);
      VERIFY(x_sema_create(&(_ahRxNotifySema[i4Index]), X_SEMA_TYPE_BINARY, X_SEMA_STATE_LOCK) == OSR_OK);
      VERIFY(x_sema_create(&(_ahTxProtectSema[i4Index]), X_SEMA_TYPE_BINARY, X_SEMA_STATE_UNLOCK) == OSR_OK);
      VERIFY(x_sema_create(&(_ahRxProtectSema[i4Index]), X_SEMA_TYPE_BINARY, X_SEMA_STATE_UNLOCK) == OSR_OK);
    }
    /* The rings are still all zero on the first start-up of the module's
     * life; clearing them then, before any handler can run, also makes the
     * ring semaphores that the receive-buffer flush locks. */
    if (!_fgSWFifoInitDone) {
      (VOID)_SWFifoInit();
      _fgSWFifoInitDone = TRUE;
    }
    VERIFY(x_sema_create(&_ahUartTxSema, X_SEMA_TYPE_MUTEX, X_SEMA_STATE_UNLOCK) == OSR_OK);
    VERIFY(x_ev_group_create(&hUartTxEvent, "UartEv0", UART_EV_INITIAL) == OSR_OK);
    /* Without its event group nothing could wake or end the thread. */
    if (hUartTxEvent != NULL_HANDLE) {
      VERIFY(x_thread_create(&_hUart2TxThread, "Uart2TxThread", 2048, 120, vUartTxDataThread, 0, NULL) == OSR_OK);
    }
    (VOID)x_memset(&_fileOp, 0, sizeof(_fileOp));
    VERIFY(x_sema_create(&(_fileOp.hFileOpSema), X_SEMA_TYPE_BINARY, X_SEMA_STATE_LOCK) == OSR_OK);
    /* The handler goes in last: the hardware is not stopped by a shutdown, so
     * an interrupt may be waiting, and the handler must find the event group
     * and the host file record ready. */
    VERIFY(x_reg_isr(VECTOR_RS232_2, _UartIsr, &pfOldIsr) == OSR_OK);
    VERIFY(x_reg_isr(VECTOR_RS232_3, _UartIsr, &pfOldIsr) == OSR_OK);
    _fgUartInitialed = TRUE;
    UTIL_Printf("Init uart driver OK!\n");
  }
  UART_HwInit();
  UART_HwSetBaudRate(UART_PORT_2, RS_232_SPEED_115200);
  return 1;
}

/* Deletes a semaphore that start-up made; one whose creation failed was
 * reported then and is skipped. */
#define UART_DELETE_SEMA(hSema)                \
  do {                                         \
    if ((hSema) != NULL_HANDLE) {              \
      VERIFY(x_sema_delete(hSema) == OSR_OK);  \
      (hSema) = NULL_HANDLE;                   \
    }                                          \
  } while (0)

INT32 UART_Uninit(UINT32 u4Case) {
  INT32 i4Index;
  UINT32 u4Try;
  BOOL fgSignalled = FALSE;
  BOOL fgThreadGone = FALSE;
  x_os_isr_fct pfOldIsr = NULL;

  (VOID)u4Case;
  /* An exchange in flight ends (its waits are bounded) before the semaphore
   * goes; afterwards no handle resolves until an open starts the driver again. */
  mutex_lock(&_rFileOpLock);
  if (!_fgUartInitialed) {
    mutex_unlock(&_rFileOpLock);
    return 1;
  }
  _fgUartInitialed = FALSE;
  for (i4Index = 0; i4Index < UART_FILE_SLOT_NUM; i4Index++) {
    _fileOp.hFileHandle[i4Index] = 0u;
  }
  _fileOp.i4Counter = 0;

  /* Nothing may be deleted that another context still uses: first the
   * handler goes (once x_reg_isr returns it is not running), then the thread
   * ends, and only then do its objects go. */
  VERIFY(x_reg_isr(VECTOR_RS232_2, NULL, &pfOldIsr) == OSR_OK);
  VERIFY(x_reg_isr(VECTOR_RS232_3, NULL, &pfOldIsr) == OSR_OK);

  if (_hUart2TxThread == NULL_HANDLE) {
    fgThreadGone = TRUE;
  } else {
    for (u4Try = 0u; (u4Try < UART_SHUTDOWN_TRIES) && !fgSignalled; u4Try++) {
      fgSignalled = UART_CHECK(x_ev_group_set_event(hUartTxEvent, UART_EV_DEL_THREAD, X_EV_OP_OR) == OSR_OK);
    }
    for (u4Try = 0u; fgSignalled && (u4Try < UART_SHUTDOWN_TRIES) && !fgThreadGone; u4Try++) {
      fgThreadGone = UART_CHECK(x_thread_join(_hUart2TxThread) == OSR_OK);
    }
    if (fgThreadGone) {
      _hUart2TxThread = NULL_HANDLE;
    }
  }

  for (i4Index = 0; i4Index < (INT32)UART_PORT_NUM; i4Index++) {
    /* A thread that could not be ended keeps the objects it uses. */
    if (fgThreadGone) {
      UART_DELETE_SEMA(_ahTxNotifySema[i4Index]);
    }
    UART_DELETE_SEMA(_ahRxNotifySema[i4Index]);
    UART_DELETE_SEMA(_ahTxProtectSema[i4Index]);
    UART_DELETE_SEMA(_ahRxProtectSema[i4Index]);
  }
  if (fgThreadGone) {
    UART_DELETE_SEMA(_ahUartTxSema);
    if (hUartTxEvent != NULL_HANDLE) {
      VERIFY(x_ev_group_delete(hUartTxEvent) == OSR_OK);
      hUartTxEvent = NULL_HANDLE;
    }
  }
  UART_DELETE_SEMA(_fileOp.hFileOpSema);
  mutex_unlock(&_rFileOpLock);
  return 1;
}

INT32 _SWFifoUninit(VOID) {
  INT32 i4Index;

  /* The rings outlive a shutdown of the core, not the module: only a
   * stopped core lets their semaphores go. */
  if (_fgUartInitialed) {
    ASSERT(!_fgUartInitialed);
    return 0;
  }
  for (i4Index = 0; i4Index < (INT32)UART_PORT_NUM; i4Index++) {
    UART_DELETE_SEMA(_arTxSWFIFO[i4Index].h_sema_hdl);
    UART_DELETE_SEMA(_arRxSWFIFO[i4Index].h_sema_hdl);
  }
  _fgSWFifoInitDone = FALSE;
  return 1;
}

/* ---- read and write ------------------------------------------------------------ */

/* Moves what port 0's hardware holds into port 0's receive ring, without
 * waiting: port 0 has no receive interrupt on the ring path. The console's
 * interrupt is held off meanwhile so it does not take the characters, and a
 * full ring leaves the rest in the hardware. */
static VOID _UartPort0RxToRing(VOID) {
  SWFIFO_T* prFifo = &_arRxSWFIFO[UART_PORT_0];
  CRIT_STATE_T u4CritState;
  UINT32 u4IntEn;

  u4IntEn = IO_READ32(UART0_BASE, UART_INT_EN);
  IO_WRITE32(UART0_BASE, UART_INT_EN, u4IntEn & ~UART0_INT_EN_RX);
  u4CritState = x_crit_start();
  while (!_fgRingFull(prFifo) && ((IO_READ32(UART0_BASE, UART_STATUS) & UART_STATUS_RX_READY) != 0u)) {
    (VOID)_fgStoreRxByte(prFifo, (UINT8)(IO_READ32(UART0_BASE, UART_DATA) & 0xffu));
  }
  x_crit_end(u4CritState);
  IO_WRITE32(UART0_BASE, UART_INT_EN, u4IntEn);
}

UINT32 UART_Read(UINT8 u1Port, UINT8* pBuffer, UINT32 u4NumToRead, BOOL fgBlockedMode) {
  CRIT_STATE_T u4CritState;
  UINT32 u4Total = 0u;
  UINT32 u4Need = 0u;
  UINT32 u4Num;
  INT32 i4Ret;
  BOOL fgWait = fgBlockedMode ? TRUE : FALSE;

  if (u1Port > UART_PORT_2) {
    return 0u;
  }
  ASSERT(u4NumToRead <= SW_FIFO_SIZE);
  (VOID)UART_SEMA_LOCK(_ahRxProtectSema[u1Port]);
  for (;;) {
    if (u1Port == UART_PORT_0) {
      _UartPort0RxToRing();
    }
    if (fgWait) {
      /* A ring holds at most 65535 bytes: a larger request is served in parts. */
      u4Need = u4NumToRead - u4Total;
      if (u4NumToRead > UART_RING_MAX) {
        u4Need = (u4Need < UART_BLOCK_PART) ? u4Need : UART_BLOCK_PART;
      }
      while (fgWait && _fgUartMustWait(u1Port, FALSE, u4Need)) {
        if (u1Port == UART_PORT_0) {
          /* Nothing signals port 0's arrivals: look at the hardware again
           * after a short wait, unless the console's receive event comes. */
          i4Ret = x_sema_lock_timeout(_ahRxNotifySema[u1Port], UART_PORT0_RX_POLL_MS);
          if (!UART_CHECK((i4Ret == OSR_OK) || (i4Ret == OSR_TIMEOUT)) || (signal_pending_current() != 0)) {
            fgWait = FALSE;
          }
          _UartPort0RxToRing();
        } else if (!UART_CHECK(x_sema_lock(_ahRxNotifySema[u1Port], X_SEMA_OPTION_WAIT) == OSR_OK)) {
          /* Without its wake-up the wait could only spin: serve what is there. */
          fgWait = FALSE;
        }
      }
    }
    u4CritState = x_crit_start();
    u4Num = _ReadSwFifo(u1Port, pBuffer + u4Total, fgWait ? u4Need : (u4NumToRead - u4Total));
    x_crit_end(u4CritState);
    u4Total += u4Num;
    if (!fgWait || (u4Total >= u4NumToRead)) {
      break;
    }
  }
  (VOID)UART_SEMA_UNLOCK(_ahRxProtectSema[u1Port]);
  return u4Total;
}

UINT32 UART_ReadDataInIsr(UINT8 u1Port, UINT8* pBuffer, UINT32 u4NumToRead) {
  if (u1Port > UART_PORT_2) {
    ASSERT(0);
    return 0u;
  }
  if (u4NumToRead > SW_FIFO_SIZE) {
    ASSERT(u4NumToRead <= SW_FIFO_SIZE);
    return 0u;
  }
  return _ReadSwFifo(u1Port, pBuffer, u4NumToRead);
}

/* Queues one part of a write inside a critical section and starts an idle
 * transmitter; port 0's ring is drained by polling at once, since nothing
 * else sends it. */
static UINT32 _UartQueueTx(UINT8 u1Port, const UINT8* pData, UINT32 u4Len) {
  CRIT_STATE_T u4CritState;
  UINT32 u4Num;

  u4CritState = x_crit_start();
  u4Num = _WriteSwFifo(u1Port, pData, u4Len);
  if (_arTxSWFIFO[u1Port].u4Wp != _arTxSWFIFO[u1Port].u4Rp) {
    UART_Start_Tx(u1Port);
  }
  x_crit_end(u4CritState);
  if (u1Port == UART_PORT_0) {
    UART_FlushTxSwFifo(UART_PORT_0);
  }
  return u4Num;
}

/* Locks hSema, waiting at most u4Ms (UART_WAIT_FOREVER: without limit), in
 * slices, as an interruptible sleep: a signal for the calling process ends
 * the wait early, since nobody is left to take what it waits for (a board
 * shutting down must not sit out a host allowance of hours). Every slice
 * that timed out has passed whole, so the wait is never shorter than asked.
 * OSR_OK, OSR_TIMEOUT (also for a signal), or the OS layer's failure. */
static INT32 _i4UartWaitSema(HANDLE_T hSema, UINT32 u4Ms) {
  UINT32 u4Left = u4Ms;
  UINT32 u4Slice;
  INT32 i4Ret;

  for (;;) {
    if (signal_pending_current() != 0) {
      /* What is there already is still taken; nothing more is waited for. */
      return (x_sema_lock(hSema, X_SEMA_OPTION_NOWAIT) == OSR_OK) ? OSR_OK : OSR_TIMEOUT;
    }
    u4Slice = ((u4Ms == UART_WAIT_FOREVER) || (u4Left > UART_WAIT_SLICE_MS)) ? UART_WAIT_SLICE_MS : u4Left;
    i4Ret = x_sema_lock_timeout(hSema, u4Slice);
    if (i4Ret != OSR_TIMEOUT) {
      return i4Ret;
    }
    if (u4Ms != UART_WAIT_FOREVER) {
      u4Left -= u4Slice;
    }
    if (u4Left == 0u) {
      return OSR_TIMEOUT;
    }
  }
}

/* One bound over several waits (a request queued in parts), so that every
 * wake-up on the way does not start the bound again.
 * Time is counted in whole ticks of the system tick since the start, added
 * up at every look so that the counter's wrap does not matter; the first
 * tick may be a partial one, so the bound counts as passed only once one
 * tick more than it spans has gone by: it never ends early. */
typedef struct _UART_DEADLINE_T {
  UINT32 u4Ms;     /* the bound; UART_WAIT_FOREVER: none */
  UINT32 u4Tick;   /* the tick at the last look */
  UINT64 u8Passed; /* ms counted since the start */
} UART_DEADLINE_T;

static VOID _UartDeadlineStart(UART_DEADLINE_T* prDeadline, UINT32 u4Ms) {
  prDeadline->u4Ms = u4Ms;
  prDeadline->u4Tick = x_os_get_sys_tick();
  prDeadline->u8Passed = 0u;
}

/* What is left of the bound, in ms: 0 once it has passed, UART_WAIT_FOREVER
 * without a bound, otherwise at most UART_WAIT_LONGEST. */
static UINT32 _u4UartDeadlineLeft(UART_DEADLINE_T* prDeadline) {
  UINT32 u4Now;
  UINT32 u4Period;
  UINT64 u8End;

  if (prDeadline->u4Ms == UART_WAIT_FOREVER) {
    return UART_WAIT_FOREVER;
  }
  u4Now = x_os_get_sys_tick();
  prDeadline->u8Passed += (UINT32)(u4Now - prDeadline->u4Tick);
  prDeadline->u4Tick = u4Now;
  u4Period = x_os_get_sys_tick_period();
  u8End = (UINT64)prDeadline->u4Ms + ((u4Period != 0u) ? u4Period : 1u);
  if (prDeadline->u8Passed >= u8End) {
    return 0u;
  }
  u8End -= prDeadline->u8Passed;
  return (u8End > UART_WAIT_LONGEST) ? UART_WAIT_LONGEST : (UINT32)u8End;
}

/* UART_Write with the wait for room under prDeadline; a bound that runs out
 * ends the wait like a signal, with what fits queued. */
static UINT32 _u4UartWrite(UINT8 u1Port, const UINT8* pData, UINT32 u4NumberToWrite, BOOL fgBlockedMode,
                           UART_DEADLINE_T* prDeadline) {
  UINT32 u4Total = 0u;
  UINT32 u4Done = 0u;
  UINT32 u4Part;
  UINT32 u4Free;
  INT32 i4Ret;
  BOOL fgWait = fgBlockedMode ? TRUE : FALSE;

  ASSERT(_fgUartInitialed == TRUE);
  if (_fgUartInitialed != TRUE) {
    return 0u;
  }
  if (u1Port > UART_PORT_2) {
    ASSERT(0);
    return 0u;
  }
  if (u4NumberToWrite > SW_FIFO_SIZE) {
    ASSERT(u4NumberToWrite <= SW_FIFO_SIZE);
    return 0u;
  }
  if (u4NumberToWrite == 0u) {
    return 0u;
  }
  (VOID)UART_SEMA_LOCK(_ahTxProtectSema[u1Port]);
  if (!fgWait) {
    u4Total = _UartQueueTx(u1Port, pData, u4NumberToWrite);
  } else {
    /* A ring has room for at most 65535 bytes: a larger request is queued in
     * parts, each as soon as it fits. */
    while (u4Done < u4NumberToWrite) {
      u4Part = u4NumberToWrite - u4Done;
      if ((u4NumberToWrite > UART_RING_MAX) && (u4Part > UART_BLOCK_PART)) {
        u4Part = UART_BLOCK_PART;
      }
      while (fgWait && _fgUartMustWait(u1Port, TRUE, u4Part)) {
        u4Free = UART_GetTxFreeLen(u1Port);
        if (u1Port == UART_PORT_0) {
          /* Room on port 0 comes from the polled drain; a transmitter that
           * takes nothing more must not hold the writer for ever. */
          UART_FlushTxSwFifo(UART_PORT_0);
          if (UART_GetTxFreeLen(UART_PORT_0) <= u4Free) {
            fgWait = FALSE;
          }
        } else {
          /* A signal or the bound's end ends the wait with what fits queued.
           * Without its wake-up the wait could only spin: queue what fits. */
          i4Ret = _i4UartWaitSema(_ahTxNotifySema[u1Port], _u4UartDeadlineLeft(prDeadline));
          if ((i4Ret == OSR_TIMEOUT) || !UART_CHECK(i4Ret == OSR_OK)) {
            fgWait = FALSE;
          }
        }
      }
      u4Total += _UartQueueTx(u1Port, pData + u4Done, u4Part);
      u4Done += u4Part;
    }
  }
  (VOID)UART_SEMA_UNLOCK(_ahTxProtectSema[u1Port]);
  return u4Total;
}

UINT32 UART_Write(UINT8 u1Port, const UINT8* pData, UINT32 u4NumberToWrite, BOOL fgBlockedMode) {
  UART_DEADLINE_T rDeadline;

  _UartDeadlineStart(&rDeadline, UART_WAIT_FOREVER);
  return _u4UartWrite(u1Port, pData, u4NumberToWrite, fgBlockedMode, &rDeadline);
}

/* ---- polled character I/O and buffer control ------------------------------------- */

/* Waits until the register bits under u4Mask are not all 0 or u4TimeoutMs
 * has passed; a time-out of 0 looks once. Between looks the caller sleeps for
 * one tick, so a long wait costs no processor time (the hardware FIFOs hold
 * what arrives meanwhile). The first tick may be a partial one, so the
 * time-out counts as passed only once more whole ticks than it spans have
 * gone by: the wait is never shorter than asked. A signal for the calling
 * process ends the wait early, as an interruptible sleep would: nobody is
 * left to take what the wait is for. */
static BOOL _fgPollBits(UINT32 u4Base, UINT32 u4Offset, UINT32 u4Mask, UINT32 u4TimeoutMs) {
  UINT32 u4Start = x_os_get_sys_tick();
  UINT32 u4Tick = x_os_get_sys_tick_period();

  for (;;) {
    if ((IO_READ32(u4Base, u4Offset) & u4Mask) != 0u) {
      return TRUE;
    }
    if ((u4TimeoutMs == 0u) || ((UINT32)(x_os_get_sys_tick() - u4Start) > u4TimeoutMs) ||
        (signal_pending_current() != 0)) {
      return FALSE;
    }
    x_thread_delay((u4Tick != 0u) ? u4Tick : 1u);
  }
}

INT16 SerPollSendChar(UINT8 u1Port, int cc, UINT32 u4Timeout) {
  UINT32 u4Base;
  BOOL fgRoom;

  /* The send's wait is not the caller's receive time-out: it lasts until the
   * transmitter takes the character, bounded so a stuck one cannot hold the
   * caller for ever. */
  (VOID)u4Timeout;
  if (u1Port == UART_PORT_0) {
    u4Base = UART0_BASE;
    fgRoom = _fgPollBits(u4Base, UART_STATUS, UART_STATUS_TX_READY, UART_POLL_TX_WAIT_MS);
  } else if ((u1Port == UART_PORT_1) || (u1Port == UART_PORT_2)) {
    u4Base = UART_PORT_BASE(u1Port);
    fgRoom = _fgPollBits(u4Base, UART_FIFO_CNT, UART_FIFO_TX_FREE_MASK, UART_POLL_TX_WAIT_MS);
  } else {
    return 0;
  }
  if (!fgRoom) {
    return -1;
  }
  IO_WRITE32(u4Base, UART_DATA, (UINT32)cc);
  return 0;
}

INT16 SerPollReceiveChar(UINT8 u1Port, UINT32 u4Timeout) {
  UINT32 u4Base;
  UINT32 u4Data = 0u;
  BOOL fgGot;

  if (u1Port == UART_PORT_0) {
    /* The console's receive interrupt would take the character first. */
    IO_WRITE32(UART0_BASE, UART_INT_EN, IO_READ32(UART0_BASE, UART_INT_EN) & ~UART0_INT_EN_RX);
    fgGot = _fgPollBits(UART0_BASE, UART_STATUS, UART_STATUS_RX_READY, u4Timeout);
    if (fgGot) {
      u4Data = IO_READ32(UART0_BASE, UART_DATA);
    }
    IO_WRITE32(UART0_BASE, UART_INT_EN, IO_READ32(UART0_BASE, UART_INT_EN) | UART0_INT_EN_RX);
    return fgGot ? (INT16)(u4Data & 0xffffu) : (INT16)-1;
  }
  if ((u1Port != UART_PORT_1) && (u1Port != UART_PORT_2)) {
    return 0;
  }
  u4Base = UART_PORT_BASE(u1Port);
  if (!_fgPollBits(u4Base, UART_FIFO_CNT, UART_FIFO_RX_CNT_MASK, u4Timeout)) {
    return -1;
  }
  if (u1Port == UART_PORT_1) {
    /* Every bit that reads 1 is written back, so a pending transmit-empty
     * cause is acknowledged along with the receive cause. */
    IO_WRITE32(u4Base, UART_INT_STA, IO_READ32(u4Base, UART_INT_STA) | UART_INT_RX);
  }
  u4Data = IO_READ32(u4Base, UART_DATA);
  return (INT16)(u4Data & 0xffffu);
}

VOID UART_FlushTxSwFifo(UINT8 u1Port) {
  SWFIFO_T* prFifo = &_arTxSWFIFO[UART_PORT_0];
  CRIT_STATE_T u4CritState;
  UINT32 u4Num;
  UINT32 u4Rp;

  if (u1Port != UART_PORT_0) {
    ASSERT(u1Port == UART_PORT_0);
    return;
  }
  if (!_fgUartInitialed) {
    return;
  }
  IO_WRITE32(UART0_BASE, UART_INT_EN, 0u);
  /* The count is taken once: bytes queued during the drain stay queued. */
  u4CritState = x_crit_start();
  u4Rp = prFifo->u4Rp;
  u4Num = (prFifo->u4Wp - u4Rp) & UART_RING_MASK;
  x_crit_end(u4CritState);
  while (u4Num != 0u) {
    /* A transmitter that takes nothing ends the drain; the rest stays queued. */
    if (SerPollSendChar(UART_PORT_0, prFifo->aData[u4Rp], 0u) != 0) {
      break;
    }
    /* The send waits outside any critical section, so a purge may have
     * emptied the ring meanwhile: the read position then is no longer the one
     * this drain owns, and storing it would turn the emptied ring into one
     * that looks full of stale bytes. */
    u4CritState = x_crit_start();
    if ((prFifo->u4Rp != u4Rp) || (prFifo->u4Wp == u4Rp)) {
      x_crit_end(u4CritState);
      break;
    }
    u4Rp = (u4Rp + 1u) & UART_RING_MASK;
    prFifo->u4Rp = u4Rp;
    x_crit_end(u4CritState);
    u4Num--;
  }
  IO_WRITE32(UART0_BASE, UART_INT_EN, UART0_INT_EN_RX);
}

/* Empties a ring and clears its counters. The port's interrupts are held off
 * in the hardware meanwhile, and the reset itself runs inside a critical
 * section, so neither the handler nor a transmit pass nor a reader works on
 * half-reset positions. */
static VOID _UartPurge(UINT8 u1Port, SWFIFO_T* prFifo) {
  UINT32 u4Base = UART_PORT_BASE(u1Port);
  UINT32 u4IntMask;
  CRIT_STATE_T u4CritState;

  u4IntMask = IO_READ32(u4Base, UART_INT_EN);
  IO_WRITE32(u4Base, UART_INT_EN, 0u);
  u4CritState = x_crit_start();
  prFifo->u4Wp = 0u;
  prFifo->u4Rp = 0u;
  prFifo->u4DiscardCnt = 0u;
  prFifo->u4IntCnt = 0u;
  prFifo->u4TotalRWCnt = 0u;
  prFifo->u4Overflow = 0u;
  x_crit_end(u4CritState);
  IO_WRITE32(u4Base, UART_INT_EN, u4IntMask);
}

VOID UART_PurgeTxClean(UINT8 u1Port) {
  if (u1Port > UART_PORT_2) {
    return;
  }
  _UartPurge(u1Port, &_arTxSWFIFO[u1Port]);
}

VOID UART_PurgeRxClean(UINT8 u1Port) {
  if (u1Port > UART_PORT_2) {
    return;
  }
  _UartPurge(u1Port, &_arRxSWFIFO[u1Port]);
}

INT32 UART_FlushBuffer(UINT8 u1Port) {
  CRIT_STATE_T u4CritState;

  if (u1Port > UART_PORT_2) {
    ASSERT(0);
    return 1;
  }
  UART_HwWaitTxBufClear(u1Port);
  if (_fgUartInitialed) {
    (VOID)UART_SEMA_LOCK(_arRxSWFIFO[u1Port].h_sema_hdl);
    /* The handler and a reader move these positions under the CPU lock. */
    u4CritState = x_crit_start();
    _arRxSWFIFO[u1Port].u4Rp = 0u;
    _arRxSWFIFO[u1Port].u4Wp = 0u;
    x_crit_end(u4CritState);
    (VOID)UART_SEMA_UNLOCK(_arRxSWFIFO[u1Port].h_sema_hdl);
  }
  return 1;
}

/* ---- line parameters and capability ----------------------------------------------- */

INT32 UART_SetParameter(UINT8 u1Port, const RS_232_SETUP_INFO_T* prSetupInfo) {
  if (u1Port > UART_PORT_2) {
    ASSERT(0);
  }
  if (prSetupInfo == NULL) {
    return 1;
  }
  /* Only the low 8 bits of each field reach the register layer. */
  UART_HwSetBaudRate(u1Port, (UINT8)prSetupInfo->e_speed);
  UART_HwSetParity(u1Port, (UINT8)prSetupInfo->e_parity);
  UART_HwSetStopBit(u1Port, (UINT8)prSetupInfo->e_stop_bit);
  UART_HwSetDataLen(u1Port, (UINT8)prSetupInfo->e_data_len);
  return 1;
}

INT32 UART_GetParameter(UINT8 u1Port, RS_232_SETUP_INFO_T* prSetupInfo) {
  if (u1Port > UART_PORT_2) {
    ASSERT(0);
  }
  if (prSetupInfo == NULL) {
    return 1;
  }
  (VOID)x_memset(prSetupInfo, 0, sizeof(RS_232_SETUP_INFO_T));
  UART_HwGetBaudRate(u1Port, prSetupInfo);
  UART_HwGetParity(u1Port, prSetupInfo);
  UART_HwGetStopBit(u1Port, prSetupInfo);
  UART_HwGetDataLen(u1Port, prSetupInfo);
  return 1;
}

VOID UART_SetControlLine(UINT8 u1Port, UINT8 ucSet) {
  (VOID)ucSet;
  if (u1Port > UART_PORT_2) {
    ASSERT(0);
  }
}

INT32 UART_GetControlLine(UINT8 u1Port, UINT8* ucGet) {
  if (u1Port > UART_PORT_2) {
    ASSERT(0);
  }
  if (ucGet != NULL) {
    *ucGet = 1u;
  }
  return 1;
}

static UINT32 _u4SpeedToBps(RS_232_SPEED_T eSpeed) {
  switch (eSpeed) {
    case RS_232_SPEED_110: return 110u;
    case RS_232_SPEED_300: return 300u;
    case RS_232_SPEED_1200: return 1200u;
    case RS_232_SPEED_2400: return 2400u;
    case RS_232_SPEED_4800: return 4800u;
    case RS_232_SPEED_9600: return 9600u;
    case RS_232_SPEED_19200: return 19200u;
    case RS_232_SPEED_28800: return 28800u;
    case RS_232_SPEED_38400: return 38400u;
    case RS_232_SPEED_57600: return 57600u;
    case RS_232_SPEED_115200: return 115200u;
    case RS_232_SPEED_230400: return 230400u;
    case RS_232_SPEED_460800: return 460800u;
    case RS_232_SPEED_921600: return 921600u;
    default: return 0u;
  }
}

static UINT32 _u4DataLenToBits(RS_232_DATA_LEN_T eDataLen) {
  switch (eDataLen) {
    case RS_232_DATA_LEN_5: return 5u;
    case RS_232_DATA_LEN_6: return 6u;
    case RS_232_DATA_LEN_7: return 7u;
    case RS_232_DATA_LEN_8: return 8u;
    default: return 0u;
  }
}

static UINT32 _u4ParityToCode(RS_232_PARITY_T eParity) {
  switch (eParity) {
    case RS_232_PARITY_EVEN: return 1u;
    case RS_232_PARITY_ODD: return 2u;
    default: return 0u;
  }
}

static UINT32 _u4StopBitToCount(RS_232_STOP_BIT_T eStopBit) {
  switch (eStopBit) {
    case RS_232_STOP_BIT_1: return 1u;
    case RS_232_STOP_BIT_2: return 2u;
    default: return 0u;
  }
}

VOID UART_GetCapability(UINT8 u1Port, RS_232_CAPABILITY_INFO_T* prCapability) {
  RS_232_SETUP_INFO_T rSetupInfo;

  if (u1Port > UART_PORT_2) {
    ASSERT(0);
  }
  (VOID)UART_GetParameter(u1Port, &rSetupInfo);
  if (prCapability == NULL) {
    return;
  }
  prCapability->ui4_speed = _u4SpeedToBps(rSetupInfo.e_speed);
  prCapability->ui4_data_len = _u4DataLenToBits(rSetupInfo.e_data_len);
  prCapability->ui4_stop_bit = _u4StopBitToCount(rSetupInfo.e_stop_bit);
  prCapability->ui4_parity = _u4ParityToCode(rSetupInfo.e_parity);
}

/* ---- notifications and debug-console input routing ---------------------------------- */

VOID UART_SetNotifyFuc(UINT8 u1Port, const DRV_CB_REG_INFO_T* prRs232NfyInfo) {
  CRIT_STATE_T u4CritState;

  if ((prRs232NfyInfo == NULL) || (u1Port > UART_PORT_2)) {
    return;
  }
  /* The pair is replaced as a whole: the transmit pass and the receive event
   * read it inside critical sections too. */
  u4CritState = x_crit_start();
  _arRs232NfyInfo[u1Port] = *prRs232NfyInfo;
  x_crit_end(u4CritState);
}

/* Hands port 0's waiting bytes to the debug console's input callbacks. */
static VOID _UartRoutePort0Input(UINT32 u4DataSZ) {
  SWFIFO_T* prFifo = &_arRxSWFIFO[UART_PORT_0];
  const UINT8 u1Port = UART_PORT_0;
  UINT32 u4Count;
  UINT32 u4Index;
  PF_DBG_INPUT_T pfDbgInput;
  PF_DBG_INPUT_T pfFactoryInput;
  UCHAR ucCh;

  u4Count = _u4RingOccupancy(prFifo);
  for (u4Index = 0u; u4Index < u4Count; u4Index++) {
    /* Mode and callbacks may change from a callback: read them each time. */
    pfDbgInput = _pfDbgInput;
    pfFactoryInput = _pfFactoryInput;
    if ((_i4InputFlag == UART_INPUT_FACTORY) && (pfFactoryInput != NULL)) {
      pfFactoryInput((INT32)u4DataSZ);
    } else if (pfDbgInput != NULL) {
      if (UART_CHECK(_ReadSwFifo(u1Port, &ucCh, 1) == 1)) {
        pfDbgInput((INT32)ucCh);
      }
    } else {
      UTIL_Printf("UART_INPUT_MW: MW RS232 notify function hasn't been set\n");
      prFifo->u4Wp = prFifo->u4Rp;
    }
  }
}

VOID _SendRcvDataEvent(UINT8 u1Port, UINT32 u4DataSZ) {
  CRIT_STATE_T u4CritState;
  DRV_CB_REG_INFO_T rNfyInfo;
  RS_232_NFY_FCT_DATA_T rNfyData;

  if (u1Port > UART_PORT_2) {
    return;
  }
  if (u1Port == UART_PORT_0) {
    if (((_i4InputFlag == UART_INPUT_MW) || (_i4InputFlag == UART_INPUT_FACTORY)) &&
        ((IO_READ32(UART0_BASE, UART_STATUS) & UART_STATUS_CONSOLE_INPUT) != 0u)) {
      _UartRoutePort0Input(u4DataSZ);
    } else {
      (VOID)UART_SEMA_UNLOCK(_ahRxNotifySema[u1Port]);
    }
    return;
  }
  u4CritState = x_crit_start();
  rNfyInfo = _arRs232NfyInfo[u1Port];
  x_crit_end(u4CritState);
  if (rNfyInfo.pf_cb_nfy_fct != NULL) {
    rNfyData.e_nfy_cond = RS_232_COND_REC_BUFFER;
    rNfyData.ui4_data = u4DataSZ;
    /* Safe in interrupt context: the agent only queues a copy. */
    vCBAgent_Cb_Nfy(rNfyInfo.pf_cb_nfy_fct, rNfyInfo.pv_nfy_tag, &rNfyData, (UINT32)sizeof(rNfyData));
  } else if ((_au4RxWaitNeed[u1Port] == 0u) || (u4DataSZ >= _au4RxWaitNeed[u1Port])) {
    /* A blocked reader wakes once what it waits for is there. */
    (VOID)UART_SEMA_UNLOCK(_ahRxNotifySema[u1Port]);
  }
}

INT32 DBG_SetCallback(BOOL fgEnable, PF_DBG_INPUT_T pfInputCb) {
  _pfDbgInput = fgEnable ? pfInputCb : NULL;
  return 1;
}

INT32 DBG_FactorySetCallback(BOOL fgEnable, const PF_DBG_INPUT_T pfInputCb) {
  _pfFactoryInput = fgEnable ? pfInputCb : NULL;
  return 1;
}

VOID UART_SetDebugPortFactory(BOOL fgSet) { _i4InputToFactoryFlag = fgSet ? 1 : 0; }

INT32 UART_InputSwitch(VOID) {
  _i4InputFlag++;
  if (_i4InputFlag > UART_INPUT_CLI) {
    _i4InputFlag = UART_INPUT_MW;
  }
  return _i4InputFlag;
}

BOOL UART_CheckMagicChar(UINT8 ucChar) {
  if (_i4InputFlag == UART_INPUT_FACTORY) {
    return FALSE;
  }
  if ((IO_READ32(UART0_BASE, UART_STATUS) & UART_STATUS_CONSOLE_INPUT) == 0u) {
    return FALSE;
  }
  if (ucChar == UART_MAGIC_CHAR_SWITCH) {
    return TRUE;
  }
  if (ucChar == UART_MAGIC_CHAR_STATUS) {
    UTIL_Printf("\n===================\n");
    UTIL_Printf((_i4InputFlag == UART_INPUT_MW) ? "Input:  MW\n" : "Input:  CLI\n");
    if (_i4OutputFlag == 1) {
      UTIL_Printf("Output: CLI and MW\n");
    }
    UTIL_Printf("===================\n");
  }
  return FALSE;
}

/* ---- host file access ------------------------------------------------------------ */

/* Host allowance of the response wait (ms); read and set inside critical
 * sections since the setter may run on any thread. */
static UINT32 _u4FileHostAllowanceMs = UART_FILE_HOST_ALLOWANCE_MS;

#define UART_FILE_START_MARK "FILE_START"
#define UART_FILE_ERROR_MARK "FILE_ERROR"
#define UART_FILE_END_MARK "FILE_END"
#define UART_FILE_START_LEN 10u
#define UART_FILE_END_LEN 8u
#define UART_FILE_STATUS_LEN 5u
#define UART_FILE_FIELD_LEN 8u
#define UART_FILE_SEPARATOR ((UINT8)0x7C)
#define UART_FILE_TERMINATOR ((UINT8)0x0D)

/* One request and where its response goes. */
typedef struct _UART_FILE_REQ_T {
  const CHAR* szKeyword;
  const CHAR* szPath;
  BOOL fgFields; /* offset and count follow the separator */
  UINT32 u4Offset;
  UINT32 u4Count;
  const UINT8* pu1Payload;
  UINT32 u4PayloadLen;
  UINT8* pu1Body; /* status block or read data */
  UINT32 u4BodyLen;
  BOOL fgRead; /* a read: the host may answer "FILE_ERROR" */
} UART_FILE_REQ_T;

static BOOL _fgFileSameBytes(const UINT8* pu1A, const CHAR* szB, UINT32 u4Len) {
  UINT32 u4Index;

  for (u4Index = 0u; u4Index < u4Len; u4Index++) {
    if (pu1A[u4Index] != (UINT8)szB[u4Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

/* Queues bytes on uart2, waiting for room: a frame cut short by a full ring
 * would leave the host waiting for the rest. The wait ends with the
 * exchange's bound: a transmitter that stopped draining (uart2's interrupt
 * taken by another set-up, a stopped line) must not hold the caller, and
 * with it every other host file caller and the shutdown, for ever. */
static BOOL _fgFileQueue(const UINT8* pu1Data, UINT32 u4Len, UART_DEADLINE_T* prDeadline) {
  if (u4Len == 0u) {
    return TRUE;
  }
  return (_u4UartWrite(UART_PORT_2, pu1Data, u4Len, TRUE, prDeadline) == u4Len) ? TRUE : FALSE;
}

static BOOL _fgFileQueueByte(UINT8 u1Data, UART_DEADLINE_T* prDeadline) {
  return _fgFileQueue(&u1Data, 1u, prDeadline);
}

/* An eight-digit field, formatted into a scratch buffer of 10 bytes. */
static BOOL _fgFileQueueField(UINT32 u4Value, UART_DEADLINE_T* prDeadline) {
  CHAR acField[UART_FILE_FIELD_LEN + 2u];

  (VOID)x_snprintf(acField, sizeof(acField), "%08x", (unsigned int)u4Value);
  return _fgFileQueue((const UINT8*)acField, UART_FILE_FIELD_LEN, prDeadline);
}

/* uart2's rate in bit/s; rates the driver cannot know (the user-defined
 * rate, unused codes) count as the slowest the hardware offers, so the bound
 * may be longer than needed but never shorter. */
static UINT32 _u4FileLineBps(VOID) {
  RS_232_SETUP_INFO_T rSetup;
  UINT32 u4Bps;

  rSetup.e_speed = RS_232_SPEED_FORCE_32BIT;
  UART_HwGetBaudRate(UART_PORT_2, &rSetup);
  u4Bps = _u4SpeedToBps(rSetup.e_speed);
  return (u4Bps == 0u) ? UART_TX_WAIT_SLOWEST_BPS : u4Bps;
}

/* Twice the wire time of request and response, plus the host allowance. A
 * sum beyond what a wait can span is cut to the longest finite wait: a large
 * allowance means "wait long", never "wait for ever". */
static UINT32 _u4FileWaitMs(UINT32 u4ReqLen, UINT32 u4RespLen) {
  CRIT_STATE_T u4CritState;
  UINT32 u4Bps = _u4FileLineBps();
  UINT64 u8Ms;
  UINT32 u4Allowance;

  u4CritState = x_crit_start();
  u4Allowance = _u4FileHostAllowanceMs;
  x_crit_end(u4CritState);
  u8Ms = (((UINT64)u4ReqLen + u4RespLen) * UART_FRAME_BITS * 2000u + u4Bps - 1u) / u4Bps;
  u8Ms += u4Allowance;
  return (u8Ms > UART_WAIT_LONGEST) ? UART_WAIT_LONGEST : (UINT32)u8Ms;
}

/* Sends one request and takes its response. Returns 0 when a well-formed
 * response is in the body (the caller judges a status block), -6, -7 or -8.
 * Queuing the request and waiting for its answer each have the exchange's
 * bound. Queuing has it once for the whole request, from its start, so a
 * line that drains slowly cannot stretch it part by part; the answer's wait
 * then has it from the moment the whole request is queued, so time spent
 * waiting for room is not taken from the answer. */
static INT32 _i4FileExchange(const UART_FILE_REQ_T* prReq) {
  UART_DEADLINE_T rDeadline;
  CRIT_STATE_T u4CritState;
  UINT8 au1Mark[UART_FILE_START_LEN];
  UINT32 u4PathLen = (UINT32)x_strlen(prReq->szPath);
  UINT32 u4KeyLen = (UINT32)x_strlen(prReq->szKeyword);
  UINT32 u4ReqLen;
  UINT32 u4RespLen = UART_FILE_START_LEN + prReq->u4BodyLen + UART_FILE_END_LEN;
  UINT32 u4Start;
  UINT32 u4Body;
  UINT32 u4End;
  UINT32 u4WaitMs;
  INT32 i4Ret;
  BOOL fgQueued;
  BOOL fgError = FALSE;

  u4ReqLen = u4KeyLen + u4PathLen + 2u + prReq->u4PayloadLen + (prReq->fgFields ? 2u * UART_FILE_FIELD_LEN : 0u);

  /* Start clean. The expected length is in place before the purge, so every
   * byte counted from the emptied ring is judged against this exchange's
   * length; a release left by a late or unasked response is taken back. The
   * handler reads u4ReadBytes under the CPU lock. */
  u4CritState = x_crit_start();
  _fileOp.u4ReadBytes = u4RespLen;
  x_crit_end(u4CritState);
  UART_PurgeRxClean(UART_PORT_2);
  (VOID)x_sema_lock(_fileOp.hFileOpSema, X_SEMA_OPTION_NOWAIT);

  u4WaitMs = _u4FileWaitMs(u4ReqLen, u4RespLen);
  _UartDeadlineStart(&rDeadline, u4WaitMs);
  fgQueued = _fgFileQueue((const UINT8*)prReq->szKeyword, u4KeyLen, &rDeadline) &&
             _fgFileQueue((const UINT8*)prReq->szPath, u4PathLen, &rDeadline) &&
             _fgFileQueueByte(UART_FILE_SEPARATOR, &rDeadline);
  if (fgQueued && prReq->fgFields) {
    fgQueued = _fgFileQueueField(prReq->u4Offset, &rDeadline) && _fgFileQueueField(prReq->u4Count, &rDeadline);
  }
  if (fgQueued) {
    fgQueued = _fgFileQueue(prReq->pu1Payload, prReq->u4PayloadLen, &rDeadline) &&
               _fgFileQueueByte(UART_FILE_TERMINATOR, &rDeadline);
  }
  if (!fgQueued) {
    /* The bound ran out (or a signal came, or the OS layer failed) before the
     * line took the whole request: what is queued is no whole frame, and a
     * transmitter that resumes must not send it. */
    UART_PurgeTxClean(UART_PORT_2);
    return UART_FILE_ERR_TIMEOUT;
  }

  /* A signal for the caller ends the wait like its time running out; the
   * response, should it still come, is purged by the next exchange. */
  i4Ret = _i4UartWaitSema(_fileOp.hFileOpSema, u4WaitMs);
  if (i4Ret != OSR_OK) {
    ASSERT(i4Ret == OSR_TIMEOUT);
    return UART_FILE_ERR_TIMEOUT;
  }

  u4Start = UART_Read(UART_PORT_2, au1Mark, UART_FILE_START_LEN, FALSE);
  if (prReq->fgRead && (u4Start == UART_FILE_START_LEN)) {
    fgError = _fgFileSameBytes(au1Mark, UART_FILE_ERROR_MARK, UART_FILE_START_LEN);
  }
  if ((u4Start != UART_FILE_START_LEN) ||
      (!fgError && !_fgFileSameBytes(au1Mark, UART_FILE_START_MARK, UART_FILE_START_LEN))) {
    u4Start = 0u;
  }
  u4Body = UART_Read(UART_PORT_2, prReq->pu1Body, prReq->u4BodyLen, FALSE);
  u4End = UART_Read(UART_PORT_2, au1Mark, UART_FILE_END_LEN, FALSE);
  if ((u4Start == 0u) || (u4Body != prReq->u4BodyLen) || (u4End != UART_FILE_END_LEN) ||
      !_fgFileSameBytes(au1Mark, UART_FILE_END_MARK, UART_FILE_END_LEN)) {
    /* Framing is lost: whatever else the ring holds belongs to no request. */
    UART_PurgeRxClean(UART_PORT_2);
    return UART_FILE_ERR_MALFORMED;
  }
  return fgError ? UART_FILE_ERR_HOST_READ : UART_FILE_OK;
}

static BOOL _fgFilePathSendable(const CHAR* ps_path) {
  UINT32 u4Len;
  UINT32 u4Index;

  if (ps_path == NULL) {
    return FALSE;
  }
  u4Len = (UINT32)x_strlen(ps_path);
  if (u4Len > UART_FILE_PATH_MAX) {
    return FALSE;
  }
  /* The path goes unescaped: a separator or terminator inside would end it. */
  for (u4Index = 0u; u4Index < u4Len; u4Index++) {
    if (((UINT8)ps_path[u4Index] == UART_FILE_SEPARATOR) || ((UINT8)ps_path[u4Index] == UART_FILE_TERMINATOR)) {
      return FALSE;
    }
  }
  return TRUE;
}

static VOID _FileFreeSlot(INT32 i4Slot) {
  _fileOp.hFileHandle[i4Slot] = 0u;
  (VOID)x_memset(_fileOp.cFileName[i4Slot], 0, UART_FILE_NAME_LEN);
  _fileOp.i4FilePointer[i4Slot] = 0;
  _fileOp.u4FileLength[i4Slot] = 0u;
}

INT32 uart_fGetOpInfo(HANDLE_T h_file) {
  INT32 i4Slot;

  /* A free slot holds 0, so 0 must not be looked up. */
  if (h_file == 0u) {
    return -1;
  }
  for (i4Slot = 0; i4Slot < UART_FILE_SLOT_NUM; i4Slot++) {
    if (_fileOp.hFileHandle[i4Slot] == h_file) {
      return i4Slot;
    }
  }
  return -1;
}

BOOL convertHexDataToAscii(BYTE* bBuf, BYTE* pv_data, UINT32 u4WriteBytes) {
  static const CHAR acDigits[] = "0123456789abcdef";
  UINT32 u4Index;

  for (u4Index = 0u; u4Index < u4WriteBytes; u4Index++) {
    bBuf[2u * u4Index] = (BYTE)acDigits[pv_data[u4Index] >> 4];
    bBuf[2u * u4Index + 1u] = (BYTE)acDigits[pv_data[u4Index] & 0x0fu];
  }
  return TRUE;
}

VOID x_uart_fSetTimeout(UINT32 ui4_ms) {
  CRIT_STATE_T u4CritState = x_crit_start();
  _u4FileHostAllowanceMs = ui4_ms;
  x_crit_end(u4CritState);
}

UINT32 x_uart_fopen(const CHAR* ps_path, HANDLE_T* ph_file) {
  UART_FILE_REQ_T rReq;
  UINT8 au1Status[UART_FILE_STATUS_LEN];
  INT32 i4Slot;
  INT32 i4Ret;

  mutex_lock(&_rFileOpLock);
  if (!_fgUartInitialed) {
    (VOID)UART_Init();
  }
  UART_PurgeTxClean(UART_PORT_2);
  UART_PurgeRxClean(UART_PORT_2);
  if (!_fgFilePathSendable(ps_path) || (ph_file == NULL)) {
    mutex_unlock(&_rFileOpLock);
    return (UINT32)UART_FILE_ERR_PATH;
  }
  for (i4Slot = 0; i4Slot < UART_FILE_SLOT_NUM; i4Slot++) {
    if (_fileOp.hFileHandle[i4Slot] == 0u) {
      break;
    }
  }
  if (i4Slot == UART_FILE_SLOT_NUM) {
    mutex_unlock(&_rFileOpLock);
    return (UINT32)UART_FILE_ERR_OPEN;
  }

  (VOID)x_memset(au1Status, 0, sizeof(au1Status));
  (VOID)x_memset(&rReq, 0, sizeof(rReq));
  rReq.szKeyword = "UART_OPEN";
  rReq.szPath = ps_path;
  rReq.pu1Body = au1Status;
  rReq.u4BodyLen = UART_FILE_STATUS_LEN;
  i4Ret = _i4FileExchange(&rReq);
  if ((i4Ret == UART_FILE_OK) && (au1Status[0] != FILE_STATUS_OPENED)) {
    i4Ret = UART_FILE_ERR_OPEN;
  }
  if (i4Ret == UART_FILE_OK) {
    _fileOp.hFileHandle[i4Slot] = (HANDLE_T)(i4Slot + 1);
    (VOID)x_strncpy(_fileOp.cFileName[i4Slot], ps_path, UART_FILE_NAME_LEN);
    _fileOp.cFileName[i4Slot][UART_FILE_NAME_LEN - 1] = '\0';
    _fileOp.i4FilePointer[i4Slot] = 0;
    _fileOp.u4FileLength[i4Slot] = (UINT32)au1Status[1] | ((UINT32)au1Status[2] << 8) |
                                   ((UINT32)au1Status[3] << 16) | ((UINT32)au1Status[4] << 24);
    *ph_file = _fileOp.hFileHandle[i4Slot];
    _fileOp.i4Counter++;
  }
  mutex_unlock(&_rFileOpLock);
  return (UINT32)i4Ret;
}

UINT32 x_uart_fclose(HANDLE_T h_file) {
  UART_FILE_REQ_T rReq;
  UINT8 au1Status[UART_FILE_STATUS_LEN];
  INT32 i4Slot;
  INT32 i4Ret;

  mutex_lock(&_rFileOpLock);
  i4Slot = uart_fGetOpInfo(h_file);
  if (i4Slot < 0) {
    mutex_unlock(&_rFileOpLock);
    return (UINT32)UART_FILE_ERR_HANDLE;
  }
  (VOID)x_memset(au1Status, 0, sizeof(au1Status));
  (VOID)x_memset(&rReq, 0, sizeof(rReq));
  rReq.szKeyword = "FILE_CLOSE";
  rReq.szPath = _fileOp.cFileName[i4Slot];
  rReq.pu1Body = au1Status;
  rReq.u4BodyLen = UART_FILE_STATUS_LEN;
  i4Ret = _i4FileExchange(&rReq);
  if ((i4Ret == UART_FILE_OK) && (au1Status[0] != FILE_STATUS_CLOSED)) {
    i4Ret = UART_FILE_ERR_STATUS;
  }
  if (i4Ret == UART_FILE_OK) {
    /* The handle is gone: it must not reach another file's slot later. */
    _FileFreeSlot(i4Slot);
    _fileOp.i4Counter--;
  }
  mutex_unlock(&_rFileOpLock);
  return (UINT32)i4Ret;
}

UINT32 x_uart_fread(HANDLE_T h_file, VOID* pv_data, UINT32 ui4_count, UINT32* pui4_read) {
  UART_FILE_REQ_T rReq;
  INT32 i4Slot;
  INT32 i4Ret = UART_FILE_OK;
  UINT32 u4Pos;
  UINT32 u4Len;
  UINT32 u4Total;
  UINT32 u4Done = 0u;
  UINT32 u4Part;

  mutex_lock(&_rFileOpLock);
  i4Slot = uart_fGetOpInfo(h_file);
  if ((i4Slot < 0) || (pui4_read == NULL) || ((pv_data == NULL) && (ui4_count != 0u))) {
    mutex_unlock(&_rFileOpLock);
    return (UINT32)UART_FILE_ERR_HANDLE;
  }
  u4Pos = (UINT32)_fileOp.i4FilePointer[i4Slot];
  u4Len = _fileOp.u4FileLength[i4Slot];
  if (u4Pos >= u4Len) {
    mutex_unlock(&_rFileOpLock);
    return (UINT32)UART_FILE_ERR_EOF;
  }
  u4Total = ((u4Len - u4Pos) < ui4_count) ? (u4Len - u4Pos) : ui4_count;

  /* One response must fit into uart2's receive ring: a larger count goes as
   * several requests, each advancing the position once it has arrived. */
  do {
    u4Part = u4Total - u4Done;
    if (u4Part > UART_FILE_READ_PART_MAX) {
      u4Part = UART_FILE_READ_PART_MAX;
    }
    (VOID)x_memset(&rReq, 0, sizeof(rReq));
    rReq.szKeyword = "UART_READ";
    rReq.szPath = _fileOp.cFileName[i4Slot];
    rReq.fgFields = TRUE;
    rReq.u4Offset = (UINT32)_fileOp.i4FilePointer[i4Slot];
    rReq.u4Count = u4Part;
    rReq.pu1Body = (UINT8*)pv_data + u4Done;
    rReq.u4BodyLen = u4Part;
    rReq.fgRead = TRUE;
    i4Ret = _i4FileExchange(&rReq);
    if (i4Ret != UART_FILE_OK) {
      break;
    }
    u4Done += u4Part;
    _fileOp.i4FilePointer[i4Slot] = (INT32)((UINT32)_fileOp.i4FilePointer[i4Slot] + u4Part);
  } while (u4Done < u4Total);
  *pui4_read = u4Done;
  mutex_unlock(&_rFileOpLock);
  return (UINT32)i4Ret;
}

UINT32 x_uart_fwrite(HANDLE_T h_file, const VOID* pv_data, UINT32 ui4_count, UINT32* pui4_write) {
  UART_FILE_REQ_T rReq;
  UINT8 au1Status[UART_FILE_STATUS_LEN];
  BYTE* pbBuf;
  INT32 i4Slot;
  INT32 i4Ret = UART_FILE_OK;
  UINT32 u4Done = 0u;
  UINT32 u4Part;

  mutex_lock(&_rFileOpLock);
  i4Slot = uart_fGetOpInfo(h_file);
  if ((i4Slot < 0) || (pui4_write == NULL) || ((pv_data == NULL) && (ui4_count != 0u))) {
    mutex_unlock(&_rFileOpLock);
    return (UINT32)UART_FILE_ERR_HANDLE;
  }

  /* The request must go whole, and its hex payload fit the transmit ring
   * with room to spare: parts of at most 32 KiB of data. */
  do {
    u4Part = ui4_count - u4Done;
    if (u4Part > UART_FILE_WRITE_PART_MAX) {
      u4Part = UART_FILE_WRITE_PART_MAX;
    }
    /* The payload buffer comes first: without it nothing is queued. */
    pbBuf = (BYTE*)x_mem_alloc(2u * u4Part + 5u);
    if (pbBuf == NULL) {
      i4Ret = UART_FILE_ERR_HANDLE;
      break;
    }
    (VOID)x_memset(pbBuf, 0, 2u * u4Part + 5u);
    (VOID)convertHexDataToAscii(pbBuf, (BYTE*)pv_data + u4Done, u4Part);
    if ((UINT32)x_strlen((const CHAR*)pbBuf) != 2u * u4Part) {
      x_mem_free(pbBuf);
      i4Ret = UART_FILE_ERR_HANDLE;
      break;
    }
    (VOID)x_memset(au1Status, 0, sizeof(au1Status));
    (VOID)x_memset(&rReq, 0, sizeof(rReq));
    rReq.szKeyword = "UART_WRITE";
    rReq.szPath = _fileOp.cFileName[i4Slot];
    rReq.fgFields = TRUE;
    rReq.u4Offset = (UINT32)_fileOp.i4FilePointer[i4Slot];
    rReq.u4Count = u4Part;
    rReq.pu1Payload = pbBuf;
    rReq.u4PayloadLen = 2u * u4Part;
    rReq.pu1Body = au1Status;
    rReq.u4BodyLen = UART_FILE_STATUS_LEN;
    i4Ret = _i4FileExchange(&rReq);
    x_mem_free(pbBuf);
    if ((i4Ret == UART_FILE_OK) && (au1Status[0] != FILE_STATUS_WRITTEN)) {
      i4Ret = UART_FILE_ERR_STATUS;
    }
    if (i4Ret != UART_FILE_OK) {
      break;
    }
    u4Done += u4Part;
    _fileOp.i4FilePointer[i4Slot] = (INT32)((UINT32)_fileOp.i4FilePointer[i4Slot] + u4Part);
  } while (u4Done < ui4_count);
  /* Only what the host confirmed counts as written. */
  *pui4_write = u4Done;
  mutex_unlock(&_rFileOpLock);
  return (UINT32)i4Ret;
}

INT32 x_uart_feof(HANDLE_T h_file, BOOL* pb_eof) {
  INT32 i4Slot;

  mutex_lock(&_rFileOpLock);
  i4Slot = uart_fGetOpInfo(h_file);
  if ((i4Slot < 0) || (pb_eof == NULL)) {
    mutex_unlock(&_rFileOpLock);
    return UART_FILE_ERR_HANDLE;
  }
  *pb_eof = ((UINT32)_fileOp.i4FilePointer[i4Slot] >= _fileOp.u4FileLength[i4Slot]) ? TRUE : FALSE;
  mutex_unlock(&_rFileOpLock);
  return UART_FILE_OK;
}

UINT32 x_uart_fGetlength(HANDLE_T h_file, UINT32* pb_Length) {
  INT32 i4Slot;

  mutex_lock(&_rFileOpLock);
  i4Slot = uart_fGetOpInfo(h_file);
  if ((i4Slot < 0) || (pb_Length == NULL)) {
    mutex_unlock(&_rFileOpLock);
    return (UINT32)UART_FILE_ERR_HANDLE;
  }
  *pb_Length = _fileOp.u4FileLength[i4Slot];
  mutex_unlock(&_rFileOpLock);
  return (UINT32)UART_FILE_OK;
}

/* ---- debugging interface ------------------------------------------------------------- */

SWFIFO_T* UART_DbgRing(UINT8 u1Port, BOOL fgTx) {
  if (u1Port > UART_PORT_2) {
    return NULL;
  }
  return fgTx ? &_arTxSWFIFO[u1Port] : &_arRxSWFIFO[u1Port];
}

BOOL UART_DbgRingStats(UINT8 u1Port, BOOL fgTx, UART_DBG_RING_STATS_T* prStats) {
  const SWFIFO_T* prFifo;
  CRIT_STATE_T u4CritState;

  if ((u1Port > UART_PORT_2) || (prStats == NULL)) {
    return FALSE;
  }
  prFifo = fgTx ? &_arTxSWFIFO[u1Port] : &_arRxSWFIFO[u1Port];
  u4CritState = x_crit_start();
  prStats->u4Wp = prFifo->u4Wp;
  prStats->u4Rp = prFifo->u4Rp;
  prStats->u4Occupancy = _u4RingOccupancy(prFifo);
  prStats->u4DiscardCnt = prFifo->u4DiscardCnt;
  prStats->u4IntCnt = prFifo->u4IntCnt;
  prStats->u4Overflow = prFifo->u4Overflow;
  prStats->u4TotalRWCnt = prFifo->u4TotalRWCnt;
  x_crit_end(u4CritState);
  return TRUE;
}

BOOL UART_DbgInitialed(VOID) { return _fgUartInitialed; }

VOID UART_DbgGetHandles(UART_DBG_HANDLES_T* prHandles) {
  UINT32 u4Port;

  if (prHandles == NULL) {
    return;
  }
  for (u4Port = 0u; u4Port < UART_PORT_NUM; u4Port++) {
    prHandles->ahTxNotifySema[u4Port] = _ahTxNotifySema[u4Port];
    prHandles->ahRxNotifySema[u4Port] = _ahRxNotifySema[u4Port];
    prHandles->ahTxProtectSema[u4Port] = _ahTxProtectSema[u4Port];
    prHandles->ahRxProtectSema[u4Port] = _ahRxProtectSema[u4Port];
    prHandles->ahTxRingSema[u4Port] = _arTxSWFIFO[u4Port].h_sema_hdl;
    prHandles->ahRxRingSema[u4Port] = _arRxSWFIFO[u4Port].h_sema_hdl;
  }
  prHandles->hUartTxSema = _ahUartTxSema;
  prHandles->hUartTxEvent = hUartTxEvent;
  prHandles->hUart2TxThread = _hUart2TxThread;
  prHandles->hFileOpSema = _fileOp.hFileOpSema;
}

FILE_UART_OP_T* UART_DbgFileOp(VOID) { return &_fileOp; }

UINT32 UART_DbgFileWaitMs(UINT32 u4ReqLen, UINT32 u4RespLen) { return _u4FileWaitMs(u4ReqLen, u4RespLen); }

DRV_CB_REG_INFO_T UART_DbgNotifyInfo(UINT8 u1Port) {
  DRV_CB_REG_INFO_T rInfo = {NULL, NULL};
  CRIT_STATE_T u4CritState;

  if (u1Port <= UART_PORT_2) {
    u4CritState = x_crit_start();
    rInfo = _arRs232NfyInfo[u1Port];
    x_crit_end(u4CritState);
  }
  return rInfo;
}

INT32 UART_DbgInputMode(VOID) { return _i4InputFlag; }

VOID UART_DbgSetInputMode(INT32 i4Mode) { _i4InputFlag = i4Mode; }

INT32 UART_DbgInputToFactoryFlag(VOID) { return _i4InputToFactoryFlag; }

PF_DBG_INPUT_T UART_DbgInputCallback(VOID) { return _pfDbgInput; }

PF_DBG_INPUT_T UART_DbgFactoryCallback(VOID) { return _pfFactoryInput; }
