/* Handles of OS-layer objects: 32-bit numbers, 0 means "no object". */
#ifndef U_HANDLE_H
#define U_HANDLE_H

#include "x_typedef.h"

typedef UINT32 HANDLE_T;

#define NULL_HANDLE ((HANDLE_T)0)

#endif /* U_HANDLE_H */
