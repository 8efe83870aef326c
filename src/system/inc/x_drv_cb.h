/* Notification callbacks of drivers and the callback agent that delivers them. */
#ifndef X_DRV_CB_H
#define X_DRV_CB_H

#include "x_typedef.h"

/* A client's notification function: called by the callback agent as
 *   pf_cb_nfy_fct(pv_nfy_tag, pv_nfy_data)
 * where pv_nfy_tag is the tag the client registered and pv_nfy_data points to
 * the agent's copy of the notification record, valid for the call only. */
typedef VOID (*x_drv_cb_nfy_fct)(VOID* pv_nfy_tag, VOID* pv_nfy_data);

/* A client's registration; a NULL pf_cb_nfy_fct means no client. */
typedef struct _DRV_CB_REG_INFO_T {
  x_drv_cb_nfy_fct pf_cb_nfy_fct;
  VOID* pv_nfy_tag;
} DRV_CB_REG_INFO_T;

X_BEGIN_DECLS

/* Queues one notification and returns at once; never blocks, so it is safe in
 * interrupt context and while a critical section is held. The z_size bytes at
 * pv_nfy_data (at most 32) are copied before it returns. The agent thread
 * ("cb_agent") later calls pf_cb_nfy_fct(pv_nfy_tag, copy) in thread context,
 * one notification at a time, in the order they were queued; copy is NULL when
 * z_size is 0. A full queue, a record over 32 bytes, a NULL function or no
 * running agent drops the notification, counts it and reports it in the
 * kernel log. */
VOID vCBAgent_Cb_Nfy(x_drv_cb_nfy_fct pf_cb_nfy_fct, VOID* pv_nfy_tag, const VOID* pv_nfy_data,
                     UINT32 z_size);

X_END_DECLS

#endif /* X_DRV_CB_H */
