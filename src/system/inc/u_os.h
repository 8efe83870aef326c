/* Constants and types of the OS abstraction layer. */
#ifndef U_OS_H
#define U_OS_H

#include "u_handle.h"
#include "x_typedef.h"

/* Status codes: every status-returning call gives OSR_OK or a negative value. */
#define OSR_OK ((INT32)0)
#define OSR_FAIL ((INT32)-1)
#define OSR_INV_ARG ((INT32)-2)
#define OSR_INV_HANDLE ((INT32)-3)
#define OSR_NO_RESOURCE ((INT32)-4)
#define OSR_TIMEOUT ((INT32)-5)
#define OSR_WOULD_BLOCK ((INT32)-6)
#define OSR_NOT_ALLOWED ((INT32)-7)

typedef UINT32 X_SEMA_TYPE_T;
#define X_SEMA_TYPE_BINARY ((X_SEMA_TYPE_T)1)
#define X_SEMA_TYPE_MUTEX ((X_SEMA_TYPE_T)2)

typedef UINT32 X_SEMA_STATE_T;
#define X_SEMA_STATE_LOCK ((X_SEMA_STATE_T)0)
#define X_SEMA_STATE_UNLOCK ((X_SEMA_STATE_T)1)

typedef UINT32 X_SEMA_OPTION_T;
#define X_SEMA_OPTION_WAIT ((X_SEMA_OPTION_T)1)
#define X_SEMA_OPTION_NOWAIT ((X_SEMA_OPTION_T)2)

typedef UINT32 EV_GRP_EVENT_T;

typedef UINT32 EV_GRP_OPERATION_T;
#define X_EV_OP_CLEAR ((EV_GRP_OPERATION_T)1)
#define X_EV_OP_AND ((EV_GRP_OPERATION_T)2)
#define X_EV_OP_OR ((EV_GRP_OPERATION_T)3)
#define X_EV_OP_AND_CONSUME ((EV_GRP_OPERATION_T)4)
#define X_EV_OP_OR_CONSUME ((EV_GRP_OPERATION_T)5)

typedef UINT32 CRIT_STATE_T;

/* Interrupt handler: receives the vector number. */
typedef VOID (*x_os_isr_fct)(UINT16 ui2_vector_id);

/* Thread body: receives the thread's copy of the argument (NULL when the
 * argument size is 0). */
typedef VOID (*x_os_thread_main_fct)(VOID* pv_arg);

#endif /* U_OS_H */
