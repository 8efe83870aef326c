// SPDX-License-Identifier: GPL-2.0
/*
 * The two run-time helpers of the ARM EABI that the compiler calls for a
 * 64-bit division and that the kernel leaves out on purpose (its own code
 * divides with do_div): the driver's C++ divides 64-bit values, so the
 * module brings them. Both return the quotient in r0:r1 and the remainder
 * in r2:r3, which C cannot express: a short entry in assembly passes a
 * place for the remainder to the C half and loads it from there.
 * A division by zero gives 0 and the dividend as the remainder.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": aeabi: " fmt

#include <linux/math64.h>
#include <linux/types.h>

u64 drvuart_uldivmod(u64 n, u64 d, u64 *rem);
s64 drvuart_ldivmod(s64 n, s64 d, s64 *rem);

u64 drvuart_uldivmod(u64 n, u64 d, u64 *rem)
{
	if (d == 0) {
		*rem = n;
		return 0;
	}
	return div64_u64_rem(n, d, rem);
}

s64 drvuart_ldivmod(s64 n, s64 d, s64 *rem)
{
	s64 q;

	if (d == 0) {
		*rem = n;
		return 0;
	}
	q = div64_s64(n, d);
	*rem = n - q * d;	/* truncated division: the remainder takes n's sign */
	return q;
}

#define DRVUART_DIVMOD_ENTRY(name, helper)					\
	asm(".text\n"								\
	    ".global " #name "\n"						\
	    ".type " #name ", %function\n"					\
	    ".arm\n"								\
	    #name ":\n"								\
	    "	push	{r4, lr}\n"						\
	    "	sub	sp, sp, #16\n"						\
	    "	add	r4, sp, #8\n"						\
	    "	str	r4, [sp]\n"						\
	    "	bl	" #helper "\n"						\
	    "	ldrd	r2, r3, [sp, #8]\n"					\
	    "	add	sp, sp, #16\n"						\
	    "	pop	{r4, pc}\n"						\
	    ".size " #name ", . - " #name "\n")

DRVUART_DIVMOD_ENTRY(__aeabi_uldivmod, drvuart_uldivmod);
DRVUART_DIVMOD_ENTRY(__aeabi_ldivmod, drvuart_ldivmod);
