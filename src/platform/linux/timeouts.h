/* Time-outs of the OS layer's waits in jiffies. A wait of ms milliseconds
 * sleeps whole jiffies (4 ms at HZ=250): rounded up, plus the one the clock
 * may be part-way through, so it never ends early. 0 asks only whether the
 * object is ready now. */
#ifndef DRVUART_LINUX_TIMEOUTS_H
#define DRVUART_LINUX_TIMEOUTS_H

#include <linux/jiffies.h>

static inline long drvuart_timeout_jiffies(u32 ms)
{
	unsigned long j;

	if (ms == 0)
		return 0;
	j = msecs_to_jiffies(ms);
	if (j >= MAX_SCHEDULE_TIMEOUT - 1)
		return MAX_SCHEDULE_TIMEOUT - 1;
	return (long)j + 1;
}

#endif /* DRVUART_LINUX_TIMEOUTS_H */
