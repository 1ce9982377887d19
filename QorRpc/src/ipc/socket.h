// The platform socket unit: every call the transport makes to the operating
// system's sockets goes through these functions, and each platform provides them in
// a file of its own (socket_posix.cpp, ...). Sockets are IPv4 TCP; addresses and
// ports are in host order. Nothing here writes the last-error text: the callers
// decide what a failure means. What the system said of a failure to open a
// socket, resolve a name, connect, bind, listen, accept or tell the bound port is noted
// here, with the address concerned (ipc_note_reason): the caller's report
// takes it along (IPC_FAIL_BECAUSE, ipc_last_reason).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ipc/ipc.h"

// ---- Why a call failed ------------------------------------------------------------

// The causes a reason names; the platform files sort their error codes into them.
enum class IpcFailureCause {
  Refused,             // nobody listens at the address
  NoSuchHost,          // the name service knows no such name
  NameLookupFailed,    // the name service could not be asked or gave no answer
  TimedOut,            // no outcome within the limit (the caller's or the system's)
  NetworkUnreachable,  // no route to the network
  HostUnreachable,     // no route to the host
  AddressInUse,        // another socket holds the port
  AddressUnavailable,  // the address is not one of this machine's
  PermissionDenied,    // the system does not let this process do it
  NoSockets,           // no socket or descriptor can be had
  Other,               // anything else: the reason gives the platform's number
};

// The words of a cause ("connection refused"); null for Other.
constexpr const char* ipc_cause_text(IpcFailureCause cause) {
  switch (cause) {
    case IpcFailureCause::Refused:
      return "connection refused";
    case IpcFailureCause::NoSuchHost:
      return "no such host";
    case IpcFailureCause::NameLookupFailed:
      return "name lookup failed";
    case IpcFailureCause::TimedOut:
      return "timed out";
    case IpcFailureCause::NetworkUnreachable:
      return "network unreachable";
    case IpcFailureCause::HostUnreachable:
      return "host unreachable";
    case IpcFailureCause::AddressInUse:
      return "address already in use";
    case IpcFailureCause::AddressUnavailable:
      return "address not available";
    case IpcFailureCause::PermissionDenied:
      return "permission denied";
    case IpcFailureCause::NoSockets:
      return "no socket can be had";
    case IpcFailureCause::Other:
      break;
  }
  return nullptr;
}

// Most bytes of a reason, its end included; a longer one is cut.
constexpr std::size_t IPC_REASON_ROOM = 320;

// Notes "<where>: <the cause's words>" ("<where>: system error <platformError>"
// for Other) as the calling thread's reason for the call failing now; the next
// IPC_FAIL_BECAUSE on the thread reports it. `where` names what the call
// concerned: a host name, "socket".
void ipc_note_reason(const char* where, IpcFailureCause cause, int platformError);
// The same for a peer, where "a.b.c.d:port", and a port to listen on, "port <port>".
void ipc_note_peer_reason(std::uint32_t address, std::uint16_t port, IpcFailureCause cause,
                          int platformError);
void ipc_note_port_reason(std::uint16_t port, IpcFailureCause cause, int platformError);

// Whether the name lies under the top-level domain "invalid", which never names a
// host: a resolve answers no for it at once, asking no name service.
inline bool ipc_name_is_reserved_invalid(const char* host) {
  const std::size_t length = std::strlen(host);
  std::size_t end = length > 0 && host[length - 1] == '.' ? length - 1 : length;  // root's dot
  const char* last = "dilavni";  // "invalid", read from its end
  for (int i = 0; i < 7; ++i) {
    if (end == 0) return false;
    const char c = host[--end];
    if (c != last[i] && c != last[i] - ('a' - 'A')) return false;
  }
  return end == 0 || host[end - 1] == '.';
}

// ---- Sockets ----------------------------------------------------------------------

// Starts the platform's socket library. True when sockets can be used.
bool ipc_socket_library_start();

// A new IPv4 TCP socket in *socket; false when none can be had.
bool ipc_socket_open(IpcSocket* socket);

// Shuts the socket down in both directions and closes it. Never fails visibly.
void ipc_socket_close(IpcSocket socket);
// Turns the socket's linger off, so that closing it does not wait for unsent bytes.
void ipc_socket_linger_off(IpcSocket socket);

// The first IPv4 address of a host name or dotted address; false when the text
// cannot be resolved (or is null). May ask the name service.
bool ipc_socket_resolve(const char* host, std::uint32_t* address);

// One connection attempt; false when it fails for any reason. A signal that
// interrupts the call does not end the attempt: its outcome is waited for. With
// `timeoutMs` > 0 the attempt gives up (false) once that much time has passed
// without an outcome, also where the system would go on trying (a listener whose
// accept queue is full); 0 or less lets the system decide.
bool ipc_socket_connect(IpcSocket socket, std::uint32_t address, std::uint16_t port,
                        std::int32_t timeoutMs);

// Bind to address:port (port 0 lets the system choose) and listen.
bool ipc_socket_bind(IpcSocket socket, std::uint32_t address, std::uint16_t port);
bool ipc_socket_listen(IpcSocket socket, int backlog);

// The port the socket is bound to; false when the socket cannot tell.
bool ipc_socket_bound_port(IpcSocket socket, std::uint16_t* port);

enum class IpcAcceptResult {
  Accepted,     // *accepted and *peerAddress are set
  NoneWaiting,  // a non-blocking listener had no connection waiting
  Failed,       // nothing is created
};
// Accepts one connection: the new socket and the peer's address.
IpcAcceptResult ipc_socket_accept(IpcSocket listener, IpcSocket* accepted,
                                  std::uint32_t* peerAddress);

// The peer's address as the connected socket reports it; false when it cannot.
bool ipc_socket_peer_address(IpcSocket socket, std::uint32_t* address);

// The name a reverse lookup gives for the address, zero-terminated in `name` of
// `room` bytes; false when there is no name or it does not fit. Never falls back to
// the numeric form. May ask the name service, except for names the hosts file holds.
bool ipc_socket_reverse_lookup(std::uint32_t address, char* name, std::size_t room);

// The address in dotted decimal in `text` of `room` bytes; false when it cannot.
bool ipc_socket_address_text(std::uint32_t address, char* text, std::size_t room);

// The machine's host name, zero-terminated in `name` of `room` bytes, without
// asking the name service; false when it cannot be had.
bool ipc_socket_host_name(char* name, std::size_t room);

// Keep-alive on, linger on for 10 s, no send or receive time-out, no delay (Nagle
// off). Each option's result is ignored.
void ipc_socket_set_options(IpcSocket socket);

// For accepted connections: a send or receive that can move no byte for
// IPC_STALL_SECONDS / IPC_STALL_TRANSFERS gives up, so that a peer that stops
// reading, or stops in the middle of a message, fails the transfer after about
// IPC_STALL_SECONDS (-15 after IPC_STALL_TRANSFERS empty transfers in a row, or
// -10 where the platform reports a time-out) instead of holding a server that
// serves everyone on one thread.
constexpr int IPC_STALL_SECONDS = 11;
constexpr int IPC_STALL_TRANSFERS = 11;
void ipc_socket_set_stall_limit(IpcSocket socket);

// ---- Transfers ------------------------------------------------------------------

// What one send or receive came to.
enum class IpcTransfer {
  Moved,        // one byte or more moved
  Empty,        // nothing moved: 0 bytes (a receive: the peer has shut down its side),
                // or the call would block (EAGAIN, EWOULDBLOCK; a stall limit ran out)
  Interrupted,  // a signal cut the call short before any byte moved (EINTR): try
                // again, it counts as nothing
  Closed,       // the connection was aborted or reset, or the peer has gone
                // (ECONNABORTED, ECONNRESET, EPIPE)
  TimedOut,     // the socket layer reported a time-out (ETIMEDOUT)
  Failed,       // any other error
};

struct IpcTransferResult {
  IpcTransfer kind;
  std::int32_t moved;  // bytes moved when kind is Moved, else 0
};

// One receive of at most n bytes, no flags.
IpcTransferResult ipc_socket_receive(IpcSocket socket, void* buffer, std::int32_t n);
// One send of at most n bytes. Never raises a signal when the peer has gone: that
// is reported as Closed.
IpcTransferResult ipc_socket_send(IpcSocket socket, const void* buffer, std::int32_t n);

// The same with a time limit, for a blocking socket: waits at most `timeoutMs`
// (0: not at all) until the transfer can move a byte, then moves what it can
// without blocking. TimedOut when the time passed first; Interrupted when a signal
// cut the wait short or the socket was not ready after all (try again with what
// remains of the time).
IpcTransferResult ipc_socket_receive_within(IpcSocket socket, void* buffer, std::int32_t n,
                                            std::int32_t timeoutMs);
IpcTransferResult ipc_socket_send_within(IpcSocket socket, const void* buffer, std::int32_t n,
                                         std::int32_t timeoutMs);

// The kind of a failed transfer, from the platform's error code (errno, or the
// socket library's own code).
IpcTransfer ipc_socket_classify_error(int platformError);

// Takes what has come, at most n bytes: the count (1 or more), 0 when the peer
// has shut down, -1 when the receive failed. Blocks until one of those holds; an
// interrupted call tries again.
std::int32_t ipc_socket_take(IpcSocket socket, void* buffer, std::int32_t n);

// Looks at the next byte without taking it: 1 a byte is there, 0 the peer has shut
// down, -1 the receive failed. Blocks until one of those holds; an interrupted call
// looks again.
int ipc_socket_peek(IpcSocket socket);

// ---- Waiting --------------------------------------------------------------------

// Most sockets one wait watches.
constexpr int IPC_SOCKET_POLL_MAX = 64;

// Plain, so that the arrays callers keep room in cost nothing until filled.
struct IpcPollEntry {
  IpcSocket socket;
  bool readable;  // out: input waiting, a connection to accept, the peer's shutdown
                  // or an error (a read would not block)
  bool watchRead;
  bool watchWrite;
  bool writable;  // out, when watched: a send would not block (or would fail)
};

enum class IpcPollResult {
  Ready,        // at least one entry is readable
  TimedOut,     // the time passed with none readable
  Interrupted,  // a signal interrupted the wait (EINTR)
  Failed,       // the wait failed, or a socket of the set is not valid
};

// Waits until an entry is readable or writable as watched, or `timeoutMs` has
// passed (< 0: no limit). count is 1 to IPC_SOCKET_POLL_MAX. Works for any
// descriptor number.
IpcPollResult ipc_socket_poll(IpcPollEntry* entries, int count, std::int32_t timeoutMs);

// ---- Non-blocking transfers -------------------------------------------------------
// For a server that serves many connections on one thread and never waits on one.

// Puts the socket into non-blocking mode; false when the mode cannot be set.
bool ipc_socket_set_nonblocking(IpcSocket socket);

// What one transfer on a non-blocking socket came to. An interrupted call is
// tried again and never shows.
enum class IpcNowKind {
  Moved,     // one byte or more moved
  Nothing,   // the socket can take or give nothing now (EAGAIN, EWOULDBLOCK)
  ShutDown,  // a receive found the peer's orderly shutdown (0 bytes)
  Reset,     // the connection was aborted or reset, or the peer has gone
  Failed,    // any other error
};

struct IpcNowResult {
  IpcNowKind kind;
  std::int32_t moved;  // bytes moved when kind is Moved, else 0
};

// What a non-blocking call that returned `moved` came to; `platformError` is
// looked at only when it failed. An interruption must have been tried again.
inline IpcNowResult ipc_now_outcome(long long moved, bool receiving, int platformError) {
  if (moved > 0) return {IpcNowKind::Moved, static_cast<std::int32_t>(moved)};
  if (moved == 0) return {receiving ? IpcNowKind::ShutDown : IpcNowKind::Nothing, 0};
  switch (ipc_socket_classify_error(platformError)) {
    case IpcTransfer::Empty:
      return {IpcNowKind::Nothing, 0};
    case IpcTransfer::Closed:
      return {IpcNowKind::Reset, 0};
    default:
      return {IpcNowKind::Failed, 0};
  }
}

IpcNowResult ipc_socket_receive_now(IpcSocket socket, void* buffer, std::int32_t n);
// Looks at the next byte of a non-blocking socket without taking it.
IpcNowResult ipc_socket_peek_now(IpcSocket socket);
// Never raises a signal when the peer has gone.
IpcNowResult ipc_socket_send_now(IpcSocket socket, const void* buffer, std::int32_t n);
