// SPDX-License-Identifier: GPL-2.0
/*
 * uart_fclient: a kernel client of drvuart's exported host-file functions,
 * for the VM's tests. At load it does what its parameters ask and prints one
 * result line; the load fails with a negative errno when the operation did,
 * so insmod's exit status tells.
 *
 *   insmod uart_fclient.ko op=write path=NAME bytes=N seed=S
 *       opens NAME on the host (uart-hostfs on uart2), writes N bytes of the
 *       seeded pattern and closes it: "uart_fclient: wrote N bytes to NAME"
 *   insmod uart_fclient.ko op=read path=NAME bytes=N seed=S
 *       opens NAME, checks its length is N, reads it, checks the pattern,
 *       the end of file and a read past it, and closes it:
 *       "uart_fclient: read N bytes from NAME, pattern ok"
 *   op=both       the write, then the read of the same file
 *   timeout_ms=MS the host's allowance per exchange (x_uart_fSetTimeout)
 *
 * A failure prints "uart_fclient: FUNCTION failed: CODE" (the driver's code)
 * or what differed, and the load returns the matching errno.
 *
 * The pattern: x = seed (1 when seed is 0); for each byte x ^= x << 13,
 * x ^= x >> 17, x ^= x << 5 (32-bit) and the byte is x's low eight bits.
 */
#define pr_fmt(fmt) "uart_fclient: " fmt

#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/string.h>
#include <linux/types.h>
#include <linux/vmalloc.h>

/*
 * The driver's exported host-file functions, as src/driver/uart2/uart_drv.h
 * declares them (HANDLE_T is a u32, BOOL a u8, the UINT32 results carry the
 * negative codes as their two's-complement values). That header needs the
 * driver's platform headers, which are not this module's; only the
 * prototypes are mirrored here.
 */
u32 x_uart_fopen(const char *ps_path, u32 *ph_file);
u32 x_uart_fclose(u32 h_file);
u32 x_uart_fread(u32 h_file, void *pv_data, u32 ui4_count, u32 *pui4_read);
u32 x_uart_fwrite(u32 h_file, const void *pv_data, u32 ui4_count, u32 *pui4_write);
s32 x_uart_feof(u32 h_file, u8 *pb_eof);
u32 x_uart_fGetlength(u32 h_file, u32 *pb_Length);
void x_uart_fSetTimeout(u32 ui4_ms);

#define UART_FILE_EOF_CODE (-5)

static char *op = "both";
module_param(op, charp, 0444);
MODULE_PARM_DESC(op, "write, read or both");
static char *path = "uart_fclient.bin";
module_param(path, charp, 0444);
MODULE_PARM_DESC(path, "the file's path on the host");
static uint bytes = 4096;
module_param(bytes, uint, 0444);
MODULE_PARM_DESC(bytes, "how many bytes to write or read");
static uint seed = 1;
module_param(seed, uint, 0444);
MODULE_PARM_DESC(seed, "the pattern's seed");
static uint timeout_ms;
module_param(timeout_ms, uint, 0444);
MODULE_PARM_DESC(timeout_ms, "the host's allowance per exchange in ms (0: the driver's)");

static void fill_pattern(u8 *buf, u32 n, u32 s)
{
	u32 x = s ? s : 1;
	u32 i;

	for (i = 0; i < n; i++) {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		buf[i] = (u8)x;
	}
}

/* The errno of one of the driver's host-file codes. */
static int code_errno(s32 code)
{
	switch (code) {
	case -1: return -EBADF;        /* no such handle, a bad argument */
	case -2: return -ENAMETOOLONG; /* a path the frame cannot carry */
	case -3: return -ENOENT;       /* the host refused the open */
	case -4: return -EIO;          /* the host refused the write or close */
	case -5: return -ENODATA;      /* at the end */
	case -6: return -ETIMEDOUT;    /* no answer in time */
	case -7: return -EPROTO;       /* a malformed answer */
	case -8: return -EIO;          /* the host could not read */
	default: return -EINVAL;
	}
}

static int failed(const char *what, u32 code)
{
	pr_err("%s failed: %d\n", what, (s32)code);
	return code_errno((s32)code);
}

static int do_write(void)
{
	u8 *buf;
	u32 h = 0, done = 0, r;
	int ret = 0;

	buf = vmalloc(bytes ? bytes : 1);
	if (!buf) {
		pr_err("no memory for %u bytes\n", bytes);
		return -ENOMEM;
	}
	fill_pattern(buf, bytes, seed);
	r = x_uart_fopen(path, &h);
	if (r) {
		ret = failed("x_uart_fopen", r);
		goto out;
	}
	r = x_uart_fwrite(h, buf, bytes, &done);
	if (r || done != bytes) {
		ret = r ? failed("x_uart_fwrite", r) : -EIO;
		if (!r)
			pr_err("x_uart_fwrite wrote %u of %u bytes\n", done, bytes);
		x_uart_fclose(h);
		goto out;
	}
	r = x_uart_fclose(h);
	if (r) {
		ret = failed("x_uart_fclose", r);
		goto out;
	}
	pr_info("wrote %u bytes to %s\n", bytes, path);
out:
	vfree(buf);
	return ret;
}

static int do_read(void)
{
	u8 *want, *got;
	u32 h = 0, len = 0, done = 0, more = 0, r, i;
	u8 eof = 0xff, probe[1];
	int ret = 0;

	want = vmalloc(bytes ? bytes : 1);
	got = vmalloc(bytes ? bytes : 1);
	if (!want || !got) {
		pr_err("no memory for %u bytes\n", bytes);
		ret = -ENOMEM;
		goto out;
	}
	fill_pattern(want, bytes, seed);
	memset(got, 0, bytes);
	r = x_uart_fopen(path, &h);
	if (r) {
		ret = failed("x_uart_fopen", r);
		goto out;
	}
	r = x_uart_fGetlength(h, &len);
	if (r || len != bytes) {
		if (r)
			ret = failed("x_uart_fGetlength", r);
		else
			pr_err("%s has %u bytes, not %u\n", path, len, bytes);
		ret = ret ? ret : -EMSGSIZE;
		goto close;
	}
	r = x_uart_fread(h, got, bytes, &done);
	if (r || done != bytes) {
		if (r)
			ret = failed("x_uart_fread", r);
		else
			pr_err("x_uart_fread read %u of %u bytes\n", done, bytes);
		ret = ret ? ret : -EIO;
		goto close;
	}
	for (i = 0; i < bytes; i++) {
		if (got[i] != want[i]) {
			pr_err("read %u bytes from %s, byte %u is %02x, not %02x\n", bytes, path, i, got[i],
			       want[i]);
			ret = -EBADMSG;
			goto close;
		}
	}
	/* At the end now: feof says so, and a further read is the end's code. */
	if (x_uart_feof(h, &eof) != 0 || eof != 1) {
		pr_err("x_uart_feof after the last byte: eof %u\n", eof);
		ret = -EIO;
		goto close;
	}
	r = x_uart_fread(h, probe, sizeof(probe), &more);
	if ((s32)r != UART_FILE_EOF_CODE) {
		pr_err("x_uart_fread past the end gave %d, not %d\n", (s32)r, UART_FILE_EOF_CODE);
		ret = -EIO;
		goto close;
	}
	r = x_uart_fclose(h);
	if (r) {
		ret = failed("x_uart_fclose", r);
		goto out;
	}
	pr_info("read %u bytes from %s, pattern ok\n", bytes, path);
	goto out;
close:
	x_uart_fclose(h);
out:
	vfree(got);
	vfree(want);
	return ret;
}

static int __init uart_fclient_init(void)
{
	int ret;

	if (timeout_ms)
		x_uart_fSetTimeout(timeout_ms);
	if (!strcmp(op, "write"))
		return do_write();
	if (!strcmp(op, "read"))
		return do_read();
	if (!strcmp(op, "both")) {
		ret = do_write();
		return ret ? ret : do_read();
	}
	pr_err("unknown op %s (write, read or both)\n", op);
	return -EINVAL;
}

static void __exit uart_fclient_exit(void)
{
}

module_init(uart_fclient_init);
module_exit(uart_fclient_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("client of drvuart's host-file functions and register-access start, for the VM's tests");
