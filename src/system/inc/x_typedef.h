/* Scalar types of the platform. Every width is fixed so that records keep
 * the same layout on the 32-bit target and on a 64-bit host.
 *
 * Flavours: the host build uses the C library's headers. DRVUART_KERNEL
 * selects the kernel module's flavour of these headers: no C library, no
 * threads library. Within it, the driver's C++ sees the compiler's own
 * freestanding headers, and the Linux platform layer (kernel C, __KERNEL__)
 * sees the kernel's; X_KERNEL_LAYER marks the latter, which sees the
 * driver's kernel-side types under names of their own (x_kernel.h), since
 * the kernel's headers own the plain ones. */
#ifndef X_TYPEDEF_H
#define X_TYPEDEF_H

#if defined(DRVUART_KERNEL) && defined(__KERNEL__)
#define X_KERNEL_LAYER 1
#include <linux/types.h>
#else
#include <stddef.h>
#include <stdint.h>
#endif

/* The tag of a record the kernel's headers also name (file, inode,
 * file_operations, module, mutex), as the including code sees it. */
#ifdef X_KERNEL_LAYER
#define X_KTAG(tag) drv_##tag
#else
#define X_KTAG(tag) tag
#endif

typedef uint8_t BYTE;
typedef uint8_t UCHAR;
typedef uint8_t UINT8;
typedef char CHAR;
typedef uint16_t UINT16;
typedef int16_t INT16;
typedef uint32_t UINT32;
typedef int32_t INT32;
typedef uint64_t UINT64;
typedef int64_t INT64;
typedef int8_t INT8;
typedef size_t SIZE_T;
typedef void VOID;

/* BOOL is one byte, not a machine word: records that carry it keep their size. */
typedef UINT8 BOOL;

#ifndef TRUE
#define TRUE ((BOOL)1)
#endif
#ifndef FALSE
#define FALSE ((BOOL)0)
#endif
#ifndef NULL
#define NULL 0
#endif

#ifdef __cplusplus
#define X_EXTERN_C extern "C"
#define X_BEGIN_DECLS extern "C" {
#define X_END_DECLS }
#else
#define X_EXTERN_C extern
#define X_BEGIN_DECLS
#define X_END_DECLS
#endif

#endif /* X_TYPEDEF_H */
