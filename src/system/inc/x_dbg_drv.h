/* Debug services: the assertion report, the kernel log print and the type of
 * the debug-console input callback. */
#ifndef X_DBG_DRV_H
#define X_DBG_DRV_H

#include "x_typedef.h"

/* Debug-console input callback; the argument is one input character (0..255). */
typedef VOID (*PF_DBG_INPUT_T)(INT32 i4Char);

X_BEGIN_DECLS

/* Reports a failed expression with its source path and line. It returns, and
 * the caller goes on with its next step. Safe in interrupt context. */
VOID Assert(const CHAR* szExpress, const CHAR* szFile, INT32 i4Line);

/* printf-style output to the kernel log. A "<N>" prefix is part of the text. */
INT32 UTIL_Printf(const CHAR* format, ...) __attribute__((format(printf, 1, 2)));

X_END_DECLS

/* Checks an expression and reports it by its own text when it is false. The
 * expression is always evaluated: there is no build in which it is skipped. */
#define ASSERT(expr)                                   \
  do {                                                 \
    if (!(expr)) {                                     \
      Assert(#expr, __FILE__, (INT32)__LINE__);        \
    }                                                  \
  } while (0)

/* The same, for a status call that must return OSR_OK: VERIFY(x_sema_unlock(h) == OSR_OK).
 * It stringifies its own argument: passing it on to ASSERT would expand the
 * macros in it first, and the report would read "((INT32)0)" for OSR_OK. */
#define VERIFY(expr)                                   \
  do {                                                 \
    if (!(expr)) {                                     \
      Assert(#expr, __FILE__, (INT32)__LINE__);        \
    }                                                  \
  } while (0)

#endif /* X_DBG_DRV_H */
