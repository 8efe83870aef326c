// (being written)
#include "uart_drv.h"
