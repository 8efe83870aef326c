// SPDX-License-Identifier: GPL-2.0
/*
 * The C++ half of the self-test's trace probe (its parameter trace_warn):
 * C++ built by the driver's own rule with the driver's own flags, whose
 * frames a WARN from below must be walked through for its trace to reach
 * the C that called in, as a WARN or oops under any driver function must.
 * The C half passes the function that WARNs.
 */

namespace drvuart_trace {

// A second C++ frame below the entry. Neither inlined, cloned nor a tail
// call (the result is used after the call), so both frames are on the
// stack when the WARN's trace is taken.
[[gnu::noipa]] int nested_frame(int (*warn)(int depth), int depth)
{
	const int seen = warn(depth + 1);
	return seen + depth;
}

}  // namespace drvuart_trace

extern "C" [[gnu::noipa]] int layer_selftest_cxx_probe(int (*warn)(int depth))
{
	return drvuart_trace::nested_frame(warn, 1) + 1;
}
