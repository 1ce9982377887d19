/* The C interface of QorRpc, exported by the same shared library (DLL) as the
 * C++ classes. Plain C: any compiler, and any language that can call a C
 * function, can use it; no C++ type or exception crosses it.
 *
 *   qorrpc_client* client = NULL;
 *   qorrpc_request* request = NULL;
 *   qorrpc_response* response = NULL;
 *   qorrpc_client_create(&client);
 *   qorrpc_client_connect(client, "127.0.0.1", port, 3);
 *   qorrpc_request_create("ServiceProvider", "HasInterface", &request);
 *   qorrpc_request_add_string(request, "SyncManager");
 *   qorrpc_response_create(&response);
 *   if (qorrpc_client_call(client, request, response) != QORRPC_OK)
 *     fprintf(stderr, "%s\n", qorrpc_last_error());
 *
 * Rules for every function:
 * - Each returns one status (QORRPC_OK or a failure below), except the
 *   destroy functions and the functions giving texts and codes. A failing
 *   call leaves its out parameters as they were, unless its comment says
 *   otherwise.
 * - A failure leaves its text for qorrpc_last_error() on the calling thread.
 *   The library owns every text it hands out; the caller never frees one.
 * - NULL: every pointer a function takes must point somewhere
 *   (QORRPC_INVALID_ARGUMENT otherwise), except the optional ones, where NULL
 *   means "not wanted" and the call does the rest: each length out-pointer
 *   (`length` of get_string_n and database_get_string, `lengths` of
 *   get_string_array_texts), the numbers of qorrpc_version, `connection` of the
 *   serving steps and `answered` of a pipelined call. Lengths passed in are
 *   never optional: the `lengths` of add_string_array_n must be there, as its
 *   texts need not be zero-terminated. Arrays passed in may be NULL when their
 *   count is 0.
 * - Handles are opaque. What a create function hands out, the caller owns and
 *   gives back to the matching destroy function (NULL is accepted there).
 *   Texts and arrays a getter hands out belong to the handle they were read
 *   from and stay valid until that handle is changed (another call into it,
 *   an argument added) or destroyed.
 * - Everything runs on the caller's thread; the library starts no thread.
 *   Threads: a client may be shared by threads (its connects and calls go one
 *   at a time); a server, a request or a response is used by one thread at a
 *   time; different handles may be used on different threads at once. The
 *   database functions hold the database's lock, which the built-in setup
 *   services of every server hold too.
 * - Arguments are counted from 0. Values passed in (texts, arrays) are copied;
 *   the caller keeps its own. Texts are UTF-8 or plain bytes. A string on the
 *   wire ends at its first zero byte, so no argument text holds one; the _n
 *   forms carry a length, for texts that are not zero-terminated. */
#ifndef QORRPC_QORRPC_H
#define QORRPC_QORRPC_H

#include <stddef.h>
#include <stdint.h>

#include "qor/rpc/Export.h"
#include "qorrpc/version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Statuses and errors ------------------------------------------------- */

typedef int32_t qorrpc_status;

enum {
  QORRPC_OK = 0,
  /* The server answered with a response status other than 0 (see
   * qorrpc_response_status); the response keeps that status and its
   * arguments. qorrpc_last_error_code() gives the response status. */
  QORRPC_REMOTE_ERROR = 1,
  /* The transport failed; qorrpc_last_error_code() gives its code (< 0). */
  QORRPC_COMMUNICATION_ERROR = 2,
  /* A time limit passed (code -10). */
  QORRPC_TIMED_OUT = 3,
  /* A connection's peer has gone: it closed or reset the connection while
   * a call or a step moved bytes (code -15), or a serving step found it closed
   * (code -18) or broken (code -19). */
  QORRPC_CONNECTION_CLOSED = 4,
  /* A call on a client that has not connected. */
  QORRPC_NOT_CONNECTED = 5,
  /* A null pointer where one is needed, a count without values, a name too
   * long or taken, a port outside 1 to 65535, a text with a zero byte, a
   * database path that does not start at the root. */
  QORRPC_INVALID_ARGUMENT = 6,
  /* The argument at that index (or the database item at that path) is of
   * another kind. */
  QORRPC_WRONG_KIND = 7,
  /* There is no argument (or array element) at that index. */
  QORRPC_NO_SUCH_ARGUMENT = 8,
  QORRPC_OUT_OF_MEMORY = 9,
  /* Any other failure inside the library; the text says what. */
  QORRPC_FAILED = 10,
  /* A connect: the host name could not be resolved (code -6). */
  QORRPC_HOST_NOT_FOUND = 11,
  /* A connect: the host was found but no connection came about within the
   * attempts: refused, unreachable, or not made within the connect time limit
   * (code -6). */
  QORRPC_CONNECT_FAILED = 12,
  /* The database holds nothing at that path. */
  QORRPC_NOT_FOUND = 13
};

/* ---- Version ------------------------------------------------------------- */

/* The version of the library that runs ("0.1.0"); the numbers through the
 * pointers that are not NULL. Compare with QORRPC_VERSION_STRING and
 * QORRPC_VERSION_MAJOR ... of <qorrpc/version.h>, the headers' version. */
QORRPC_API const char* qorrpc_version(int32_t* major, int32_t* minor, int32_t* patch);

/* A short fixed text for a status ("unknown status" for other values). */
QORRPC_API const char* qorrpc_status_text(qorrpc_status status);

/* The text of the last failure on the calling thread ("" before any): the
 * library's own message, e.g. "Error calling Calc.Add: Unknown method." or
 * "Low-level communication error -15: Connection was closed". A failure to
 * resolve, connect or listen adds what the system said, with the address, in
 * parentheses after the transport's text: "Low-level communication error -6:
 * Can't create socket (127.0.0.1:1: connection refused)", "... (no.such.host: no
 * such host)", "... (127.0.0.1:5000: timed out)", "... (port 5000: address
 * already in use)". Valid until the next failing call on this thread. */
QORRPC_API const char* qorrpc_last_error(void);

/* The code that goes with the last failure on the calling thread: the transport's
 * code for QORRPC_COMMUNICATION_ERROR, QORRPC_TIMED_OUT,
 * QORRPC_CONNECTION_CLOSED, QORRPC_HOST_NOT_FOUND and QORRPC_CONNECT_FAILED,
 * the response status for QORRPC_REMOTE_ERROR, 0 otherwise. */
QORRPC_API int32_t qorrpc_last_error_code(void);

/* ---- Argument kinds ------------------------------------------------------ */

/* The 14 kinds of argument, numbered as on the wire. A Byte is a signed 8-bit
 * value on the wire: the int8 functions pass it as int8_t; the older byte
 * functions pass the same 8 bits as uint8_t (255 there is -1 in int8 and in the
 * other peers). */
enum {
  QORRPC_KIND_BYTE = 0,
  QORRPC_KIND_INT16 = 1,
  QORRPC_KIND_INT32 = 2,
  QORRPC_KIND_INT64 = 3,
  QORRPC_KIND_FLOAT = 4,
  QORRPC_KIND_DOUBLE = 5,
  QORRPC_KIND_STRING = 6,
  QORRPC_KIND_BYTE_ARRAY = 7,
  QORRPC_KIND_INT16_ARRAY = 8,
  QORRPC_KIND_INT32_ARRAY = 9,
  QORRPC_KIND_INT64_ARRAY = 10,
  QORRPC_KIND_FLOAT_ARRAY = 11,
  QORRPC_KIND_DOUBLE_ARRAY = 12,
  QORRPC_KIND_STRING_ARRAY = 13,
  QORRPC_KIND_COUNT = 14
};

/* ---- Requests ------------------------------------------------------------ */

typedef struct qorrpc_request qorrpc_request;

/* A new request for `method_name` of `interface_name` (each at most 255 bytes),
 * without arguments. */
QORRPC_API qorrpc_status qorrpc_request_create(const char* interface_name, const char* method_name,
                                               qorrpc_request** request);
QORRPC_API void qorrpc_request_destroy(qorrpc_request* request);

/* The names; the texts belong to the request. */
QORRPC_API qorrpc_status qorrpc_request_interface(const qorrpc_request* request, const char** name);
QORRPC_API qorrpc_status qorrpc_request_method(const qorrpc_request* request, const char** name);

/* Append one argument. An array is `count` values from `values` (NULL is
 * accepted when count is 0); a string array's texts must not be NULL. The _n
 * forms take texts of `length` bytes (NULL accepted for length 0), for a string
 * array `lengths` gives each text's; a zero byte among them is refused
 * (QORRPC_INVALID_ARGUMENT) rather than sent cut short. */
QORRPC_API qorrpc_status qorrpc_request_add_int8(qorrpc_request* request, int8_t value);
QORRPC_API qorrpc_status qorrpc_request_add_int8_array(qorrpc_request* request,
                                                       const int8_t* values, size_t count);
QORRPC_API qorrpc_status qorrpc_request_add_string_n(qorrpc_request* request, const char* text,
                                                     size_t length);
QORRPC_API qorrpc_status qorrpc_request_add_string_array_n(qorrpc_request* request,
                                                           const char* const* texts,
                                                           const size_t* lengths, size_t count);
QORRPC_API qorrpc_status qorrpc_request_add_byte(qorrpc_request* request, uint8_t value);
QORRPC_API qorrpc_status qorrpc_request_add_int16(qorrpc_request* request, int16_t value);
QORRPC_API qorrpc_status qorrpc_request_add_int32(qorrpc_request* request, int32_t value);
QORRPC_API qorrpc_status qorrpc_request_add_int64(qorrpc_request* request, int64_t value);
QORRPC_API qorrpc_status qorrpc_request_add_float(qorrpc_request* request, float value);
QORRPC_API qorrpc_status qorrpc_request_add_double(qorrpc_request* request, double value);
QORRPC_API qorrpc_status qorrpc_request_add_string(qorrpc_request* request, const char* text);
QORRPC_API qorrpc_status qorrpc_request_add_byte_array(qorrpc_request* request,
                                                       const uint8_t* values, size_t count);
QORRPC_API qorrpc_status qorrpc_request_add_int16_array(qorrpc_request* request,
                                                        const int16_t* values, size_t count);
QORRPC_API qorrpc_status qorrpc_request_add_int32_array(qorrpc_request* request,
                                                        const int32_t* values, size_t count);
QORRPC_API qorrpc_status qorrpc_request_add_int64_array(qorrpc_request* request,
                                                        const int64_t* values, size_t count);
QORRPC_API qorrpc_status qorrpc_request_add_float_array(qorrpc_request* request,
                                                        const float* values, size_t count);
QORRPC_API qorrpc_status qorrpc_request_add_double_array(qorrpc_request* request,
                                                         const double* values, size_t count);
QORRPC_API qorrpc_status qorrpc_request_add_string_array(qorrpc_request* request,
                                                         const char* const* texts, size_t count);

/* Reading a request's arguments (what a servant callback does). Each getter
 * accepts exactly one kind, without conversion: QORRPC_WRONG_KIND for another
 * kind, QORRPC_NO_SUCH_ARGUMENT past the end. An array getter gives a pointer
 * into the request (NULL when count is 0). A string is read with its length
 * by get_string_n (it is zero-terminated as well; `length` may be NULL). A
 * string array is read whole by get_string_array_texts, which gives arrays of
 * `count` text pointers and lengths (NULL when count is 0; `lengths` may be
 * NULL), or element by element. */
QORRPC_API qorrpc_status qorrpc_request_get_int8(const qorrpc_request* request, size_t index,
                                                 int8_t* value);
QORRPC_API qorrpc_status qorrpc_request_get_int8_array(const qorrpc_request* request, size_t index,
                                                       const int8_t** values, size_t* count);
QORRPC_API qorrpc_status qorrpc_request_get_string_n(const qorrpc_request* request, size_t index,
                                                     const char** text, size_t* length);
QORRPC_API qorrpc_status qorrpc_request_get_string_array_texts(const qorrpc_request* request,
                                                               size_t index,
                                                               const char* const** texts,
                                                               const size_t** lengths,
                                                               size_t* count);
QORRPC_API qorrpc_status qorrpc_request_arg_count(const qorrpc_request* request, size_t* count);
QORRPC_API qorrpc_status qorrpc_request_arg_kind(const qorrpc_request* request, size_t index,
                                                 int32_t* kind);
QORRPC_API qorrpc_status qorrpc_request_get_byte(const qorrpc_request* request, size_t index,
                                                 uint8_t* value);
QORRPC_API qorrpc_status qorrpc_request_get_int16(const qorrpc_request* request, size_t index,
                                                  int16_t* value);
QORRPC_API qorrpc_status qorrpc_request_get_int32(const qorrpc_request* request, size_t index,
                                                  int32_t* value);
QORRPC_API qorrpc_status qorrpc_request_get_int64(const qorrpc_request* request, size_t index,
                                                  int64_t* value);
QORRPC_API qorrpc_status qorrpc_request_get_float(const qorrpc_request* request, size_t index,
                                                  float* value);
QORRPC_API qorrpc_status qorrpc_request_get_double(const qorrpc_request* request, size_t index,
                                                   double* value);
QORRPC_API qorrpc_status qorrpc_request_get_string(const qorrpc_request* request, size_t index,
                                                   const char** text);
QORRPC_API qorrpc_status qorrpc_request_get_byte_array(const qorrpc_request* request, size_t index,
                                                       const uint8_t** values, size_t* count);
QORRPC_API qorrpc_status qorrpc_request_get_int16_array(const qorrpc_request* request, size_t index,
                                                        const int16_t** values, size_t* count);
QORRPC_API qorrpc_status qorrpc_request_get_int32_array(const qorrpc_request* request, size_t index,
                                                        const int32_t** values, size_t* count);
QORRPC_API qorrpc_status qorrpc_request_get_int64_array(const qorrpc_request* request, size_t index,
                                                        const int64_t** values, size_t* count);
QORRPC_API qorrpc_status qorrpc_request_get_float_array(const qorrpc_request* request, size_t index,
                                                        const float** values, size_t* count);
QORRPC_API qorrpc_status qorrpc_request_get_double_array(const qorrpc_request* request,
                                                         size_t index, const double** values,
                                                         size_t* count);
/* The element count of the string array at `index`, then element `element`. */
QORRPC_API qorrpc_status qorrpc_request_get_string_array(const qorrpc_request* request,
                                                         size_t index, size_t* count);
QORRPC_API qorrpc_status qorrpc_request_get_string_array_element(const qorrpc_request* request,
                                                                 size_t index, size_t element,
                                                                 const char** text);

/* ---- Responses ----------------------------------------------------------- */

typedef struct qorrpc_response qorrpc_response;

/* A new, empty response: status 0, no arguments. A call replaces its content. */
QORRPC_API qorrpc_status qorrpc_response_create(qorrpc_response** response);
QORRPC_API void qorrpc_response_destroy(qorrpc_response* response);

/* The response status: 0 success, 1 general error, 2 unknown interface, 3
 * unknown method, 4 bad argument, 5 interface error; a peer may send others. */
QORRPC_API qorrpc_status qorrpc_response_status(const qorrpc_response* response, int32_t* status);
/* What a servant callback sets when it answers other than with success. */
QORRPC_API qorrpc_status qorrpc_response_set_status(qorrpc_response* response, int32_t status);

/* Append one argument (what a servant callback does), as for requests. */
QORRPC_API qorrpc_status qorrpc_response_add_int8(qorrpc_response* response, int8_t value);
QORRPC_API qorrpc_status qorrpc_response_add_int8_array(qorrpc_response* response,
                                                        const int8_t* values, size_t count);
QORRPC_API qorrpc_status qorrpc_response_add_string_n(qorrpc_response* response, const char* text,
                                                      size_t length);
QORRPC_API qorrpc_status qorrpc_response_add_string_array_n(qorrpc_response* response,
                                                            const char* const* texts,
                                                            const size_t* lengths, size_t count);
QORRPC_API qorrpc_status qorrpc_response_add_byte(qorrpc_response* response, uint8_t value);
QORRPC_API qorrpc_status qorrpc_response_add_int16(qorrpc_response* response, int16_t value);
QORRPC_API qorrpc_status qorrpc_response_add_int32(qorrpc_response* response, int32_t value);
QORRPC_API qorrpc_status qorrpc_response_add_int64(qorrpc_response* response, int64_t value);
QORRPC_API qorrpc_status qorrpc_response_add_float(qorrpc_response* response, float value);
QORRPC_API qorrpc_status qorrpc_response_add_double(qorrpc_response* response, double value);
QORRPC_API qorrpc_status qorrpc_response_add_string(qorrpc_response* response, const char* text);
QORRPC_API qorrpc_status qorrpc_response_add_byte_array(qorrpc_response* response,
                                                        const uint8_t* values, size_t count);
QORRPC_API qorrpc_status qorrpc_response_add_int16_array(qorrpc_response* response,
                                                         const int16_t* values, size_t count);
QORRPC_API qorrpc_status qorrpc_response_add_int32_array(qorrpc_response* response,
                                                         const int32_t* values, size_t count);
QORRPC_API qorrpc_status qorrpc_response_add_int64_array(qorrpc_response* response,
                                                         const int64_t* values, size_t count);
QORRPC_API qorrpc_status qorrpc_response_add_float_array(qorrpc_response* response,
                                                         const float* values, size_t count);
QORRPC_API qorrpc_status qorrpc_response_add_double_array(qorrpc_response* response,
                                                          const double* values, size_t count);
QORRPC_API qorrpc_status qorrpc_response_add_string_array(qorrpc_response* response,
                                                          const char* const* texts, size_t count);

/* Reading a response's arguments, as for requests. The getters do not look at
 * the status: after QORRPC_REMOTE_ERROR they read the error's arguments. */
QORRPC_API qorrpc_status qorrpc_response_get_int8(const qorrpc_response* response, size_t index,
                                                  int8_t* value);
QORRPC_API qorrpc_status qorrpc_response_get_int8_array(const qorrpc_response* response,
                                                        size_t index, const int8_t** values,
                                                        size_t* count);
QORRPC_API qorrpc_status qorrpc_response_get_string_n(const qorrpc_response* response, size_t index,
                                                      const char** text, size_t* length);
QORRPC_API qorrpc_status qorrpc_response_get_string_array_texts(const qorrpc_response* response,
                                                                size_t index,
                                                                const char* const** texts,
                                                                const size_t** lengths,
                                                                size_t* count);
QORRPC_API qorrpc_status qorrpc_response_arg_count(const qorrpc_response* response, size_t* count);
QORRPC_API qorrpc_status qorrpc_response_arg_kind(const qorrpc_response* response, size_t index,
                                                  int32_t* kind);
QORRPC_API qorrpc_status qorrpc_response_get_byte(const qorrpc_response* response, size_t index,
                                                  uint8_t* value);
QORRPC_API qorrpc_status qorrpc_response_get_int16(const qorrpc_response* response, size_t index,
                                                   int16_t* value);
QORRPC_API qorrpc_status qorrpc_response_get_int32(const qorrpc_response* response, size_t index,
                                                   int32_t* value);
QORRPC_API qorrpc_status qorrpc_response_get_int64(const qorrpc_response* response, size_t index,
                                                   int64_t* value);
QORRPC_API qorrpc_status qorrpc_response_get_float(const qorrpc_response* response, size_t index,
                                                   float* value);
QORRPC_API qorrpc_status qorrpc_response_get_double(const qorrpc_response* response, size_t index,
                                                    double* value);
QORRPC_API qorrpc_status qorrpc_response_get_string(const qorrpc_response* response, size_t index,
                                                    const char** text);
QORRPC_API qorrpc_status qorrpc_response_get_byte_array(const qorrpc_response* response,
                                                        size_t index, const uint8_t** values,
                                                        size_t* count);
QORRPC_API qorrpc_status qorrpc_response_get_int16_array(const qorrpc_response* response,
                                                         size_t index, const int16_t** values,
                                                         size_t* count);
QORRPC_API qorrpc_status qorrpc_response_get_int32_array(const qorrpc_response* response,
                                                         size_t index, const int32_t** values,
                                                         size_t* count);
QORRPC_API qorrpc_status qorrpc_response_get_int64_array(const qorrpc_response* response,
                                                         size_t index, const int64_t** values,
                                                         size_t* count);
QORRPC_API qorrpc_status qorrpc_response_get_float_array(const qorrpc_response* response,
                                                         size_t index, const float** values,
                                                         size_t* count);
QORRPC_API qorrpc_status qorrpc_response_get_double_array(const qorrpc_response* response,
                                                          size_t index, const double** values,
                                                          size_t* count);
QORRPC_API qorrpc_status qorrpc_response_get_string_array(const qorrpc_response* response,
                                                          size_t index, size_t* count);
QORRPC_API qorrpc_status qorrpc_response_get_string_array_element(const qorrpc_response* response,
                                                                  size_t index, size_t element,
                                                                  const char** text);

/* ---- Client -------------------------------------------------------------- */

typedef struct qorrpc_client qorrpc_client;

/* A client that is not connected yet. Settings of the client go between
 * create and connect. */
QORRPC_API qorrpc_status qorrpc_client_create(qorrpc_client** client);
/* Closes the connection, if one is open. */
QORRPC_API void qorrpc_client_destroy(qorrpc_client* client);

/* A limit for each connection attempt: an attempt not made within
 * `milliseconds` fails. 0 or less: as long as the system lets it (the default).
 * Set at any time, it applies from the next connect on: a connect to another
 * host, and the connect a call makes after a lost connection. */
QORRPC_API qorrpc_status qorrpc_client_set_connect_time_limit(qorrpc_client* client,
                                                              int32_t milliseconds);
/* A limit for each whole call from the next call on: the connect it makes after
 * a lost connection, sending the request and reading the whole answer. A call
 * over it gives QORRPC_TIMED_OUT (code -10) and closes the connection; no
 * connection attempt starts once it has run out (an attempt that fails is
 * followed by the transport's pause of one second, which may go past it). 0 or
 * less: no limit (the default). */
QORRPC_API qorrpc_status qorrpc_client_set_call_time_limit(qorrpc_client* client,
                                                           int32_t milliseconds);
/* The most bytes an answer may take on the wire, from the next call on: a call
 * whose answer would pass it gives QORRPC_COMMUNICATION_ERROR with code -12 and
 * closes the connection; each argument beyond the sixteenth and each text of a
 * string array also counts the memory it holds (64 bytes). In a pipelined run
 * each answer has the limit to itself. 0 (the default): no limit. Memory that
 * cannot be had for an answer also gives QORRPC_COMMUNICATION_ERROR (code -8). */
QORRPC_API qorrpc_status qorrpc_client_set_answer_limit(qorrpc_client* client, uint64_t bytes);

/* Connects to `host`:`port` with up to `attempts` attempts one second apart
 * (fewer than 1 count as 1) and sends the handshake. QORRPC_INVALID_ARGUMENT for
 * a port outside 1 to 65535; QORRPC_HOST_NOT_FOUND when the host name cannot be
 * resolved; QORRPC_CONNECT_FAILED when no attempt made a connection; another
 * status for a failed handshake. A failing connect leaves the client as it was.
 * On a connected client: the same host text and port do nothing; another host
 * or port connects there, and only once that worked closes the old connection.
 * A connection lost later (closed, reset, timed out) is made again by the next
 * call, with the same attempts and the limits then set. */
QORRPC_API qorrpc_status qorrpc_client_connect(qorrpc_client* client, const char* host,
                                               int32_t port, int32_t attempts);

/* One remote call: sends `request`, blocks until the answer is read into
 * `response`. QORRPC_REMOTE_ERROR for a response status other than 0 (the text
 * is the library's "Error calling <interface>.<method>: ..." message);
 * QORRPC_NOT_CONNECTED before a connect; QORRPC_CONNECTION_CLOSED when the
 * server's end has gone (code -15), QORRPC_TIMED_OUT when the call's limit ran
 * out, QORRPC_COMMUNICATION_ERROR when writing or reading fails otherwise,
 * or a status of connect when the connection lost before could not be made
 * again. Whatever the outcome, `response` holds what was read. Calls made on
 * one client from several threads go one at a time. */
QORRPC_API qorrpc_status qorrpc_client_call(qorrpc_client* client, const qorrpc_request* request,
                                            qorrpc_response* response);

/* ---- Server -------------------------------------------------------------- */

typedef struct qorrpc_server qorrpc_server;

/* A servant callback: answers one request of its interface into `response`
 * (fresh: status 0, no arguments). Both handles are lent for the call only. The
 * callback finds the method with qorrpc_request_method; for a method it does
 * not know it sets status 3. It returns 0 on success. Any other value is a
 * failure: the caller gets status 1 with exactly two string arguments, a type
 * name and the text the callback left in `*failure` ("" when it left NULL);
 * what the callback added to the response before is dropped. That text must
 * outlive the callback's return (a literal, or text the user data holds; not
 * qorrpc_last_error(), which a later failure overwrites): the library copies
 * it then. The callback runs on the thread serving, must not throw or jump
 * out, and must not use its server. */
typedef int (*qorrpc_servant_fn)(void* user_data, const qorrpc_request* request,
                                 qorrpc_response* response, const char** failure);

/* A server listening on `port` (0: the system chooses, see qorrpc_server_port)
 * that answers the built-in interfaces "ServiceProvider", "ServiceRegistry" and
 * "SyncManager". QORRPC_INVALID_ARGUMENT for a port outside 0 to 65535;
 * QORRPC_COMMUNICATION_ERROR when listening fails (code -6, the text saying
 * why: "... (port 5000: address already in use)"). */
QORRPC_API qorrpc_status qorrpc_server_create(int32_t port, qorrpc_server** server);
/* Closes every connection and the listening channel. */
QORRPC_API void qorrpc_server_destroy(qorrpc_server* server);

QORRPC_API qorrpc_status qorrpc_server_port(const qorrpc_server* server, int32_t* port);
/* "localhost" when local-only listening is set, else the listening channel's
 * host text; the text belongs to the server. */
QORRPC_API qorrpc_status qorrpc_server_host(const qorrpc_server* server, const char** host);

/* What requests being read may hold together, across every connection: 1 GiB
 * unless set. At the limit, the connections holding the most are not read on
 * until memory is freed (but the one whose request started first); a request
 * that could never fit, or whose storage cannot be had, has its connection
 * closed and its step gives QORRPC_FAILED. */
QORRPC_API qorrpc_status qorrpc_server_set_memory_limit(qorrpc_server* server, uint64_t bytes);

/* Makes `servant` answer `interface_name` (at most 255 bytes), called with
 * `user_data`, which stays the caller's and must live as long as the server.
 * QORRPC_INVALID_ARGUMENT for a name the server already answers;
 * QORRPC_FAILED beyond 29 servants of one's own (the server's table holds 32
 * interfaces, three of them built in). */
QORRPC_API qorrpc_status qorrpc_server_add_servant(qorrpc_server* server,
                                                   const char* interface_name,
                                                   qorrpc_servant_fn servant, void* user_data);

/* The text of the failure that keeps the server from accepting connections
 * (no descriptor left, say) into `*text`, "" while accepting works; the text
 * belongs to the server and lives until its next step. The step that meets the
 * failure first gives QORRPC_COMMUNICATION_ERROR with it; later steps serve the
 * other connections meanwhile and try again every 0.5 s and whenever a
 * connection closes, without failing for it again. */
QORRPC_API qorrpc_status qorrpc_server_accept_failure(const qorrpc_server* server,
                                                      const char** text);

/* One serving step: waits up to `time_limit_ms` milliseconds (0 or less: no
 * limit) for input, then accepts one connection or answers one request
 * (QORRPC_OK). QORRPC_TIMED_OUT when nothing came in time;
 * QORRPC_CONNECTION_CLOSED when a connection was found closed or broken (it is
 * closed and its handle put in `*connection` when that is not NULL), or its
 * peer went while bytes were moved or it passed a progress limit (code -15; it
 * is closed, `*connection` is left as it was);
 * QORRPC_COMMUNICATION_ERROR for another transport failure; QORRPC_FAILED for a
 * request with an argument kind nobody knows, or one over the memory limit or
 * whose storage cannot be had (its connection is closed: what it sent after
 * that is never read as a request; the text says which). */
QORRPC_API qorrpc_status qorrpc_server_serve_once(qorrpc_server* server, int32_t time_limit_ms,
                                                  int32_t* connection);

/* ---- The process's database --------------------------------------------- */

/* The in-memory database of the process, which the setup services write and
 * read (under "/direct-setup": "method", "host", "port", "message", and the
 * "part-port" a host sets for the next "RegisterParticipant", which takes it).
 * Paths start at the root ("/direct-setup/port"): a relative or empty path is
 * refused with QORRPC_INVALID_ARGUMENT. Each function holds the
 * database's lock while it works. QORRPC_NOT_FOUND when nothing is at the path
 * (for a set: when its directory is missing), QORRPC_WRONG_KIND when an item of
 * another kind is there. */

/* The string at `path`, with its length when `length` is not NULL (a database
 * string, unlike an argument, may hold zero bytes, set by set_string_n). The text is
 * a copy that belongs to the calling thread, valid until its next
 * qorrpc_database_get_string. */
QORRPC_API qorrpc_status qorrpc_database_get_string(const char* path, const char** text,
                                                    size_t* length);
/* Sets the string at `path` (creating it in an existing directory). */
QORRPC_API qorrpc_status qorrpc_database_set_string(const char* path, const char* text);
QORRPC_API qorrpc_status qorrpc_database_set_string_n(const char* path, const char* text,
                                                      size_t length);
QORRPC_API qorrpc_status qorrpc_database_get_int32(const char* path, int32_t* value);
QORRPC_API qorrpc_status qorrpc_database_set_int32(const char* path, int32_t value);
/* Removes what is at `path` (a directory with everything in it); QORRPC_OK when
 * nothing was there. QORRPC_INVALID_ARGUMENT for the root. */
QORRPC_API qorrpc_status qorrpc_database_remove(const char* path);
/* `*exists` 1 when anything is at `path`, else 0. */
QORRPC_API qorrpc_status qorrpc_database_exists(const char* path, int* exists);
/* Makes `path` a directory, with the missing ones on the way. */
QORRPC_API qorrpc_status qorrpc_database_make_dir(const char* path);
/* The kind of item at `path`: "directory", "int", "string", "link" ...; ""
 * when nothing is there. The text belongs to the calling thread, valid until
 * its next qorrpc_database_type. */
QORRPC_API qorrpc_status qorrpc_database_type(const char* path, const char** type_name);
/* The names of the items in the directory at `path`, in name order: `count`
 * texts. The array and texts belong to the calling thread, valid until its next
 * qorrpc_database_list. */
QORRPC_API qorrpc_status qorrpc_database_list(const char* path, const char* const** names,
                                              size_t* count);

#ifdef __cplusplus
}
#endif

#endif /* QORRPC_QORRPC_H */
