/* LD_PRELOAD shim: a pseudo-terminal has no modem-status lines, so TIOCMGET on one fails. This
 * makes it report a 1PPS pulse instead: the line named by ORB_PPS_SHIM_LINE ("ri", the default, or
 * "cts") is high for the first ORB_PPS_SHIM_WIDTH_MS milliseconds (default 100) of every
 * wall-clock second. Only descriptors that are terminals are touched; everything else passes. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

typedef int (*ioctl_fn)(int, unsigned long, ...);

static int pulse_bit(void)
{
    const char* line = getenv("ORB_PPS_SHIM_LINE");
    return line && strcmp(line, "cts") == 0 ? TIOCM_CTS : TIOCM_RNG;
}

static long pulse_width_ns(void)
{
    const char* width = getenv("ORB_PPS_SHIM_WIDTH_MS");
    long ms = width ? atol(width) : 100;
    return (ms > 0 && ms < 1000 ? ms : 100) * 1000000L;
}

int ioctl(int fd, unsigned long request, ...)
{
    static ioctl_fn real_ioctl;
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (!real_ioctl)
        real_ioctl = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");

    int result = real_ioctl(fd, request, arg);
    if (request != TIOCMGET || result == 0 || !arg || !isatty(fd))
        return result;

    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    *(int*)arg = now.tv_nsec < pulse_width_ns() ? pulse_bit() : 0;
    errno = 0;
    return 0;
}
