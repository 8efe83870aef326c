/* OS abstraction layer: semaphores, event groups, threads, interrupt
 * registration, critical sections, memory and string operations.
 *
 * Contexts: x_sema_unlock, x_ev_group_set_event and Assert may be called from
 * interrupt context and never block there. Every other status-returning call
 * is for thread context; a blocking call made from interrupt context or while
 * a critical section is held is reported through Assert and fails with
 * OSR_NOT_ALLOWED instead of blocking. */
#ifndef X_OS_H
#define X_OS_H

#include "u_os.h"

X_BEGIN_DECLS

/* Handles are non-zero; a handle that names no live object of the right kind
 * (never created, already deleted, another kind) gives OSR_INV_HANDLE.
 * Deleting an object wakes its waiters, which fail with OSR_INV_HANDLE. */

/* Semaphores. A binary semaphore holds at most one pending unlock; a mutex
 * is owned by the thread that locked it. ui4_init_value is X_SEMA_STATE_LOCK
 * or X_SEMA_STATE_UNLOCK (for a mutex, 1 means free; 0 means held by the
 * creator). Locking: X_SEMA_OPTION_WAIT blocks, X_SEMA_OPTION_NOWAIT gives
 * OSR_WOULD_BLOCK instead (and is allowed anywhere), x_sema_lock_timeout gives
 * OSR_TIMEOUT. A mutex's holder locking it again, or another thread unlocking
 * it, gets OSR_FAIL. */
INT32 x_sema_create(HANDLE_T* ph_sema_hdl, X_SEMA_TYPE_T e_type, UINT32 ui4_init_value);
INT32 x_sema_delete(HANDLE_T h_sema_hdl);
INT32 x_sema_lock(HANDLE_T h_sema_hdl, X_SEMA_OPTION_T e_option);
INT32 x_sema_lock_timeout(HANDLE_T h_sema_hdl, UINT32 ui4_time_ms);
INT32 x_sema_unlock(HANDLE_T h_sema_hdl);

/* Event groups. Setting: X_EV_OP_OR adds the bits and wakes waiters,
 * X_EV_OP_CLEAR removes them, X_EV_OP_AND keeps only them. Waiting: X_EV_OP_OR
 * until any wanted bit is set, X_EV_OP_AND until all are; *pe_events_got (may
 * be NULL) receives the wanted bits that are set; the _CONSUME forms then
 * clear exactly those bits. The timeout form gives OSR_TIMEOUT. */
INT32 x_ev_group_create(HANDLE_T* ph_ev_grp_hdl, const CHAR* ps_name, EV_GRP_EVENT_T e_init_events);
INT32 x_ev_group_delete(HANDLE_T h_ev_grp_hdl);
INT32 x_ev_group_set_event(HANDLE_T h_ev_grp_hdl, EV_GRP_EVENT_T e_event, EV_GRP_OPERATION_T e_op);
INT32 x_ev_group_wait_event(HANDLE_T h_ev_grp_hdl, EV_GRP_EVENT_T e_events_req,
                            EV_GRP_EVENT_T* pe_events_got, EV_GRP_OPERATION_T e_op);
INT32 x_ev_group_wait_event_timeout(HANDLE_T h_ev_grp_hdl, EV_GRP_EVENT_T e_events_req,
                                    EV_GRP_EVENT_T* pe_events_got, EV_GRP_OPERATION_T e_op,
                                    UINT32 ui4_time_ms);

/* Threads. The argument block (z_arg_size bytes at pv_arg) is copied for the
 * thread; with a size of 0 the body receives NULL. A thread ends when its body
 * returns. x_thread_join waits for that end and releases the handle. The
 * thread carries ps_name (its first 15 characters) as its system name. On the
 * host the stack is at least 1 MiB whatever z_stack_size says, and the
 * priority is recorded but not applied. */
INT32 x_thread_create(HANDLE_T* ph_th_hdl, const CHAR* ps_name, SIZE_T z_stack_size, UINT8 ui1_priority,
                      x_os_thread_main_fct pf_main_rtn, SIZE_T z_arg_size, VOID* pv_arg);
INT32 x_thread_join(HANDLE_T h_th_hdl);
VOID x_thread_delay(UINT32 ui4_delay_ms);

/* Interrupts. Installs pf_isr for the vector (NULL removes the handler) and
 * hands back the previous one through ppf_old_isr when that is not NULL.
 * Vectors run from 0 to 255 (OSR_INV_ARG above). When it returns, the old
 * handler is not running and will not be called again. */
INT32 x_reg_isr(UINT16 ui2_vec_id, x_os_isr_fct pf_isr, x_os_isr_fct* ppf_old_isr);

/* Critical sections: no interrupt handler runs between x_crit_start() and the
 * matching x_crit_end(state). They nest; x_crit_end restores the state that its
 * x_crit_start returned. Provided as variables holding function addresses. */
typedef CRIT_STATE_T (*x_crit_start_fct)(VOID);
typedef VOID (*x_crit_end_fct)(CRIT_STATE_T t_old_level);
extern x_crit_start_fct x_crit_start;
extern x_crit_end_fct x_crit_end;

/* Time: a millisecond tick counter (wraps at 2^32). */
UINT32 x_os_get_sys_tick(VOID);
UINT32 x_os_get_sys_tick_period(VOID);

/* Memory and strings, as the kernel's own. */
VOID* x_mem_alloc(SIZE_T z_size);
VOID x_mem_free(VOID* pv_mem_block);
VOID* x_memcpy(VOID* pv_to, const VOID* pv_from, SIZE_T z_len);
VOID* x_memset(VOID* pv_mem, UINT8 ui1_c, SIZE_T z_len);
SIZE_T x_strlen(const CHAR* ps_str);
CHAR* x_strncpy(CHAR* ps_to, const CHAR* ps_from, SIZE_T z_len);
INT32 x_snprintf(CHAR* ps_str, SIZE_T z_size, const CHAR* ps_format, ...)
    __attribute__((format(printf, 3, 4)));

X_END_DECLS

#endif /* X_OS_H */
