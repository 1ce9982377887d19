/* Every kind of argument both ways through the C interface and nothing else:
 *
 *   c_abi_echo serve             prints "listening on 127.0.0.1:<port>", then
 *                                answers "Echo"."Echo" with its arguments as they
 *                                came, until "Echo"."Stop" (at most 60 s idle)
 *   c_abi_echo call HOST PORT    sends one argument of every kind (and empty
 *                                arrays), checks the echo, then stops the server
 *
 * Each exits 0 when every check held. Built with the system's C compiler, and
 * for the MSVC ABI with no C runtime headers at all (crt.h, msvcrt.def), which
 * shows that the header and the import library are all a C host needs. */
#include "crt.h"
#include "qorrpc/qorrpc.h"

/* Shared by both modes and never reset. It decides the exit code, and serve() also reads it to
   give up before its loop. */
static int failures = 0;

/* Reports and goes on, so a later step may run after an earlier one failed. The library's last
   error is printed with it, whether or not the failed condition came from a library call. */
static void check(int holds, const char* what, int line) {
  if (!holds) {
    printf("c_abi_echo, line %d: FAILED: %s (last error: \"%s\")\n", line, what,
           qorrpc_last_error());
    ++failures;
  }
}
/* A macro, so that the message shows the condition's own text and the line it stands on. The
   condition is evaluated once, which matters because most uses make a library call inside it. */
#define CHECK(condition) check((condition) ? 1 : 0, #condition, __LINE__)

/* Enum constants, because in C a const int may not size a static array. ECHOED is 7 single values,
   7 arrays of LENGTH elements and 2 empty arrays: 16. */
enum { LENGTH = 3, ECHOED = 16 };
/* The lowest 8-bit value; check_echo reads it a second time as an unsigned byte and expects 128. */
static const int8_t kInt8 = -128;
static const int16_t kInt16 = -12345;
static const int32_t kInt32 = -123456789;
static const int64_t kInt64 = -1234567890123456789LL;
static const float kFloat = 1.25f;
static const double kDouble = -3.5e100;
/* The second letter is two bytes in UTF-8, so the text is 6 bytes long and sizeof gives 7 with the
   NUL. */
static const char kText[] = "h\xc3\xa9llo";
static const int8_t kInt8s[LENGTH] = {-128, -1, 127};
static const int16_t kInt16s[LENGTH] = {-32768, 0, 32767};
/* The lowest value is written as a subtraction because 2147483648 does not fit an int, and the
   minus sign is applied only after the literal has its type. The 64-bit array does the same. */
static const int32_t kInt32s[LENGTH] = {-2147483647 - 1, -1, 2147483647};
static const int64_t kInt64s[LENGTH] = {-9223372036854775807LL - 1, 1, 9223372036854775807LL};
static const float kFloats[LENGTH] = {-1.5f, 0.0f, 3.25e10f};
static const double kDoubles[LENGTH] = {-2.5, 1e-300, 6.02214076e23};
static const char* const kTexts[LENGTH] = {"", "one", "zwei drei"};
/* The byte lengths of kTexts in the same order, without the NUL; change the two together. */
static const size_t kTextLengths[LENGTH] = {0, 3, 9};

/* ---- serve ---- */

static qorrpc_status echo_one(const qorrpc_request* request, size_t index,
                              qorrpc_response* response) {
  int32_t kind = -1;
  size_t count = 0;
  /* The kind is asked first because each getter serves one type, and the answer has to be added
     with the matching one. */
  qorrpc_status status = qorrpc_request_arg_kind(request, index, &kind);
  if (status != QORRPC_OK) return status;
  switch (kind) {
/* One use makes two cases, the single value and the array of the same type. A failed get returns
   its status before value or values is used. */
#define ECHO_KIND(KIND, NAME, C)                                                              \
  case QORRPC_KIND_##KIND: {                                                                  \
    C value;                                                                                  \
    status = qorrpc_request_get_##NAME(request, index, &value);                               \
    return status != QORRPC_OK ? status : qorrpc_response_add_##NAME(response, value);        \
  }                                                                                           \
  case QORRPC_KIND_##KIND##_ARRAY: {                                                          \
    const C* values = NULL;                                                                   \
    status = qorrpc_request_get_##NAME##_array(request, index, &values, &count);              \
    return status != QORRPC_OK ? status                                                       \
                               : qorrpc_response_add_##NAME##_array(response, values, count); \
  }
    ECHO_KIND(BYTE, int8, int8_t)
    ECHO_KIND(INT16, int16, int16_t)
    ECHO_KIND(INT32, int32, int32_t)
    ECHO_KIND(INT64, int64, int64_t)
    ECHO_KIND(FLOAT, float, float)
    ECHO_KIND(DOUBLE, double, double)
#undef ECHO_KIND
    case QORRPC_KIND_STRING: {
      /* The length is passed along with the pointer, so the copy does not depend on where the
         first NUL is. */
      const char* text = NULL;
      size_t length = 0;
      status = qorrpc_request_get_string_n(request, index, &text, &length);
      return status != QORRPC_OK ? status : qorrpc_response_add_string_n(response, text, length);
    }
    case QORRPC_KIND_STRING_ARRAY: {
      const char* const* texts = NULL;
      const size_t* lengths = NULL;
      status = qorrpc_request_get_string_array_texts(request, index, &texts, &lengths, &count);
      return status != QORRPC_OK
                 ? status
                 : qorrpc_response_add_string_array_n(response, texts, lengths, count);
    }
    /* A kind this program does not know makes the servant fail, not answer with one argument too
       few. */
    default:
      return QORRPC_FAILED;
  }
}

/* Adds each argument to the response in the order received. A nonzero result reports failure, with
   *failure as its text; 0 means that the response is the answer, even if it carries an error
   status. */
static int echo_servant(void* user_data, const qorrpc_request* request, qorrpc_response* response,
                        const char** failure) {
  /* Points at the local variable in serve(), which outlives the server that holds this pointer. */
  int* stop = user_data;
  const char* method = NULL;
  if (qorrpc_request_method(request, &method) != QORRPC_OK) return 1;
  if (strcmp(method, "Stop") == 0) {
    *stop = 1;
    return 0;
  }
  if (strcmp(method, "Echo") != 0) {
    /* The call itself was handled, hence the 0 below; call() sees this status as a remote error
       with code 3. */
    qorrpc_response_set_status(response, 3);
    return 0;
  }
  size_t count = 0;
  qorrpc_status status = qorrpc_request_arg_count(request, &count);
  /* The status is part of the condition, so a failed count skips the loop and the first argument
     that fails ends it. */
  for (size_t index = 0; index < count && status == QORRPC_OK; ++index) {
    status = echo_one(request, index, response);
  }
  /* A string literal lives as long as the program, so the pointer stays valid after this function
     returns. */
  if (status != QORRPC_OK) *failure = "echo failed";
  return status != QORRPC_OK;
}

static int serve(void) {
  qorrpc_server* server = NULL;
  int32_t port = 0;
  int stop = 0;
  /* Port 0 lets the system pick a free port, so the real number has to be asked for and printed. */
  CHECK(qorrpc_server_create(0, &server) == QORRPC_OK);
  CHECK(qorrpc_server_port(server, &port) == QORRPC_OK);
  CHECK(qorrpc_server_add_servant(server, "Echo", echo_servant, &stop) == QORRPC_OK);
  /* Stops before the line with the port is printed, so that nobody is told of a server that is not
     ready. */
  if (failures != 0) return 1;
  printf("listening on 127.0.0.1:%d\n", (int)port);
  /* Output to a pipe is held back until its buffer fills; whoever started the server needs the
     port while it is still running. */
  fflush(NULL);
  /* 600 waits of 100 ms make the 60 seconds. The counter is not reset when a call arrives, so the
     limit is on the idle time of the whole run. */
  for (int idle = 0; !stop && idle < 600;) {
    const qorrpc_status status = qorrpc_server_serve_once(server, 100, NULL);
    if (status == QORRPC_TIMED_OUT) {
      ++idle;
    } else {
      /* A client that hangs up is a normal event for the server; other results count as failures,
         but the loop goes on. */
      CHECK(status == QORRPC_OK || status == QORRPC_CONNECTION_CLOSED);
    }
  }
  /* Leaving the loop by running out of idle time, without a "Stop", is a failure. */
  CHECK(stop);
  qorrpc_server_destroy(server);
  fflush(NULL);
  return failures == 0 ? 0 : 1;
}

/* ---- call ---- */

static qorrpc_request* every_kind(void) {
  qorrpc_request* request = NULL;
  CHECK(qorrpc_request_create("Echo", "Echo", &request) == QORRPC_OK);
  CHECK(qorrpc_request_add_int8(request, kInt8) == QORRPC_OK);
  CHECK(qorrpc_request_add_int16(request, kInt16) == QORRPC_OK);
  CHECK(qorrpc_request_add_int32(request, kInt32) == QORRPC_OK);
  CHECK(qorrpc_request_add_int64(request, kInt64) == QORRPC_OK);
  CHECK(qorrpc_request_add_float(request, kFloat) == QORRPC_OK);
  CHECK(qorrpc_request_add_double(request, kDouble) == QORRPC_OK);
  CHECK(qorrpc_request_add_string(request, kText) == QORRPC_OK);
  CHECK(qorrpc_request_add_int8_array(request, kInt8s, LENGTH) == QORRPC_OK);
  CHECK(qorrpc_request_add_int16_array(request, kInt16s, LENGTH) == QORRPC_OK);
  CHECK(qorrpc_request_add_int32_array(request, kInt32s, LENGTH) == QORRPC_OK);
  CHECK(qorrpc_request_add_int64_array(request, kInt64s, LENGTH) == QORRPC_OK);
  CHECK(qorrpc_request_add_float_array(request, kFloats, LENGTH) == QORRPC_OK);
  CHECK(qorrpc_request_add_double_array(request, kDoubles, LENGTH) == QORRPC_OK);
  CHECK(qorrpc_request_add_string_array(request, kTexts, LENGTH) == QORRPC_OK);
  /* An empty array may come with a null pointer, since there is no element to read. */
  CHECK(qorrpc_request_add_double_array(request, NULL, 0) == QORRPC_OK);
  CHECK(qorrpc_request_add_string_array(request, NULL, 0) == QORRPC_OK);
  return request;
}

/* Needs a variable named response where it is used, and a real array as EXPECTED, because sizeof
   of a pointer would compare too few bytes. The count is tested first, so memcmp does not read
   past a shorter answer. Floating-point arrays are compared bit for bit. */
#define SAME_ARRAY(NAME, C, INDEX, EXPECTED)                                                  \
  do {                                                                                        \
    const C* values = NULL;                                                                   \
    size_t count = 0;                                                                         \
    CHECK(qorrpc_response_get_##NAME##_array(response, INDEX, &values, &count) == QORRPC_OK); \
    CHECK(count == LENGTH && memcmp(values, EXPECTED, sizeof(EXPECTED)) == 0);                \
  } while (0)

static void check_echo(const qorrpc_response* response) {
  static const int32_t kinds[ECHOED] = {
      QORRPC_KIND_BYTE,         QORRPC_KIND_INT16,        QORRPC_KIND_INT32,
      QORRPC_KIND_INT64,        QORRPC_KIND_FLOAT,        QORRPC_KIND_DOUBLE,
      QORRPC_KIND_STRING,       QORRPC_KIND_BYTE_ARRAY,   QORRPC_KIND_INT16_ARRAY,
      QORRPC_KIND_INT32_ARRAY,  QORRPC_KIND_INT64_ARRAY,  QORRPC_KIND_FLOAT_ARRAY,
      QORRPC_KIND_DOUBLE_ARRAY, QORRPC_KIND_STRING_ARRAY, QORRPC_KIND_DOUBLE_ARRAY,
      QORRPC_KIND_STRING_ARRAY};
  size_t count = 0;
  CHECK(qorrpc_response_arg_count(response, &count) == QORRPC_OK && count == ECHOED);
  /* Bounded by both numbers: a wrong count has already been reported and must not lead past the
     end of kinds. */
  for (size_t index = 0; index < count && index < ECHOED; ++index) {
    int32_t kind = -1;
    CHECK(qorrpc_response_arg_kind(response, index, &kind) == QORRPC_OK && kind == kinds[index]);
  }
  int8_t int8 = 0;
  uint8_t byte = 0;
  int16_t int16 = 0;
  int32_t int32 = 0;
  int64_t int64 = 0;
  float single = 0;
  double twice = 0;
  const char* text = NULL;
  size_t length = 0;
  CHECK(qorrpc_response_get_int8(response, 0, &int8) == QORRPC_OK && int8 == kInt8);
  /* The same argument read as unsigned: the bits of -128 are 0x80, which is 128. */
  CHECK(qorrpc_response_get_byte(response, 0, &byte) == QORRPC_OK && byte == 128);
  CHECK(qorrpc_response_get_int16(response, 1, &int16) == QORRPC_OK && int16 == kInt16);
  CHECK(qorrpc_response_get_int32(response, 2, &int32) == QORRPC_OK && int32 == kInt32);
  CHECK(qorrpc_response_get_int64(response, 3, &int64) == QORRPC_OK && int64 == kInt64);
  CHECK(qorrpc_response_get_float(response, 4, &single) == QORRPC_OK && single == kFloat);
  CHECK(qorrpc_response_get_double(response, 5, &twice) == QORRPC_OK && twice == kDouble);
  /* The length must be 6, and strcmp also needs the returned text to end in a NUL. */
  CHECK(qorrpc_response_get_string_n(response, 6, &text, &length) == QORRPC_OK &&
        length == sizeof kText - 1 && strcmp(text, kText) == 0);
  SAME_ARRAY(int8, int8_t, 7, kInt8s);
  SAME_ARRAY(int16, int16_t, 8, kInt16s);
  SAME_ARRAY(int32, int32_t, 9, kInt32s);
  SAME_ARRAY(int64, int64_t, 10, kInt64s);
  SAME_ARRAY(float, float, 11, kFloats);
  SAME_ARRAY(double, double, 12, kDoubles);
  const char* const* texts = NULL;
  const size_t* lengths = NULL;
  CHECK(qorrpc_response_get_string_array_texts(response, 13, &texts, &lengths, &count) ==
            QORRPC_OK &&
        count == LENGTH);
  /* count now holds the number of strings; the second bound keeps the index inside the expected
     arrays if that check failed. */
  for (size_t element = 0; element < count && element < LENGTH; ++element) {
    CHECK(lengths[element] == kTextLengths[element] &&
          strcmp(texts[element], kTexts[element]) == 0);
  }
  /* Starts as a valid pointer, so it can end as NULL only if the getter writes it. */
  const double* none = kDoubles;
  CHECK(qorrpc_response_get_double_array(response, 14, &none, &count) == QORRPC_OK && count == 0 &&
        none == NULL);
  CHECK(qorrpc_response_get_string_array(response, 15, &count) == QORRPC_OK && count == 0);
}

static int call(const char* host, const char* port_text) {
  const int32_t port = (int32_t)strtol(port_text, NULL, 10);
  int32_t major = -1;
  /* Compares the library that was loaded with the header this was compiled against. The minor and
     patch outputs are not wanted and are passed as NULL. */
  CHECK(strcmp(qorrpc_version(&major, NULL, NULL), QORRPC_VERSION_STRING) == 0 &&
        major == QORRPC_VERSION_MAJOR);
  qorrpc_client* client = NULL;
  qorrpc_response* response = NULL;
  CHECK(qorrpc_client_create(&client) == QORRPC_OK);
  CHECK(qorrpc_response_create(&response) == QORRPC_OK);
  /* With a limit, a server that stops answering becomes a failed check and not a hang. */
  CHECK(qorrpc_client_set_call_time_limit(client, 30000) == QORRPC_OK);
  CHECK(qorrpc_client_connect(client, host, port, 5) == QORRPC_OK);

  /* This variable is used again for each later request, so each one is destroyed before the next
     is created. The one response is passed to all the calls. */
  qorrpc_request* request = every_kind();
  CHECK(qorrpc_client_call(client, request, response) == QORRPC_OK);
  check_echo(response);
  qorrpc_request_destroy(request);

  /* No servant of that name is added in serve(), so the library's own side must answer, with the
     Byte 1 for a name that was added. */
  CHECK(qorrpc_request_create("ServiceProvider", "HasInterface", &request) == QORRPC_OK);
  CHECK(qorrpc_request_add_string(request, "Echo") == QORRPC_OK);
  int8_t has = 0;
  CHECK(qorrpc_client_call(client, request, response) == QORRPC_OK &&
        qorrpc_response_get_int8(response, 0, &has) == QORRPC_OK && has == 1);
  qorrpc_request_destroy(request);

  CHECK(qorrpc_request_create("Echo", "Elsewhere", &request) == QORRPC_OK);
  /* The error status set by echo_servant arrives as a distinct result, with the number 3 kept as
     the last error code. */
  CHECK(qorrpc_client_call(client, request, response) == QORRPC_REMOTE_ERROR &&
        qorrpc_last_error_code() == 3);
  qorrpc_request_destroy(request);

  /* Has to be the last call, since it ends the server's loop. */
  CHECK(qorrpc_request_create("Echo", "Stop", &request) == QORRPC_OK);
  CHECK(qorrpc_client_call(client, request, response) == QORRPC_OK);
  qorrpc_request_destroy(request);
  qorrpc_response_destroy(response);
  qorrpc_client_destroy(client);
  if (failures == 0) printf("c_abi_echo: every kind both ways with %s:%d\n", host, (int)port);
  fflush(NULL);
  return failures == 0 ? 0 : 1;
}

/* Exit code 2 marks wrong usage and keeps it apart from the 1 of a failed check. */
int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "serve") == 0) return serve();
  if (argc == 4 && strcmp(argv[1], "call") == 0) return call(argv[2], argv[3]);
  printf("usage: c_abi_echo serve | c_abi_echo call HOST PORT\n");
  return 2;
}

#ifdef QORRPC_ECHO_OWN_ENTRY
/* The MSVC ABI marks a program that uses floating point by this symbol, which a
 * C runtime's start-up code would define. */
int _fltused = 0;

/* Without a C runtime's start-up code: the arguments from msvcrt.dll. */
void __getmainargs(int* argc, char*** argv, char*** environment, int expand, int* startup);

/* The program's entry point when no start-up code is linked, so it has to fetch the arguments
   itself before main can run. */
int mainCRTStartup(void) {
  int argc = 0;
  char** argv = NULL;
  char** environment = NULL;
  int startup = 0;
  __getmainargs(&argc, &argv, &environment, 0, &startup);
  /* Main's result reaches the system through exit, which also flushes the output; it does not
     return, so the line after it is not reached. */
  exit(main(argc, argv));
  return 0;
}
#endif
