/* The module and its character device "drvuart".
 *
 * Loading registers the device and starts the driver core; each open file
 * selects a port with a control command and then reads and writes up to 1024
 * bytes per call, through the port's rings or character by character by
 * polling, as the file's mode says.
 *
 * The setting records are shared by every process that has the device open.
 * One lock, _rUartSettingLock, serialises every access to them: above all the
 * test-and-increment of m_iOpenTimes in the port selection and its decrement
 * at release, so that two processes can never both hold a port, and also the
 * short updates by the other commands and the copy of the current setting
 * that a read or write takes. It is a kernel mutex defined with the module's
 * data, so it exists from the moment of loading with no creation step that
 * could fail. It is never held across a transfer, a polled wait or a call
 * into the driver core, so a slow reader never holds up another file's
 * control command. */
#include "uart_mod.h"

#include "uart2_drv.h"
#include "uart_drv.h"
#include "uart_drv_dbg.h"
#include "uart_hw.h"
#include "x_dbg_drv.h"
#include "x_kernel.h"
#include "x_module.h"
#include "x_os.h"

#define UART_MSG_NOT_SET "<6>[UART]may be you have not setting the uart port number,pls set port number firstly !\n"

static UART_SETTING g_rUartSeting[UART_PORT_NUM];
static UART_SETTING g_rUartUnGroupSetting;
static DEFINE_MUTEX(_rUartSettingLock);

static int k_uart_open(struct inode* inode, struct file* file);
static int k_uart_release(struct inode* inode, struct file* file);
static ssize_t k_uart_read(struct file* file, char __user* buf, size_t size, loff_t* ppos);
static ssize_t k_uart_write(struct file* file, const char __user* buf, size_t size, loff_t* ppos);
static int k_uart_flush(struct file* file, fl_owner_t id);
static int k_uart_ioctl(struct inode* inode, struct file* file, unsigned int cmd, unsigned long arg);

static const struct file_operations uart_fops = {
    .owner = THIS_MODULE,
    .llseek = NULL,
    .read = k_uart_read,
    .write = k_uart_write,
    .poll = NULL,
    .ioctl = k_uart_ioctl,
    .mmap = NULL,
    .open = k_uart_open,
    .flush = k_uart_flush,
    .release = k_uart_release,
};

/* ------------------------------------------------------------ settings */

static VOID _UartLock(VOID) { mutex_lock(&_rUartSettingLock); }

static VOID _UartUnlock(VOID) { mutex_unlock(&_rUartSettingLock); }

/* The record a file works with; the lock must be held. */
static UART_SETTING* _UartCurSetting(const struct file* file)
{
  if (file != NULL && file->private_data != NULL) {
    return (UART_SETTING*)file->private_data;
  }
  return &g_rUartUnGroupSetting;
}

/* The ungrouped defaults: port 1, mode RX_TX_ISR, 115200; its count and
 * time-out stay as they are. The lock must be held. */
static VOID _UartSetUnGroupDefaults(VOID)
{
  g_rUartUnGroupSetting.m_bPort = UART_PORT_1;
  g_rUartUnGroupSetting.m_bMode = (BYTE)RX_TX_ISR;
  g_rUartUnGroupSetting.m_eBaudrate = RS_232_SPEED_115200;
}

/* A copy of the file's current setting, for a transfer that must not hold
 * the lock while it waits; TRUE when the file is attached to a port. Both
 * come from one look under the lock, so a selection made meanwhile by
 * another thread of the process cannot part the not-set message from the
 * record the transfer uses. */
static BOOL _UartSnapshot(const struct file* file, UART_SETTING* prCopy)
{
  BOOL fgAttached;

  _UartLock();
  fgAttached = (BOOL)((file != NULL) && (file->private_data != NULL));
  *prCopy = *_UartCurSetting(file);
  _UartUnlock();
  return fgAttached;
}

VOID UART_ModGetSettings(UART_SETTING* arSettings, UART_SETTING* prUnGroup)
{
  _UartLock();
  if (arSettings != NULL) {
    x_memcpy(arSettings, g_rUartSeting, sizeof(g_rUartSeting));
  }
  if (prUnGroup != NULL) {
    *prUnGroup = g_rUartUnGroupSetting;
  }
  _UartUnlock();
}

/* ------------------------------------------------------------ transfers */

/* Writes through the given setting: by polling in modes 0 and 2, through the
 * port's transmit ring otherwise. */
static ssize_t _UartWriteWith(const UART_SETTING* prSetting, const char __user* buf, size_t size)
{
  UINT8 au1Buf[UART_TRANSFER_MAX];
  size_t i;

  x_memset(au1Buf, 0, sizeof(au1Buf));
  if ((size == 0) || (size > UART_TRANSFER_MAX)) {
    UTIL_Printf("<6>Invalid data size = %d !\n", (int)size);
    return -1;
  }
  if (copy_from_user(au1Buf, buf, size) != 0) {
    return -EFAULT;
  }
  if ((prSetting->m_bMode == (BYTE)RX_TX_POLLING) || (prSetting->m_bMode == (BYTE)RX_ISR_TX_POLLING)) {
    for (i = 0; i < size; i++) {
      if (SerPollSendChar(prSetting->m_bPort, au1Buf[i], prSetting->m_timeout) == -1) {
        UTIL_Printf("<6>UART%d write data timeout<timeout is %d> !\n", (int)prSetting->m_bPort,
                    (int)prSetting->m_timeout);
        return (ssize_t)i;
      }
    }
    return (ssize_t)size;
  }
  return (ssize_t)UART_Write(prSetting->m_bPort, au1Buf, (UINT32)size, FALSE);
}

static ssize_t k_uart_write(struct file* file, const char __user* buf, size_t size, loff_t* ppos)
{
  UART_SETTING rSetting;

  (void)ppos;
  if (!_UartSnapshot(file, &rSetting) && (file != NULL)) {
    UTIL_Printf(UART_MSG_NOT_SET);
  }
  return _UartWriteWith(&rSetting, buf, size);
}

static ssize_t k_uart_read(struct file* file, char __user* buf, size_t size, loff_t* ppos)
{
  UINT8 au1Buf[UART_TRANSFER_MAX];
  UART_SETTING rSetting;
  UINT32 u4Count = 0;
  INT16 i2Char;

  (void)ppos;
  if (!_UartSnapshot(file, &rSetting)) {
    UTIL_Printf(UART_MSG_NOT_SET);
  }
  x_memset(au1Buf, 0, sizeof(au1Buf));
  if ((size == 0) || (size > UART_TRANSFER_MAX)) {
    UTIL_Printf("<6>Invalid data size = %d !\n", (int)size);
    return -1;
  }
  /* A byte taken from the port cannot be put back, so a destination that
   * cannot take the whole request is refused before anything is taken. */
  if (!access_ok(VERIFY_WRITE, buf, size)) {
    return -EFAULT;
  }
  if (rSetting.m_bMode == (BYTE)RX_TX_POLLING) {
    while (u4Count < size) {
      i2Char = SerPollReceiveChar(rSetting.m_bPort, rSetting.m_timeout);
      if (i2Char == -1) {
        UTIL_Printf("<6>UART%d read data timeout<timeout is %d> !\n", (int)rSetting.m_bPort,
                    (int)rSetting.m_timeout);
        break;
      }
      au1Buf[u4Count] = (UINT8)(i2Char & 0xff);
      u4Count++;
    }
  } else {
    u4Count = UART_Read(rSetting.m_bPort, au1Buf, (UINT32)size, FALSE);
  }
  if (copy_to_user(buf, au1Buf, u4Count) != 0) {
    return -EFAULT;
  }
  return (ssize_t)u4Count;
}

/* ------------------------------------------------------------ open, release */

static int k_uart_open(struct inode* inode, struct file* file)
{
  (void)inode;
  UART_HwInit();
  _UartLock();
  _UartSetUnGroupDefaults();
  _UartUnlock();
  file->private_data = NULL;
  return 0;
}

static int k_uart_release(struct inode* inode, struct file* file)
{
  UART_SETTING* prSetting;

  (void)inode;
  if (file == NULL) {
    return -1;
  }
  _UartLock();
  prSetting = (UART_SETTING*)file->private_data;
  if (prSetting == NULL) {
    _UartUnlock();
    UTIL_Printf(UART_MSG_NOT_SET);
    return -1;
  }
  if (prSetting->m_iOpenTimes == 0) {
    _UartUnlock();
    UTIL_Printf("<6>[UART]port have not been open, cannot close!\n");
    return UART_MOD_ERR_PORT_BUSY;
  }
  prSetting->m_iOpenTimes--;
  prSetting->m_timeout = 0;
  _UartUnlock();
  return 0;
}

static int k_uart_flush(struct file* file, fl_owner_t id)
{
  (void)file;
  (void)id;
  return 0;
}

/* ------------------------------------------------------------ control */

/* Command 1. For a file already attached: the same port again is refused; a
 * port held by another file is refused with nothing changed; a free port
 * first detaches the file from its own record, as a release would, so that
 * record is free for the next selection and keeps naming its own port. */
static int _UartSetPort(struct file* file, unsigned long arg)
{
  UINT8 u1Port = (UINT8)(arg & 0xff);
  UART_SETTING* prCur;
  UART_SETTING* prNew;

  if (u1Port > UART_PORT_2) {
    UTIL_Printf("<6>Set uart port: uart%d not exist!! pls reset the port number! \n", (int)u1Port);
    return UART_MOD_ERR_NO_PORT;
  }
  _UartLock();
  prCur = _UartCurSetting(file);
  prNew = &g_rUartSeting[u1Port];
  if (prCur == &g_rUartUnGroupSetting) {
    prCur->m_bPort = u1Port;
  }
  if ((prCur == prNew) || (prNew->m_iOpenTimes != 0)) {
    _UartUnlock();
    UTIL_Printf("<6>Port%d have been open! \n", (int)u1Port);
    return UART_MOD_ERR_PORT_BUSY;
  }
  if ((prCur != &g_rUartUnGroupSetting) && (prCur->m_iOpenTimes != 0)) {
    prCur->m_iOpenTimes--;
    prCur->m_timeout = 0;
  }
  prNew->m_bPort = u1Port;
  prNew->m_bMode = prCur->m_bMode;
  prNew->m_eBaudrate = prCur->m_eBaudrate;
  prNew->m_iOpenTimes++;
  file->private_data = prNew;
  _UartUnlock();
  UTIL_Printf("<6>Set uart port: uart%d \n", (int)u1Port);
  return 0;
}

/* Command 16: a polled write of a user buffer to the debug port. */
static int _UartWriteMultiData(struct file* file, unsigned long arg)
{
  RS_232_MULTI_DATA_INFO_USER_T rInfo;
  UART_SETTING rTemp;
  BOOL fgAttached;

  if (copy_from_user(&rInfo, (const void __user*)arg, sizeof(rInfo)) != 0) {
    return -EFAULT;
  }
  _UartLock();
  fgAttached = (BOOL)((file != NULL) && (file->private_data != NULL));
  if (fgAttached) {
    /* The file's own record keeps its port and mode: the write goes through
     * a setting of its own with the file's time-out. */
    x_memset(&rTemp, 0, sizeof(rTemp));
    rTemp.m_bPort = UART_PORT_0;
    rTemp.m_bMode = (BYTE)RX_TX_POLLING;
    rTemp.m_timeout = ((UART_SETTING*)file->private_data)->m_timeout;
  } else {
    g_rUartUnGroupSetting.m_bMode = (BYTE)RX_TX_POLLING;
    g_rUartUnGroupSetting.m_bPort = UART_PORT_0;
  }
  _UartUnlock();
  if (fgAttached) {
    (void)_UartWriteWith(&rTemp, (const char __user*)(uintptr_t)rInfo.pui1_data, rInfo.z_data_len);
  } else {
    (void)k_uart_write(NULL, (const char __user*)(uintptr_t)rInfo.pui1_data, rInfo.z_data_len, NULL);
  }
  return 0;
}

static int k_uart_ioctl(struct inode* inode, struct file* file, unsigned int cmd, unsigned long arg)
{
  RS_232_SETUP_INFO_T rSetup;
  UART_SETTING* prCur;
  UINT8 u1Port;
  UINT8 u1Value;
  RS_232_SPEED_T eSpeed;

  (void)inode;
  switch (cmd) {
    case UART_IOCTL_SET_PORT:
      return _UartSetPort(file, arg);

    case UART_IOCTL_SET_MODE:
      u1Value = (UINT8)(arg & 0xff);
      _UartLock();
      _UartCurSetting(file)->m_bMode = u1Value;
      _UartUnlock();
      UTIL_Printf("<6>Set uart mode:  %d \n", (int)u1Value);
      return 0;

    case UART_IOCTL_SET_MODE_EX:
      if (arg <= (unsigned long)RX_TX_ISR_INDEPENDENT) {
        _UartLock();
        _UartCurSetting(file)->m_bMode = (BYTE)arg;
        _UartUnlock();
        UTIL_Printf("<6>Set uart mode_ex:  %d \n", (int)arg);
      } else {
        UTIL_Printf("<6>SET INVALID MODE(%d)!  \n", (int)arg);
      }
      return 0;

    case UART_IOCTL_SET_BAUDRATE:
      _UartLock();
      prCur = _UartCurSetting(file);
      prCur->m_eBaudrate = (RS_232_SPEED_T)(UINT32)arg;
      eSpeed = prCur->m_eBaudrate;
      u1Port = prCur->m_bPort;
      _UartUnlock();
      UART_HwSetBaudRate(u1Port, (UINT8)(arg & 0xff));
      UTIL_Printf("<6>Set uart baudrate:  %d \n", (int)eSpeed);
      return 0;

    case UART_IOCTL_SET_PIN:
      _UartLock();
      u1Port = _UartCurSetting(file)->m_bPort;
      _UartUnlock();
      UART_HwSelectPin(u1Port, (UART_PIN_GRP_T)(UINT32)arg);
      UTIL_Printf("<6>Set uart pin value:  %d \n", (int)arg);
      return 0;

    case UART_IOCTL_SET_TX:
      UTIL_Printf("<6>Set uart tx:  %d \n", (int)(UINT8)(arg & 0xff));
      return 0;

    case UART_IOCTL_WRITE_MULTI_DATA:
      return _UartWriteMultiData(file, arg);

    case UART_IOCTL_PURGE:
      _UartLock();
      u1Port = _UartCurSetting(file)->m_bPort;
      _UartUnlock();
      UART_PurgeRxClean(u1Port);
      UART_PurgeTxClean(u1Port);
      return 0;

    case UART_IOCTL_SET_PARAMETER:
      if (copy_from_user(&rSetup, (const void __user*)arg, sizeof(rSetup)) != 0) {
        return -EFAULT;
      }
      _UartLock();
      u1Port = _UartCurSetting(file)->m_bPort;
      _UartUnlock();
      (void)UART_SetParameter(u1Port, &rSetup);
      return 0;

    case UART_IOCTL_GET_PARAMETER:
      _UartLock();
      u1Port = _UartCurSetting(file)->m_bPort;
      _UartUnlock();
      x_memset(&rSetup, 0, sizeof(rSetup));
      (void)UART_GetParameter(u1Port, &rSetup);
      if (copy_to_user((void __user*)arg, &rSetup, sizeof(rSetup)) != 0) {
        return -EFAULT;
      }
      return 0;

    case UART_IOCTL_SET_TIMEOUT:
      _UartLock();
      _UartCurSetting(file)->m_timeout = (UINT32)arg;
      _UartUnlock();
      return 0;

    default:
      return 0;
  }
}

/* ------------------------------------------------------------ load, unload */

static int drvuart_init(void)
{
  int i4Ret;

  /* The records are zero here: every load maps a fresh image. */
  i4Ret = register_chrdev(UART_DEV_MAJOR, UART_DEV_NAME, &uart_fops);
  /* The core's interrupt handlers and thread run module code: start them
   * only when the load is going to succeed. */
  if (i4Ret == 0) {
    (void)UART_Init();
  }
  _UartLock();
  _UartSetUnGroupDefaults();
  _UartUnlock();
  if (i4Ret != 0) {
    UTIL_Printf("<3>Unable to register \"uart driver\" misc device\n");
  } else {
    UTIL_Printf("<6>uart device init success\n");
  }
  return i4Ret;
}

static void drvuart_exit(void)
{
  /* The word protocol's handler is module code: it goes first. */
  vUart2RegAccessStop();
  (void)UART_Uninit(0);
  /* Nothing the module made may outlive its image. */
  (void)_SWFifoUninit();
  unregister_chrdev(UART_DEV_MAJOR, UART_DEV_NAME);
  UTIL_Printf("<6>uart device uninit sucess!\n");
}

module_init(drvuart_init);
module_exit(drvuart_exit);
MODULE_DESCRIPTOR(drvuart_module, UART_DEV_NAME);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("serial port driver of the SoC serial block: device \"drvuart\"");

EXPORT_SYMBOL(UART_Init);
EXPORT_SYMBOL(UART_Uninit);
EXPORT_SYMBOL(x_uart_fopen);
EXPORT_SYMBOL(x_uart_fclose);
EXPORT_SYMBOL(x_uart_fread);
EXPORT_SYMBOL(x_uart_fwrite);
EXPORT_SYMBOL(x_uart_feof);
EXPORT_SYMBOL(x_uart_fGetlength);
EXPORT_SYMBOL(x_uart_fSetTimeout);
/* The board's view of the rings (its stats command). */
EXPORT_SYMBOL(UART_DbgInitialed);
EXPORT_SYMBOL(UART_DbgRingStats);
