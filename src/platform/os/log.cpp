// The layer's log. Assert and UTIL_Printf are the board's kernel log
// (board/kernel_log.cpp), which the driver and the board report through as
// well, so nothing is defined here. The layer reports each fault beside the
// check that finds it: through Assert a caller's fault (a blocking call
// where waiting is impossible, in refuse_blocking of os_layer.cpp;
// unbalanced critical sections; a thread joining itself or ending inside a
// critical section; a module's objects left at its unload), and through
// UTIL_Printf one "os: " line for what the host does differently (no
// real-time scheduling, a thread that cannot start or was never joined, a
// raise of a vector the controller does not have).
