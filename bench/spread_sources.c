/* Preloaded into wrk by bench/web_bench: binds each new IPv4 connection to the next of several
 * loopback source addresses before it connects, so that the load comes from several clients
 * and not from one address that the server's per-address limit would hold to 16 connections.
 *
 * WEB_BENCH_SOURCES="127.0.124.1 8" spreads over 127.0.124.1 to 127.0.124.8. Connections to
 * anything but a loopback address, and sockets already bound, are left alone. Compiled by the
 * script with the system's C compiler; never part of the server. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

static atomic_uint next_source;

int connect(int fd, const struct sockaddr *to, socklen_t length) {
    static int (*real_connect)(int, const struct sockaddr *, socklen_t);
    if (!real_connect) {
        real_connect = (int (*)(int, const struct sockaddr *, socklen_t))dlsym(RTLD_NEXT, "connect");
    }
    const char *sources = getenv("WEB_BENCH_SOURCES");
    struct sockaddr_in bound;
    socklen_t bound_length = sizeof bound;
    if (sources && to->sa_family == AF_INET && length >= (socklen_t)sizeof(struct sockaddr_in) &&
        (ntohl(((const struct sockaddr_in *)to)->sin_addr.s_addr) >> 24) == 127 &&
        getsockname(fd, (struct sockaddr *)&bound, &bound_length) == 0 && bound.sin_port == 0) {
        char first[32];
        unsigned count = 0;
        struct in_addr base;
        if (sscanf(sources, "%31s %u", first, &count) == 2 && count > 0 && inet_pton(AF_INET, first, &base) == 1) {
            struct sockaddr_in from;
            memset(&from, 0, sizeof from);
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(ntohl(base.s_addr) + atomic_fetch_add(&next_source, 1) % count);
            bind(fd, (const struct sockaddr *)&from, sizeof from);
        }
    }
    return real_connect(fd, to, length);
}
