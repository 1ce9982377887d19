// The RPC core: argument cell lists, the client record with its handshake, the
// server record with its interface table and connection slots, one record per
// accepted connection, the built-in "ServiceProvider" handler, and
// request/response records.
//
// Nothing here is exported: host programs use qorrpc::wrap and the C API. Each
// section says at its top whether it is for host programs (a program built on
// the core: the object layer, the tests) or internal to the serving machinery.
//
// Procedural like the transport: plain records, IpcStatus results, nothing thrown.
// Operations given a null record return -2 without touching the last-error text.
// A record made by an rpc_*_create belongs to its creator until the matching
// rpc_*_destroy. Limit refusals (full list, full table, over-long name, bad cell)
// give -2 and leave the record as it was.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ipc/ipc.h"
#include "qor/rpc/WireCodes.h"

// The argument kinds and response statuses of the wire's code table.
using ArgType = Qor::Rpc::ArgType;
using ResponseStatus = Qor::Rpc::ResponseStatus;

// ---- Argument cells ---------------------------------------------------------------
// For host programs; put into a channel's output, or sent (put and flushed).

constexpr std::int32_t RPC_ARG_TYPE_COUNT = Qor::Rpc::kArgTypeCount;
constexpr std::uint32_t RPC_MAX_ARGS = 16;
constexpr std::uint32_t RPC_MAX_INTERFACES = 32;
constexpr std::uint32_t RPC_MAX_CONNECTIONS = 25;
constexpr std::uint32_t RPC_NAME_ROOM = 256;  // 255 characters and the zero

// "Byte" ... "StringArray" for codes 0..13, null for any other code.
const char* rpc_arg_type_name(std::int32_t code);

struct IpcArgCell {
  std::int32_t type;    // ArgType code
  std::uint32_t count;  // 1 for codes 0..6, n for arrays
  union {
    char byteValue;
    std::int16_t int16Value;
    std::int32_t int32Value;
    std::int64_t int64Value;
    float floatValue;
    double doubleValue;
    void* data;  // codes 6..13: text, elements, or array of texts
  } value;
  std::uint32_t owned;  // non-zero: rpc_free_args frees what `value.data` points to
};
// Owned data is released with std::free: allocate it with std::malloc/calloc or
// strdup. An owned StringArray frees each of its `count` texts, then the array.

struct IpcArgList {
  std::uint32_t count;
  IpcArgCell cells[RPC_MAX_ARGS];
};

// Appends a single value (codes 0..6; a String is duplicated and owned).
// 0, or -2 when the list is full, the code is not 0..6 or `value` is null, or -8
// when the String's copy cannot be had; then nothing is appended.
IpcStatus rpc_add_value(IpcArgList* list, std::int32_t type, const void* value);

// Appends a cell: codes 0..5 copy the value out of `data`; codes 6..13 store the
// pointer itself. 0, or -2 when the list is full or the code is not 0..13; then
// nothing is appended and `data` stays the caller's, owned flag or not.
IpcStatus rpc_add_cell(IpcArgList* list, std::int32_t type, const void* data, std::uint32_t count,
                       std::uint32_t owned);

// Frees the data of every owned cell and clears its `owned` flag and pointer, so a
// second call frees nothing. `count` stays.
void rpc_free_args(IpcArgList* list);

// 0 when every cell can be written: code 0..13, a text for a String, data for an
// array of at least one element (and a text for each StringArray element), and a
// count that fits an Int32. -2 otherwise.
IpcStatus rpc_check_args(const IpcArgList* list);

// What goes before an argument's value, the one writer of it for cells and for
// the object layer's arguments, put into the channel's output (ipc_put_values):
// the code as a Byte value (its low 8 bits), then, for an array (`count` of 0 or
// more), the Int32 count. RPC_SINGLE_VALUE as the count puts the code alone. 0 or
// the first failing put's status.
constexpr std::int32_t RPC_SINGLE_VALUE = -1;
IpcStatus rpc_put_arg_head(IpcHandle handle, std::int32_t type, std::int32_t count);

// Puts the Int32 count, then each cell's code (Byte value) and value, into the
// channel's output, every byte copied (the cells may go at once). A list that
// fails rpc_check_args is refused with -2 before anything of it is put;
// otherwise 0 or the first failing put's status.
IpcStatus rpc_put_args(IpcHandle handle, const IpcArgList* list);
// rpc_put_args with the Int32 value `*lead` put before the list (none for a
// null `lead`), refused as a whole as the list is.
IpcStatus rpc_put_lead_and_args(IpcHandle handle, const std::int32_t* lead, const IpcArgList* list);
// rpc_put_args, then the output flushed (ipc_flush): the list, with whatever
// was put before it, leaves in as few sends as its size allows.
IpcStatus rpc_send_args(IpcHandle handle, const IpcArgList* list);

// Flushes the channel's output and gives `put` when it is a failure, else the
// flush's status: what was put before a failure still goes out, as it would
// have one write at a time.
IpcStatus rpc_flush_after(IpcHandle handle, IpcStatus put);

// ---- Handshake key ------------------------------------------------------------------
// For host programs.

constexpr std::int32_t RPC_HANDSHAKE_KEY_LENGTH = 10;
constexpr char RPC_HANDSHAKE_KEY_SETTING[] = "QORLUX_RPC_HANDSHAKE_KEY";
constexpr char RPC_DEFAULT_HANDSHAKE_KEY[] = "QorRpc/1.0";
// The key as it travels: one String value of eleven bytes, the ten characters and
// their zero.
constexpr std::int32_t RPC_HANDSHAKE_BYTES = IPC_VALUE_HEAD_BYTES + RPC_HANDSHAKE_KEY_LENGTH + 1;

// The key a client sends and a server compares: QORLUX_RPC_HANDSHAKE_KEY when set,
// the built-in default otherwise. Fills `key` (11 bytes with its zero) and gives 0;
// -2 with a last-error text that never shows the value when the setting is not
// exactly ten printable ASCII characters.
IpcStatus rpc_handshake_key(char key[RPC_HANDSHAKE_KEY_LENGTH + 1]);
// The same key as the bytes a client sends: the one form both sides use.
IpcStatus rpc_handshake_bytes(unsigned char bytes[RPC_HANDSHAKE_BYTES]);

// ---- Client record ------------------------------------------------------------------
// For host programs: connecting blocks.

struct IpcClientState {
  IpcHandle handle;          // 0 when not connected
  char host[RPC_NAME_ROOM];  // host of the last successful connect
  std::int32_t port;
};

IpcClientState* rpc_client_create();  // zero-filled, or null

// Closes any previous channel, connects, sends the handshake key (read from the
// setting at each call; in one send). 0 or negative; the record is unconnected after any
// failure. A host text of more than 255 characters, or an invalid handshake key
// setting, is refused with -2 before connecting.
IpcStatus rpc_client_connect(IpcClientState* client, const char* host, std::int32_t port,
                             std::int32_t attempts);
// The same with each connection attempt given up after `attemptLimitMs`
// milliseconds (0 or less: as long as the system lets it).
IpcStatus rpc_client_connect_within(IpcClientState* client, const char* host, std::int32_t port,
                                    std::int32_t attempts, std::int32_t attemptLimitMs);

// Gives up the record's channel, if any, as out of step: it is closed at once,
// without waiting for unsent bytes to leave. Host and port stay as they were. 0;
// -2 for a null record.
IpcStatus rpc_client_drop(IpcClientState* client);

IpcStatus rpc_client_destroy(IpcClientState* client);

// The record's channel (0 when not connected), and the host text and port of its
// last successful connect (empty text and 0 before the first); 0 / "" for a null record.
IpcHandle rpc_client_handle(const IpcClientState* client);
const char* rpc_client_host(const IpcClientState* client);
std::int32_t rpc_client_port(const IpcClientState* client);

// ---- Requests and responses ---------------------------------------------------------
// For host programs; the server puts its answers, the blocking form sends them.

// A request built for a handler of the interface table carries at most
// RPC_MAX_ARGS arguments; when appending the next one is refused, the server
// answers MethodArgumentError with the Int32 RPC_MAX_ARGS (the index of the first argument
// that found no cell) instead of calling the handler.
struct IpcRequest {
  char interfaceName[RPC_NAME_ROOM];
  char methodName[RPC_NAME_ROOM];
  IpcArgList args;
  std::uint32_t nextArg;  // next argument a handler takes
  IpcHandle handle;       // connection the request came in on
};

struct IpcResponse {
  std::int32_t status;  // a ResponseStatus, or another value a peer sent
  IpcArgList args;
};

// Null for a null name, a name of 256 characters or more, or no memory.
IpcRequest* rpc_request_create(const char* interfaceName, const char* methodName);
void rpc_request_destroy(IpcRequest* request);
IpcResponse* rpc_response_create(std::int32_t status);
void rpc_response_destroy(IpcResponse* response);

// Puts the status as an Int32 value, then the argument list, into the channel's
// output (every byte copied). A list that fails rpc_check_args is refused with -2
// before the status is put.
IpcStatus rpc_put_response(IpcHandle handle, const IpcResponse* response);
// rpc_put_response, then the output flushed: the whole response leaves at once.
IpcStatus rpc_send_response(IpcHandle handle, const IpcResponse* response);

// ---- Server record ------------------------------------------------------------------
// For host programs. rpc_server_accept is the blocking accept; the serving
// machinery admits without waiting instead (below). Both check a connection's key
// with rpc_connection_take_key.

// Answers a request of its interface: 1 when it knew the method (the response
// goes out as filled), 0 when not (the caller answers MethodNotFound).
using IpcHandler = std::int32_t (*)(IpcRequest* request, IpcResponse* response);

struct IpcInterfaceEntry {
  char name[RPC_NAME_ROOM];
  std::uint32_t nameLength;  // of `name`, before its zero
  IpcHandler handler;        // none for the rows of object-layer servants
};

struct RpcConnection;

struct IpcServerState {
  IpcHandle listenHandle;  // 0 before listening; a failed listen's status after it
  std::int32_t port;
  std::int32_t localOnly;  // QORLUX_RPC_LOCALACCESSONLY was exactly "1" or "true"
  std::uint32_t interfaceCount;
  IpcInterfaceEntry interfaces[RPC_MAX_INTERFACES];  // row 0: "ServiceProvider"
  std::uint32_t connectionCount;
  RpcConnection* connections[RPC_MAX_CONNECTIONS];  // none marks a free slot
  unsigned char handshake[RPC_HANDSHAKE_BYTES];     // the key's bytes, read at creation
};

// A new record with row 0 entered, or null (out of memory, or an invalid
// handshake key setting, whose reason is in the last-error text).
IpcServerState* rpc_server_create();

// 0; -2 for a null record or name, a full table or a name of 256 characters or more.
IpcStatus rpc_server_add_interface(IpcServerState* server, const char* name, IpcHandler handler);

IpcStatus rpc_server_listen(IpcServerState* server, std::int32_t port);
IpcStatus rpc_server_host(IpcServerState* server, const char** host);
IpcStatus rpc_server_port(IpcServerState* server);

// The new connection's handle; 0 when a connection was taken and refused (slots
// full, no whole key within 30 seconds, a wrong key: the last-error text then
// says what the first value was when it was no String or too long for the key);
// negative when the accept failed.
constexpr std::int32_t RPC_HANDSHAKE_WAIT_SECONDS = 30;
IpcStatus rpc_server_accept(IpcServerState* server);

// The listening channel's handle (0 before listening, a failed listen's status after it).
IpcHandle rpc_server_listen_handle(const IpcServerState* server);

// The row of the interface table named `name` (compared as the table holds it:
// up to 255 characters), or none; none for a null record or name.
const IpcInterfaceEntry* rpc_server_find_interface(const IpcServerState* server, const char* name);
// Whether the interface table has no free row (true for a null record).
bool rpc_server_table_full(const IpcServerState* server);

// The server record that took the connection in (rpc_server_accept,
// rpc_server_admit), or none.
IpcServerState* rpc_server_of(IpcHandle handle);

// Closes the channel, and gives up its connection record and slot when this
// server took it in; 0 (-2 for a null record).
IpcStatus rpc_server_close_connection(IpcServerState* server, IpcHandle handle);
// Closes every connection and the listening channel, then frees the record.
IpcStatus rpc_server_destroy(IpcServerState* server);

// The handler of row 0: "HasInterface" and "GetAllInterfaces".
std::int32_t rpc_service_provider(IpcRequest* request, IpcResponse* response);

// What row 0 reads of a request: the table it answers from, the method, and the
// argument at the request's nextArg (none when there is none) with its index.
// For a server that holds its requests in another form than IpcRequest.
struct RpcServiceCall {
  const IpcServerState* server;
  const char* method;
  const IpcArgCell* next;
  std::uint32_t nextIndex;
};
// The one answer of row 0, as rpc_service_provider gives it: 1 when it knew the
// method, 0 when not (the response untouched). *tookNext: whether it used `next`,
// the request's nextArg then to be counted on past it.
std::int32_t rpc_answer_service_call(const RpcServiceCall& call, IpcResponse* response,
                                     bool* tookNext);

// ---- Connection record: internal, for the serving machinery --------------------------
// Every connection a server takes in has one record, kept with its channel as the
// channel's owner: which server took it, the slot it holds, and how far it has
// come (its key, then requests and their answers, one at a time). The serving
// machinery keeps its own part (input, clocks, the request being read) in
// `served`; a blocking accept keeps none.

enum class RpcPhase : std::uint8_t {
  AwaitingKey,
  Reading,    // between requests, or while one is arriving
  Waiting,    // a complete request waits for its turn and its answer
  Answering,  // the answer goes out as the peer reads
  Failed,     // lost: its slot is free, its channel open until the loss is reported
  Closed,     // gone without a word; closed by the serving machinery's next sweep
};

struct RpcConnection {
  IpcServerState* server;
  IpcHandle handle;
  std::int32_t slot;  // its row in server->connections, -1 while it holds none
  RpcPhase phase;
  std::int32_t keyMatched;  // how many of the key's bytes have come, all as they should
  IpcStatus keyRefusal;     // why the key was refused: -11, -12, or 0 for other bytes
  void* served;             // the serving machinery's part, opaque here
};

// A record for a channel `server` has just accepted, kept as the channel's owner,
// AwaitingKey and holding no slot; none when it cannot be had (the channel is
// left as it was).
RpcConnection* rpc_connection_create(IpcServerState* server, IpcHandle handle);
// The record kept with a channel, or none (a channel no server took in, a bad handle).
RpcConnection* rpc_connection_of(IpcHandle handle);

enum class RpcKeyCheck { Incomplete, Matches, Refused };
// Takes what the key still lacks from the n bytes at `bytes` (how many into
// *used; never more than the key) and judges what has come: Refused at the first
// byte that differs from the key's, Matches (and the connection Reading) once all
// of it has come, Incomplete before. The one check of a connection's key.
RpcKeyCheck rpc_connection_take_key(RpcConnection* connection, const char* bytes, std::size_t n,
                                    std::size_t* used);

struct RpcAdmission {
  enum Kind {
    Admitted,     // `connection` holds a slot, its channel non-blocking
    Refused,      // the connection could not be made non-blocking, or had no
                  // record, and was closed
    Full,         // all slots taken: `connection` is accepted, non-blocking and
                  // holds no slot; the caller frees one and calls
                  // rpc_server_take_slot, or closes it
    NoneWaiting,  // the (non-blocking) listening channel had no connection waiting
    Failed,       // `handle` holds the accept's negative status
  } kind;
  IpcStatus handle;
  RpcConnection* connection;  // Admitted and Full
};

// Makes the listening channel non-blocking (0, or the status of ipc_set_nonblocking).
IpcStatus rpc_server_listen_without_waiting(IpcServerState* server);

// Takes one waiting connection in, into the first free slot when there is one.
RpcAdmission rpc_server_admit(IpcServerState* server);
// Puts a connection that rpc_server_admit found no slot for into the first free
// slot; false when there still is none.
bool rpc_server_take_slot(RpcConnection* connection);
// Frees the connection's slot (if it holds one) but leaves its channel open, for
// a connection that is lost but not yet reported: the next newcomer may have the
// slot. rpc_server_close_connection closes the channel later.
void rpc_server_release_slot(RpcConnection* connection);
