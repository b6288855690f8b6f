/* VtOncRpc30: the ONC RPC and XDR interface for the host libraries.
 *
 * Include this header, never <rpc/rpc.h> alone, and link the target VtOncRpc30. The
 * interface is that of libtirpc (declared by its headers, included here) with these
 * functions replaced by this library's own, which callers get through the link:
 *   clnt_create, clnttcp_create   reserved local port, 1 s connection limit, portmapper
 *                                 asked over TCP, total time-out 25 s
 *   clnt_broadcast                only to 255.255.255.255, port 111
 *   xdr_string                    refuses to allocate 1 MiB or more when decoding
 *   xprt_register                 at most 64 sockets in the read set
 *   svc_run                       refuses a pipe transport ("svc_run: - select failed"):
 *                                 its socket number 0 is no socket; serve it by svc_getreq(1)
 *   authunix_create_default       host name, uid 0, gid 0, one group 0
 *   get_myaddress                 the host name's first IPv4 address, port 111
 *   clnt_perror, clnt_perrno, clnt_pcreateerror   texts go to the report channel
 *   getrpcbyname, getrpcbynumber  "$SystemRoot/system32/drivers/etc/rpc"
 *   bcopy, bzero, bcmp            bcmp answers 0 or 1
 * libtirpc's own code keeps calling its own versions of these. xdrrec_create needs no
 * replacement: libtirpc's already makes record buffers below 100 bytes 4000 bytes.
 *
 * Added here: the socket-layer reference count, named-pipe transports, multicall and
 * limited broadcast. Diagnostics go to the report channel: warning entries of the event
 * source "rpc.dll" in the event log. */
#ifndef VTONCRPC_VTONCRPC_H
#define VTONCRPC_VTONCRPC_H

#include <netdb.h>
#include <netinet/in.h>
#include <rpc/pmap_clnt.h>
#include <rpc/pmap_prot.h>
#include <rpc/pmap_rmt.h>
#include <rpc/rpc.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VTRPC_API __attribute__((visibility("default")))

/* Socket layer: every user calls rpc_nt_init before its first RPC operation and
 * rpc_nt_exit once for each successful rpc_nt_init. Starting the layer makes a broken
 * connection an error return instead of SIGPIPE (when the process had SIGPIPE at its
 * default); the last stop puts that back. */
VTRPC_API int rpc_nt_init(void); /* 0, or -1 when the layer could not be started */
VTRPC_API int rpc_nt_exit(void); /* 0, or the layer's stop result */

/* Named pipes: one RPC message per pipe message, no record marking. A pipe named N is
 * "\\.\pipe\N" (255 characters at most); here a SEQPACKET socket in a directory of the
 * user's own (mode 0700). */
#define VTRPC_PIPE_BUFSIZE 8800u
VTRPC_API CLIENT *clntpipe_create(const char *name, rpcprog_t program, rpcvers_t version);
VTRPC_API CLIENT *clntpipe_bufcreate(const char *name, rpcprog_t program, rpcvers_t version, u_int sendsz,
                                     u_int recvsz);
/* Blocks until a client has connected. Served by svc_getreq(1) (socket number 0), one
 * request a call. A process has one reachable pipe transport: creating another one
 * closes the previous one, whose handle then only answers svc_destroy. */
VTRPC_API SVCXPRT *svcpipe_create(const char *name);
VTRPC_API SVCXPRT *svcpipe_bufcreate(const char *name, u_int sendsz, u_int recvsz);

/* Many targets: the call travels as the portmapper's indirect call (program 100000,
 * version 2, procedure 5). The callback gets every answer's decoded results and the
 * sender, whose port is the one the answer names; results are freed after it returns.
 * A true answer asks to stop gathering. A null callback returns right after sending. */
#define VTRPC_MULTICALL_MAX_ADDRESSES 20u
typedef bool_t (*multicall_resultproc_t)(caddr_t results, struct sockaddr_in *sender);

/* addresses: IPv4, network byte order; port in host byte order. Gathering ends when
 * every address has answered, or about one second after the last answer (always so
 * when an address is a broadcast address). timeout_ms is accepted and not used. */
VTRPC_API enum clnt_stat clnt_multicall(u_short port, u_int count, const in_addr_t *addresses, rpcprog_t program,
                                        rpcvers_t version, rpcproc_t procedure, xdrproc_t xargs, caddr_t args,
                                        xdrproc_t xresults, caddr_t results, multicall_resultproc_t eachresult,
                                        uint32_t timeout_ms);

/* The argument record of clnt_limited_broadcast begins with this header; the call fills
 * it in (host byte order) before encoding the record with xargs. */
typedef struct vtrpc_broadcast_header {
  uint32_t xid;
  uint16_t port; /* local UDP port the request leaves from */
} vtrpc_broadcast_header;

/* Sends once to 255.255.255.255 port 111, waits wait_ms, then takes what has arrived. */
VTRPC_API enum clnt_stat clnt_limited_broadcast(rpcprog_t program, rpcvers_t version, rpcproc_t procedure,
                                                xdrproc_t xargs, caddr_t args, xdrproc_t xresults, caddr_t results,
                                                multicall_resultproc_t eachresult, uint32_t wait_ms);

#ifdef __cplusplus
}
#endif

#endif
