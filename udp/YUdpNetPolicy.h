#ifndef YELVO_UDP_YUDPNETPOLICY_H
#define YELVO_UDP_YUDPNETPOLICY_H

// Where the UDP handlers send multicast and broadcast, and how they make
// their addresses and sockets. Internal; not exported.
//
// The rule: a handler whose local address (ServerAdd for the proactor, the
// host name's address for the reactor) lies in 127.0.0.0/8 opens and joins
// multicast on the interface "lo" and broadcasts to 127.255.255.255; any
// other local address keeps the defaults (no interface named, and
// 255.255.255.255). Multicast loop-back stays on, so an endpoint hears its
// own multicast and broadcast sends. The library reads no environment or
// file for this: tests force the loopback choice with the setter below
// before they open any broadcast or multicast endpoint.
//
// Thread safety: every function may be called from any thread.

#include <ace/INET_Addr.h>
#include <ace/SOCK_Dgram.h>

#include <cstddef>

namespace yelvo_internal
{
// true: every handler takes the loopback choice, whatever its local address.
void SetUdpLoopbackForTest(bool forced);
// Replaces the host name the handlers read (null: the real one again).
void SetHostNameForTest(const char* name);
}  // namespace yelvo_internal

namespace yelvo_udp
{
enum
{
  // The largest UDP payload over IPv4.
  MAX_DATAGRAM = 65507,
  // Receive buffers hold any datagram whole, so none is ever cut.
  RECEIVE_BUFFER = 65536
};

// addr = (port, host) as IPv4 only: ACE's default family on Debian maps a
// name to a v4-mapped IPv6 address that an AF_INET socket cannot use.
// 0, or -1 (errno set) when host is not an IPv4 address or name.
int MakeAddr(ACE_INET_Addr& addr, unsigned short port, const char* host);
// addr = (port, INADDR_ANY).
void MakeAnyAddr(ACE_INET_Addr& addr, unsigned short port);

// The loopback choice for a handler whose local address is local.
bool UseLoopback(const ACE_INET_Addr& local);
// "lo" with the loopback choice, else null (no interface named).
const char* MulticastInterface(bool loopback);
// "127.255.255.255" with the loopback choice, else "255.255.255.255".
const char* BroadcastAddress(bool loopback);

// The host name (or the test's), 0; -1 when none is available.
int LocalHostName(char* buf, size_t len);
// The dotted IPv4 text of name into buf (at least 16 bytes); 0 or -1.
int DottedAddress(const char* name, char* buf, size_t len);

// The largest packing size threshold whose batch, compressed or not, never
// exceeds maxPayload bytes (CYCompressBound with compression on).
unsigned ClampBatchSize(unsigned threshold, bool compression, unsigned maxPayload);

// A broadcast socket bound to INADDR_ANY:port with SO_BROADCAST and
// SO_REUSEADDR: on Linux a socket bound to a unicast address hears no
// broadcast, and ACE_SOCK_Dgram_Bcast::open fails on a host without a
// broadcast-capable interface. 0, or -1 with errno.
int OpenBroadcastSocket(ACE_SOCK_Dgram& sock, unsigned short port);
}  // namespace yelvo_udp

#endif
