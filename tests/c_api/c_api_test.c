/* The C interface from C. Run without arguments, the program serves: a server
 * with the C callback servant "Echo", which starts the program again as
 * `c_api_test client <port>` and answers it until its connection closes. The
 * client sends every kind of argument and reads it back, calls the built-in
 * interfaces, meets every error answer and every refusal. Each process counts
 * what did not hold; the server exits 0 only when both found nothing. */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "c_peer.h"
#include "qorrpc/qorrpc.h"
#include "qorrpc/qorrpc_pipelined.h"

/* The doubles of the "Large" answer: 8 MB. */
#define LARGE_COUNT ((size_t)1 << 20)

/* Names the process in failure lines; run_client sets it to "client" before its first check. */
static const char* role = "server";
static int failures = 0;

/* Counts a failure and goes on, so one run reports as many broken expectations as it can reach.
   The last error is read after the checked condition has run, and so normally belongs to the call
   that failed. */
static void check(int holds, const char* what, int line) {
  if (!holds) {
    fprintf(stderr, "c_api_test %s, line %d: FAILED: %s (last error: \"%s\")\n", role, line, what,
            qorrpc_last_error());
    ++failures;
  }
}
/* The condition is evaluated once, so calls with side effects can stand inside it. Its source text
   and the line of its use go into the failure message. */
#define CHECK(condition) check((condition) ? 1 : 0, #condition, __LINE__)

/* ---- The values sent, one argument of each kind, then two empty arrays ---- */

enum { ARRAY_LENGTH = 3, ECHO_ARGS = 20 };
/* Above 127, so a getter or adder that treated the Byte as signed would give back another number. */
static const uint8_t kByte = 200;
static const int16_t kInt16 = -12345;
static const int32_t kInt32 = -123456789;
static const int64_t kInt64 = INT64_C(-1234567890123456789);
/* 1.25 has an exact binary form, so check_echo can compare the returned float with ==. */
static const float kFloat = 1.25f;
static const double kDouble = -3.5e100;
/* A two-byte UTF-8 character inside ASCII text. The second hexadecimal escape ends before the
   letter l, which is no hexadecimal digit, so no separate string literal is needed after it. */
static const char* const kText = "h\xc3\xa9llo";
static const uint8_t kBytes[ARRAY_LENGTH] = {0, 1, 255};
/* The integer arrays hold the smallest and the largest value of their type, so a lost sign or a
   cut high byte shows in the comparison. */
static const int16_t kInt16s[ARRAY_LENGTH] = {INT16_MIN, 0, INT16_MAX};
static const int32_t kInt32s[ARRAY_LENGTH] = {INT32_MIN, -1, INT32_MAX};
static const int64_t kInt64s[ARRAY_LENGTH] = {INT64_MIN, 1, INT64_MAX};
static const float kFloats[ARRAY_LENGTH] = {-1.5f, 0.0f, 3.25e10f};
static const double kDoubles[ARRAY_LENGTH] = {-2.5, 1e-300, 6.02214076e23};
/* The empty text stands first, so a reader that skipped empty elements would shift those after it. */
static const char* const kTexts[ARRAY_LENGTH] = {"", "one", "zwei drei"};
/* Texts given by length, each the front of a longer text; a database text with
 * zero bytes inside; Bytes above 127 seen as int8_t. */
static const char* const kSliced = "sliceTAIL";
/* Takes "slice" and leaves "TAIL" behind. A callee that looked for the terminating zero instead of
   using the length would send nine characters. */
static const size_t kSlicedLength = 5;
/* With the lengths 3, 0 and 4 below, these stand for "one", an empty text and "zwei". */
static const char* const kSlicedTexts[ARRAY_LENGTH] = {"oneTAIL", "", "zweiX"};
static const size_t kSlicedLengths[ARRAY_LENGTH] = {3, 0, 4};
/* Four bytes count as the text: a, zero, b, zero. The literal adds a fifth byte, its own
   terminator, which the length below leaves out. */
static const char kZeroed[] = "a\0b\0";
static const size_t kZeroedLength = sizeof kZeroed - 1;
/* Seen as unsigned Bytes these are 128, 255 and 127; check_echo reads them back both ways. */
static const int8_t kInt8s[ARRAY_LENGTH] = {INT8_MIN, -1, INT8_MAX};
/* Entry i is the kind of argument i as echo_request adds it. Adding, removing or moving an
   argument there means changing this table, ECHO_ARGS and the indexes in check_echo and
   check_response_refusals. Values added as int8 appear as Byte kinds. */
static const int32_t kEchoKinds[ECHO_ARGS] = {
    QORRPC_KIND_BYTE,         QORRPC_KIND_INT16,        QORRPC_KIND_INT32,
    QORRPC_KIND_INT64,        QORRPC_KIND_FLOAT,        QORRPC_KIND_DOUBLE,
    QORRPC_KIND_STRING,       QORRPC_KIND_BYTE_ARRAY,   QORRPC_KIND_INT16_ARRAY,
    QORRPC_KIND_INT32_ARRAY,  QORRPC_KIND_INT64_ARRAY,  QORRPC_KIND_FLOAT_ARRAY,
    QORRPC_KIND_DOUBLE_ARRAY, QORRPC_KIND_STRING_ARRAY, QORRPC_KIND_INT32_ARRAY,
    QORRPC_KIND_STRING_ARRAY, QORRPC_KIND_BYTE,         QORRPC_KIND_BYTE_ARRAY,
    QORRPC_KIND_STRING,       QORRPC_KIND_STRING_ARRAY};

/* ---- The server's side: the "Echo" servant ---- */

/* Appends a copy of request argument `index` to the response, whatever its kind,
 * through the typed getters and adders of that kind. */
static qorrpc_status echo_argument(const qorrpc_request* request, size_t index,
                                   qorrpc_response* response) {
  /* Starts at -1, which matches none of the kinds echoed here unless the getter writes one. */
  int32_t kind = -1;
  qorrpc_status status = qorrpc_request_arg_kind(request, index, &kind);
  if (status != QORRPC_OK) return status;
  size_t count = 0;
  switch (kind) {
/* Makes two cases from one line, the single value and its array, by pasting the kind and the name
   into constants and function names. ECHO_KIND(INT16, int16, int16_t) handles QORRPC_KIND_INT16
   and QORRPC_KIND_INT16_ARRAY. Both cases return, so nothing falls through into the next. */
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
    /* No line for int8 is needed: such values travel as Byte kinds, and passing them on as uint8_t
       keeps their bits. */
    ECHO_KIND(BYTE, byte, uint8_t)
    ECHO_KIND(INT16, int16, int16_t)
    ECHO_KIND(INT32, int32, int32_t)
    ECHO_KIND(INT64, int64, int64_t)
    ECHO_KIND(FLOAT, float, float)
    ECHO_KIND(DOUBLE, double, double)
#undef ECHO_KIND
    case QORRPC_KIND_STRING: {
      const char* text = NULL;
      size_t length = 0;
      /* Text and length are passed on together, so the echo does not depend on finding the
         terminator. */
      status = qorrpc_request_get_string_n(request, index, &text, &length);
      return status != QORRPC_OK ? status : qorrpc_response_add_string_n(response, text, length);
    }
    case QORRPC_KIND_STRING_ARRAY: {
      const char* const* texts = NULL;
      const size_t* lengths = NULL;
      /* Fetches all texts and all lengths in one call and hands both arrays straight to the adder,
         where the client's check also uses the getter for one element. */
      status = qorrpc_request_get_string_array_texts(request, index, &texts, &lengths, &count);
      return status != QORRPC_OK
                 ? status
                 : qorrpc_response_add_string_array_n(response, texts, lengths, count);
    }
    default:
      /* A kind not listed above makes the echo fail instead of leaving an argument out without
         notice. echo_servant stops at the first such status. */
      return QORRPC_FAILED;
  }
}

/* What the servant refuses to read from a request whose only argument is an
 * Int32; counted among the server's failures. */
static void check_request_refusals(const qorrpc_request* request) {
  /* 77 and 9 differ from the values the request holds, so an out parameter written by a refused
     call is noticed. */
  int32_t value = 77;
  int16_t narrow = 77;
  const char* text = NULL;
  size_t count = 9;
  /* The 5 is what run_client adds to its "Refusals" request; the two must agree. */
  CHECK(qorrpc_request_get_int32(request, 0, &value) == QORRPC_OK && value == 5);
  /* Set back after the successful read, so that the refused read of index 1 below can be seen to
     leave it alone. */
  value = 77;
  CHECK(qorrpc_request_get_int16(request, 0, &narrow) == QORRPC_WRONG_KIND && narrow == 77);
  CHECK(qorrpc_request_get_string(request, 0, &text) == QORRPC_WRONG_KIND && text == NULL);
  CHECK(qorrpc_request_get_string_array(request, 0, &count) == QORRPC_WRONG_KIND && count == 9);
  CHECK(qorrpc_request_get_int32(request, 1, &value) == QORRPC_NO_SUCH_ARGUMENT && value == 77);
  CHECK(qorrpc_request_arg_kind(request, 1, &value) == QORRPC_NO_SUCH_ARGUMENT);
  /* Index 0 is an Int32, so the null out pointer is the only reason left for a refusal. */
  CHECK(qorrpc_request_get_int32(request, 0, NULL) == QORRPC_INVALID_ARGUMENT);
  CHECK(qorrpc_request_method(request, NULL) == QORRPC_INVALID_ARGUMENT);
  CHECK(qorrpc_request_arg_count(request, &count) == QORRPC_OK && count == 1);
}

static int echo_servant(void* user_data, const qorrpc_request* request, qorrpc_response* response,
                        const char** failure) {
  /* The user data given at registration, here the address of echo_calls. The servants registered
     with a null pointer in check_servant_refusals sit on a server that never serves, so this is
     not reached with null. */
  int* calls = user_data;
  /* Counted before the method is looked at, so calls that end in a failure count too. run_server
     compares the total after the client has ended. */
  ++*calls;
  const char* method = NULL;
  const char* interface_name = NULL;
  /* Runs in the server process, so a failure here adds to the server's count and not to the
     client's. */
  CHECK(qorrpc_request_interface(request, &interface_name) == QORRPC_OK &&
        strcmp(interface_name, "Echo") == 0);
  if (qorrpc_request_method(request, &method) != QORRPC_OK) return 1;
  if (strcmp(method, "Echo") == 0) {
    size_t count = 0;
    qorrpc_status status = qorrpc_request_arg_count(request, &count);
    /* Copies in order and stops at the first status that is not OK. With no arguments the loop
       does not run and the answer stays empty. */
    for (size_t index = 0; index < count && status == QORRPC_OK; ++index) {
      status = echo_argument(request, index, response);
    }
    /* A string literal lives as long as the program, so the pointer stays valid after the callback
       has returned. */
    if (status != QORRPC_OK) *failure = "echo failed";
    return status != QORRPC_OK;
  }
  /* At index 4 "Fail" has its terminating zero and "FailAfterAdding" an A. Only the second
     therefore adds the Int32 41 before it fails. */
  if (strcmp(method, "Fail") == 0 || strcmp(method, "FailAfterAdding") == 0) {
    /* What the callback added stays in front of the failure's texts. */
    if (method[4] != '\0') qorrpc_response_add_int32(response, 41);
    *failure = "no such luck";
    return 1;
  }
  /* Fails with a negative value and without setting a text. The client expects the same kind of
     answer as for 1, with an empty text in it. */
  if (strcmp(method, "FailBare") == 0) return -1;
  if (strcmp(method, "BadArgument") == 0) {
    /* An error told through the status while the callback itself succeeds. The client sees status
       4 and the added Int32 as "Bad or missing argument, index=3". */
    qorrpc_response_set_status(response, 4);
    qorrpc_response_add_int32(response, 3);
    return 0;
  }
  if (strcmp(method, "Refusals") == 0) {
    /* The request is looked at here and not in the client, because only a servant receives one
       from the library. The answer carries no arguments. */
    check_request_refusals(request);
    return 0;
  }
  /* A method not handled above gets status 3, which the client's library words as "Unknown
     method." */
  qorrpc_response_set_status(response, 3);
  return 0;
}

/* ---- The client's side ---- */

static qorrpc_request* echo_request(void) {
  /* Builds the request whose 20 arguments the servant sends back. The order of the calls fixes the
     indexes 0 to 19 used by every later check. The caller owns the result; run_client passes it to
     call, which destroys it. */
  qorrpc_request* request = NULL;
  CHECK(qorrpc_request_create("Echo", "Echo", &request) == QORRPC_OK);
  CHECK(qorrpc_request_add_byte(request, kByte) == QORRPC_OK);
  CHECK(qorrpc_request_add_int16(request, kInt16) == QORRPC_OK);
  CHECK(qorrpc_request_add_int32(request, kInt32) == QORRPC_OK);
  CHECK(qorrpc_request_add_int64(request, kInt64) == QORRPC_OK);
  CHECK(qorrpc_request_add_float(request, kFloat) == QORRPC_OK);
  CHECK(qorrpc_request_add_double(request, kDouble) == QORRPC_OK);
  CHECK(qorrpc_request_add_string(request, kText) == QORRPC_OK);
  CHECK(qorrpc_request_add_byte_array(request, kBytes, ARRAY_LENGTH) == QORRPC_OK);
  CHECK(qorrpc_request_add_int16_array(request, kInt16s, ARRAY_LENGTH) == QORRPC_OK);
  CHECK(qorrpc_request_add_int32_array(request, kInt32s, ARRAY_LENGTH) == QORRPC_OK);
  CHECK(qorrpc_request_add_int64_array(request, kInt64s, ARRAY_LENGTH) == QORRPC_OK);
  CHECK(qorrpc_request_add_float_array(request, kFloats, ARRAY_LENGTH) == QORRPC_OK);
  CHECK(qorrpc_request_add_double_array(request, kDoubles, ARRAY_LENGTH) == QORRPC_OK);
  CHECK(qorrpc_request_add_string_array(request, kTexts, ARRAY_LENGTH) == QORRPC_OK);
  /* A null pointer is accepted together with a count of 0. The same pointer with a count of 2 is
     refused in check_request_building_refusals. */
  CHECK(qorrpc_request_add_int32_array(request, NULL, 0) == QORRPC_OK);
  CHECK(qorrpc_request_add_string_array(request, NULL, 0) == QORRPC_OK);
  /* Argument 16. The bits of -2 are those of the Byte 254, and check_echo reads both numbers from
     it. */
  CHECK(qorrpc_request_add_int8(request, -2) == QORRPC_OK);
  CHECK(qorrpc_request_add_int8_array(request, kInt8s, ARRAY_LENGTH) == QORRPC_OK);
  /* Argument 18: only the first five characters of the longer text may travel. */
  CHECK(qorrpc_request_add_string_n(request, kSliced, kSlicedLength) == QORRPC_OK);
  CHECK(qorrpc_request_add_string_array_n(request, kSlicedTexts, kSlicedLengths, ARRAY_LENGTH) ==
        QORRPC_OK);
  return request;
}

/* Uses the variable named response of the function it stands in. EXPECTED must be an array and not
   a pointer, since sizeof gives the number of bytes to compare. The bytes are compared only when
   the count is right, so a shorter answer is not read past its end. Floating-point arrays are
   thereby compared bit by bit. */
#define SAME_ARRAY(NAME, C, INDEX, EXPECTED)                                                  \
  do {                                                                                        \
    const C* values = NULL;                                                                   \
    size_t count = 0;                                                                         \
    CHECK(qorrpc_response_get_##NAME##_array(response, INDEX, &values, &count) == QORRPC_OK); \
    CHECK(count == ARRAY_LENGTH && memcmp(values, EXPECTED, sizeof(EXPECTED)) == 0);          \
  } while (0)

/* Reads the echoed answer with the getter of each kind and compares it with the constants above.
   It needs the answer to the request from echo_request, in the same order. */
static void check_echo(const qorrpc_response* response) {
  size_t count = 0;
  CHECK(qorrpc_response_arg_count(response, &count) == QORRPC_OK && count == ECHO_ARGS);
  /* Kinds are checked ahead of the values, so a shifted or missing argument is reported with its
     cause and not only as wrong values later. */
  for (size_t index = 0; index < ECHO_ARGS; ++index) {
    int32_t kind = -1;
    CHECK(qorrpc_response_arg_kind(response, index, &kind) == QORRPC_OK &&
          kind == kEchoKinds[index]);
  }
  uint8_t byte = 0;
  int16_t int16 = 0;
  int32_t int32 = 0;
  int64_t int64 = 0;
  float single = 0;
  double twice = 0;
  const char* text = NULL;
  CHECK(qorrpc_response_get_byte(response, 0, &byte) == QORRPC_OK && byte == kByte);
  CHECK(qorrpc_response_get_int16(response, 1, &int16) == QORRPC_OK && int16 == kInt16);
  CHECK(qorrpc_response_get_int32(response, 2, &int32) == QORRPC_OK && int32 == kInt32);
  CHECK(qorrpc_response_get_int64(response, 3, &int64) == QORRPC_OK && int64 == kInt64);
  CHECK(qorrpc_response_get_float(response, 4, &single) == QORRPC_OK && single == kFloat);
  CHECK(qorrpc_response_get_double(response, 5, &twice) == QORRPC_OK && twice == kDouble);
  CHECK(qorrpc_response_get_string(response, 6, &text) == QORRPC_OK && strcmp(text, kText) == 0);
  SAME_ARRAY(byte, uint8_t, 7, kBytes);
  SAME_ARRAY(int16, int16_t, 8, kInt16s);
  SAME_ARRAY(int32, int32_t, 9, kInt32s);
  SAME_ARRAY(int64, int64_t, 10, kInt64s);
  SAME_ARRAY(float, float, 11, kFloats);
  SAME_ARRAY(double, double, 12, kDoubles);
  /* This getter gives only the number of elements; each text is then fetched by argument and
     element index. */
  CHECK(qorrpc_response_get_string_array(response, 13, &count) == QORRPC_OK &&
        count == ARRAY_LENGTH);
  for (size_t element = 0; element < ARRAY_LENGTH; ++element) {
    CHECK(qorrpc_response_get_string_array_element(response, 13, element, &text) == QORRPC_OK &&
          strcmp(text, kTexts[element]) == 0);
  }
  /* Starts as a valid pointer, so the check for null proves that the getter wrote it. An empty
     array gives count 0 and a null pointer. */
  const int32_t* none = kInt32s;
  CHECK(qorrpc_response_get_int32_array(response, 14, &none, &count) == QORRPC_OK && count == 0 &&
        none == NULL);
  CHECK(qorrpc_response_get_string_array(response, 15, &count) == QORRPC_OK && count == 0);
  /* The same for an empty array of texts: the pointer must change from kTexts to null. The lengths
     are not asked for. */
  const char* const* texts = kTexts;
  CHECK(qorrpc_response_get_string_array_texts(response, 15, &texts, NULL, &count) == QORRPC_OK &&
        count == 0 && texts == NULL);

  /* A Byte is one 8-bit value, read as either C type. */
  int8_t small = 0;
  /* The same eight bits as 254 in the line below: 254 - 256 = -2. */
  CHECK(qorrpc_response_get_int8(response, 16, &small) == QORRPC_OK && small == -2);
  CHECK(qorrpc_response_get_byte(response, 16, &byte) == QORRPC_OK && byte == 254);
  SAME_ARRAY(int8, int8_t, 17, kInt8s);
  const uint8_t* bytes = NULL;
  CHECK(qorrpc_response_get_byte_array(response, 17, &bytes, &count) == QORRPC_OK &&
        count == ARRAY_LENGTH && bytes[0] == 128 && bytes[1] == 255 && bytes[2] == 127);

  /* Texts given by length come back with their lengths, zero-terminated. */
  size_t length = 0;
  /* strcmp succeeds only if a zero follows the fifth character, so this shows both that "TAIL" did
     not travel and that the returned text is terminated. */
  CHECK(qorrpc_response_get_string_n(response, 18, &text, &length) == QORRPC_OK &&
        length == kSlicedLength && strcmp(text, "slice") == 0);
  const size_t* lengths = NULL;
  /* Argument 18 is a single String, which the getter for arrays does not accept as an array of
     one. */
  CHECK(qorrpc_response_get_string_array_texts(response, 18, &texts, &lengths, &count) ==
        QORRPC_WRONG_KIND);
  CHECK(qorrpc_response_get_string_array_texts(response, 19, &texts, &lengths, &count) ==
            QORRPC_OK &&
        count == ARRAY_LENGTH);
  /* Two bounds: count limits what is read from the response, ARRAY_LENGTH what is read from the
     expected tables. */
  for (size_t element = 0; element < count && element < ARRAY_LENGTH; ++element) {
    /* The expected texts run on past their lengths, as "oneTAIL" does with length 3, so only the
       counted bytes are compared. The terminator is checked apart. */
    CHECK(lengths[element] == kSlicedLengths[element] &&
          memcmp(texts[element], kSlicedTexts[element], lengths[element]) == 0 &&
          texts[element][lengths[element]] == '\0');
  }
  /* Walked whole, the arrays of texts read as the element getter reads them. */
  CHECK(qorrpc_response_get_string_array_texts(response, 13, &texts, NULL, &count) == QORRPC_OK &&
        count == ARRAY_LENGTH);
  for (size_t element = 0; element < count && element < ARRAY_LENGTH; ++element) {
    CHECK(strcmp(texts[element], kTexts[element]) == 0);
  }
}

/* Every getter refuses an argument of another kind (the neighbouring kind, so
 * no widening or narrowing passes) and an index past the end; the out
 * parameters stay as they were. */
static void check_response_refusals(const qorrpc_response* response) {
  /* All numbers start as 7, a value no refused call may replace. One check after the group covers
     them all. */
  uint8_t byte = 7;
  int16_t int16 = 7;
  int32_t int32 = 7;
  int64_t int64 = 7;
  float single = 7;
  double twice = 7;
  const char* text = "kept";
  size_t count = 7;
/* Marks a call whose refusal is the expected result. It stays defined to the end of the file and
   serves the checks further down as well. */
#define REFUSED(CALL, STATUS) CHECK((CALL) == (STATUS))
  /* Argument 1 is an Int16, the next wider kind to the Byte asked for. */
  REFUSED(qorrpc_response_get_byte(response, 1, &byte), QORRPC_WRONG_KIND);
  REFUSED(qorrpc_response_get_int16(response, 2, &int16), QORRPC_WRONG_KIND);
  /* Int32 is tried from both sides: argument 1 is an Int16 and would have to be widened, argument
     3 is an Int64 and would have to be cut. */
  REFUSED(qorrpc_response_get_int32(response, 1, &int32), QORRPC_WRONG_KIND);
  REFUSED(qorrpc_response_get_int32(response, 3, &int32), QORRPC_WRONG_KIND);
  REFUSED(qorrpc_response_get_int64(response, 2, &int64), QORRPC_WRONG_KIND);
  /* Argument 5 is the Double and 4 the Float, so neither kind is converted into the other, not
     even where no digits would be lost. */
  REFUSED(qorrpc_response_get_float(response, 5, &single), QORRPC_WRONG_KIND);
  REFUSED(qorrpc_response_get_double(response, 4, &twice), QORRPC_WRONG_KIND);
  /* Argument 13 is an array of texts and 9, below, an array of Int32: a getter for one value does
     not give the first element of an array. */
  REFUSED(qorrpc_response_get_string(response, 13, &text), QORRPC_WRONG_KIND);
  REFUSED(qorrpc_response_get_int32(response, 9, &int32), QORRPC_WRONG_KIND);
  CHECK(byte == 7 && int16 == 7 && int32 == 7 && int64 == 7 && single == 7 && twice == 7 &&
        strcmp(text, "kept") == 0);
  const uint8_t* bytes = NULL;
  const int16_t* int16s = NULL;
  const int32_t* int32s = NULL;
  const int64_t* int64s = NULL;
  const float* floats = NULL;
  const double* doubles = NULL;
  /* Argument 0 is a single Byte, which is not offered as an array of length one. The calls below
     ask for arrays whose elements have a neighbouring type. */
  REFUSED(qorrpc_response_get_byte_array(response, 0, &bytes, &count), QORRPC_WRONG_KIND);
  REFUSED(qorrpc_response_get_int16_array(response, 9, &int16s, &count), QORRPC_WRONG_KIND);
  REFUSED(qorrpc_response_get_int32_array(response, 8, &int32s, &count), QORRPC_WRONG_KIND);
  REFUSED(qorrpc_response_get_int64_array(response, 9, &int64s, &count), QORRPC_WRONG_KIND);
  REFUSED(qorrpc_response_get_float_array(response, 12, &floats, &count), QORRPC_WRONG_KIND);
  REFUSED(qorrpc_response_get_double_array(response, 11, &doubles, &count), QORRPC_WRONG_KIND);
  REFUSED(qorrpc_response_get_string_array(response, 6, &count), QORRPC_WRONG_KIND);
  REFUSED(qorrpc_response_get_string_array_element(response, 6, 0, &text), QORRPC_WRONG_KIND);
  /* Count and pointers are checked together: a refused array getter writes neither of the two. */
  CHECK(count == 7 && bytes == NULL && int16s == NULL && int32s == NULL && int64s == NULL &&
        floats == NULL && doubles == NULL);

  /* The arguments have indexes 0 to 19, so 20 is the first one past the end and catches a
     comparison that is off by one. */
  const size_t past = ECHO_ARGS;
  int32_t kind = -1;
  REFUSED(qorrpc_response_arg_kind(response, past, &kind), QORRPC_NO_SUCH_ARGUMENT);
  REFUSED(qorrpc_response_get_byte(response, past, &byte), QORRPC_NO_SUCH_ARGUMENT);
  REFUSED(qorrpc_response_get_int16(response, past, &int16), QORRPC_NO_SUCH_ARGUMENT);
  REFUSED(qorrpc_response_get_int32(response, past, &int32), QORRPC_NO_SUCH_ARGUMENT);
  REFUSED(qorrpc_response_get_int64(response, past, &int64), QORRPC_NO_SUCH_ARGUMENT);
  REFUSED(qorrpc_response_get_float(response, past, &single), QORRPC_NO_SUCH_ARGUMENT);
  REFUSED(qorrpc_response_get_double(response, past, &twice), QORRPC_NO_SUCH_ARGUMENT);
  REFUSED(qorrpc_response_get_string(response, past, &text), QORRPC_NO_SUCH_ARGUMENT);
  REFUSED(qorrpc_response_get_byte_array(response, past, &bytes, &count), QORRPC_NO_SUCH_ARGUMENT);
  REFUSED(qorrpc_response_get_int16_array(response, past, &int16s, &count),
          QORRPC_NO_SUCH_ARGUMENT);
  REFUSED(qorrpc_response_get_int32_array(response, past, &int32s, &count),
          QORRPC_NO_SUCH_ARGUMENT);
  REFUSED(qorrpc_response_get_int64_array(response, past, &int64s, &count),
          QORRPC_NO_SUCH_ARGUMENT);
  REFUSED(qorrpc_response_get_float_array(response, past, &floats, &count),
          QORRPC_NO_SUCH_ARGUMENT);
  REFUSED(qorrpc_response_get_double_array(response, past, &doubles, &count),
          QORRPC_NO_SUCH_ARGUMENT);
  REFUSED(qorrpc_response_get_string_array(response, past, &count), QORRPC_NO_SUCH_ARGUMENT);
  /* Here the argument exists and the element does not. Both cases share one status; the text of
     the last error names the element. */
  REFUSED(qorrpc_response_get_string_array_element(response, 13, ARRAY_LENGTH, &text),
          QORRPC_NO_SUCH_ARGUMENT);
  CHECK(strstr(qorrpc_last_error(), "no element 3") != NULL);

  /* Arguments 2 and 9 have the right kind, which leaves the null pointer as the reason for the
     refusal. */
  REFUSED(qorrpc_response_get_int32(response, 2, NULL), QORRPC_INVALID_ARGUMENT);
  REFUSED(qorrpc_response_get_int32_array(response, 9, &int32s, NULL), QORRPC_INVALID_ARGUMENT);
  REFUSED(qorrpc_response_get_int32(NULL, 2, &int32), QORRPC_INVALID_ARGUMENT);
  REFUSED(qorrpc_response_arg_count(NULL, &count), QORRPC_INVALID_ARGUMENT);
  /* Belongs to the call directly above, since a later refusal replaces the text of an earlier one. */
  CHECK(strcmp(qorrpc_last_error(), "null pointer argument") == 0);
}

/* Refusals while building a request: nothing is added. */
static void check_request_building_refusals(void) {
  /* Tries to create requests with bad names, then to add bad arguments to one good request, and at
     the end finds that request still empty. */
  qorrpc_request* request = NULL;
  /* Room for 256 characters and the terminating zero, one character more than a name may have. */
  char long_name[257];
  memset(long_name, 'n', 256);
  long_name[256] = '\0';
  REFUSED(qorrpc_request_create(long_name, "Method", &request), QORRPC_INVALID_ARGUMENT);
  REFUSED(qorrpc_request_create("Echo", NULL, &request), QORRPC_INVALID_ARGUMENT);
  REFUSED(qorrpc_request_create("Echo", "Echo", NULL), QORRPC_INVALID_ARGUMENT);
  /* The refused calls with this out pointer left it null, so there is nothing to destroy yet. */
  CHECK(request == NULL);
  /* Cuts the name to 255 characters, the longest one accepted. This marks the limit from both
     sides. */
  long_name[255] = '\0';
  CHECK(qorrpc_request_create(long_name, "Method", &request) == QORRPC_OK);
  /* The first text is good and the second is null, so a function that added elements while
     checking them would leave half an array behind. */
  const char* texts[2] = {"one", NULL};
  REFUSED(qorrpc_request_add_int32_array(request, NULL, 2), QORRPC_INVALID_ARGUMENT);
  REFUSED(qorrpc_request_add_string(request, NULL), QORRPC_INVALID_ARGUMENT);
  REFUSED(qorrpc_request_add_string_array(request, texts, 2), QORRPC_INVALID_ARGUMENT);
  REFUSED(qorrpc_request_add_string_array(request, NULL, 1), QORRPC_INVALID_ARGUMENT);
  REFUSED(qorrpc_request_add_int32(NULL, 1), QORRPC_INVALID_ARGUMENT);
  REFUSED(qorrpc_request_add_string_n(request, NULL, 1), QORRPC_INVALID_ARGUMENT);
  /* A string on the wire ends at its first zero byte: refused, not cut. */
  REFUSED(qorrpc_request_add_string_n(request, kZeroed, kZeroedLength), QORRPC_INVALID_ARGUMENT);
  /* In "a", zero, "b", zero the first zero byte stands at index 1, and the error text names that
     position. */
  CHECK(strstr(qorrpc_last_error(), "zero byte at 1") != NULL);
  const char* zeroed[1] = {kZeroed};
  /* The address of the one length serves as an array of lengths with one element. */
  REFUSED(qorrpc_request_add_string_array_n(request, zeroed, &kZeroedLength, 1),
          QORRPC_INVALID_ARGUMENT);
  /* The null second text claims one character. It is refused, although its neighbour with length 3
     is good. */
  const size_t lengths[2] = {3, 1};
  REFUSED(qorrpc_request_add_string_array_n(request, texts, lengths, 2), QORRPC_INVALID_ARGUMENT);
  /* The first text alone would be fine, so the missing lengths are the reason here. */
  REFUSED(qorrpc_request_add_string_array_n(request, texts, NULL, 1), QORRPC_INVALID_ARGUMENT);
  REFUSED(qorrpc_request_add_int8_array(request, NULL, 1), QORRPC_INVALID_ARGUMENT);
  size_t count = 9;
  /* Counts after all the refusals above: none of them added an argument, not even a part of an
     array. */
  CHECK(qorrpc_request_arg_count(request, &count) == QORRPC_OK && count == 0);
  qorrpc_request_destroy(request);
  /* Destroying null is allowed, as for clients and servers further down. */
  qorrpc_request_destroy(NULL);
}

/* A call answered with an error: the status comes back as QORRPC_REMOTE_ERROR,
 * with the response status as code and the library's text. */
static void check_remote_error(qorrpc_client* client, const char* interface_name,
                               const char* method, int32_t status, const char* text_end) {
  /* Makes one call without arguments and checks the three places where the error appears: the
     returned status, the last error of the library and the status kept in the response. */
  qorrpc_request* request = NULL;
  qorrpc_response* response = NULL;
  CHECK(qorrpc_request_create(interface_name, method, &request) == QORRPC_OK);
  CHECK(qorrpc_response_create(&response) == QORRPC_OK);
  CHECK(qorrpc_client_call(client, request, response) == QORRPC_REMOTE_ERROR);
  /* Read directly after the call, before another library call can set a new last error. */
  CHECK(qorrpc_last_error_code() == status);
  const char* text = qorrpc_last_error();
  /* Compares the front and the end of the text and leaves the part between them open. The length
     is tested before the end is located, because a shorter text would put the pointer in front of
     its first character. */
  const size_t length = strlen(text), end_length = strlen(text_end);
  CHECK(strncmp(text, "Error calling ", 14) == 0 && length >= end_length &&
        strcmp(text + length - end_length, text_end) == 0);
  int32_t answered = -1;
  /* The response is filled although the call returned an error, so a caller can still read what
     the server sent. */
  CHECK(qorrpc_response_status(response, &answered) == QORRPC_OK && answered == status);
  qorrpc_response_destroy(response);
  qorrpc_request_destroy(request);
}

/* A call expected to succeed; the response is the caller's. */
static qorrpc_response* call(qorrpc_client* client, qorrpc_request* request) {
  /* Takes over the request and destroys it after the call, so callers must not use it again. They
     can then set their request variable to a new one without freeing the old. */
  qorrpc_response* response = NULL;
  CHECK(qorrpc_response_create(&response) == QORRPC_OK);
  CHECK(qorrpc_client_call(client, request, response) == QORRPC_OK);
  qorrpc_request_destroy(request);
  return response;
}

static void check_built_in_interfaces(qorrpc_client* client) {
  qorrpc_request* request = NULL;
  CHECK(qorrpc_request_create("ServiceProvider", "GetAllInterfaces", &request) == QORRPC_OK);
  qorrpc_response* response = call(client, request);
  /* The built-in interfaces come first, then the servants in the order in which run_server
     registers them. A new servant there changes this list and the 5 below. */
  const char* expected[] = {"ServiceProvider", "ServiceRegistry", "SyncManager", "Echo", "Large"};
  size_t count = 0;
  /* The count also shows that the registrations refused in check_servant_refusals left nothing
     behind on this server. */
  CHECK(qorrpc_response_get_string_array(response, 0, &count) == QORRPC_OK && count == 5);
  for (size_t element = 0; element < count && element < 5; ++element) {
    const char* name = NULL;
    CHECK(qorrpc_response_get_string_array_element(response, 0, element, &name) == QORRPC_OK &&
          strcmp(name, expected[element]) == 0);
  }
  qorrpc_response_destroy(response);

  const char* asked[] = {"Echo", "Nobody"};
  for (int at = 0; at < 2; ++at) {
    CHECK(qorrpc_request_create("ServiceProvider", "HasInterface", &request) == QORRPC_OK);
    CHECK(qorrpc_request_add_string(request, asked[at]) == QORRPC_OK);
    response = call(client, request);
    uint8_t has = 9;
    /* The comparison gives 1 for "Echo" and 0 for "Nobody", which is the expected Byte in each
       case. */
    CHECK(qorrpc_response_get_byte(response, 0, &has) == QORRPC_OK && has == (at == 0));
    qorrpc_response_destroy(response);
  }
}

/* The servant's failures: status 1 with exactly the type name and the
 * callback's text, whatever the callback added before it failed. */
static void check_servant_failures(qorrpc_client* client) {
  /* Both methods must give the same error text; that the second one had already added an argument
     makes no difference to it. */
  check_remote_error(client, "Echo", "Fail", 1, "qorrpc::CallbackFailure: no such luck");
  check_remote_error(client, "Echo", "FailAfterAdding", 1, "qorrpc::CallbackFailure: no such luck");
  qorrpc_request* request = NULL;
  qorrpc_response* response = NULL;
  CHECK(qorrpc_request_create("Echo", "FailAfterAdding", &request) == QORRPC_OK);
  CHECK(qorrpc_response_create(&response) == QORRPC_OK);
  CHECK(qorrpc_client_call(client, request, response) == QORRPC_REMOTE_ERROR);
  const char* type_name = NULL;
  const char* text = NULL;
  size_t added = 0;
  /* Two arguments leave no room for the Int32 41 that the servant adds for this method before it
     fails. */
  CHECK(qorrpc_response_arg_count(response, &added) == QORRPC_OK && added == 2);
  CHECK(qorrpc_response_get_string(response, 0, &type_name) == QORRPC_OK &&
        strcmp(type_name, "qorrpc::CallbackFailure") == 0);
  CHECK(qorrpc_response_get_string(response, 1, &text) == QORRPC_OK &&
        strcmp(text, "no such luck") == 0);
  qorrpc_request_destroy(request);

  CHECK(qorrpc_request_create("Echo", "FailBare", &request) == QORRPC_OK);
  /* Uses the response of the call before again. The count below is 2 and not 4, so a new answer
     replaces the old one. */
  CHECK(qorrpc_client_call(client, request, response) == QORRPC_REMOTE_ERROR);
  size_t count = 0;
  CHECK(qorrpc_response_arg_count(response, &count) == QORRPC_OK && count == 2);
  /* The servant set no text, and the answer carries an empty String in its place, so the text
     keeps its index 1. */
  CHECK(qorrpc_response_get_string(response, 1, &text) == QORRPC_OK && text[0] == '\0');
  qorrpc_request_destroy(request);
  qorrpc_response_destroy(response);
}

/* The setup services through the C interface: the server's host set the port
 * "RegisterParticipant" answers, and reads what "FatalError" wrote. */
enum { PART_PORT = 6123 };
/* Sent by the client and compared by the server. Both processes run this program, so one constant
   serves the two sides. */
static const char* const kFatalText = "disk full";

/* Works once per run: run_server stores the port before it starts the client, and finds the entry
   gone afterwards. The effect of "FatalError" cannot be seen from here; the server process checks
   it in its own database. */
static void check_setup_services(qorrpc_client* client) {
  qorrpc_request* request = NULL;
  CHECK(qorrpc_request_create("ServiceRegistry", "RegisterParticipant", &request) == QORRPC_OK);
  CHECK(qorrpc_request_add_string(request, "Sensor") == QORRPC_OK);
  qorrpc_response* response = call(client, request);
  int32_t port = 0;
  CHECK(qorrpc_response_get_int32(response, 0, &port) == QORRPC_OK && port == PART_PORT);
  qorrpc_response_destroy(response);
  CHECK(qorrpc_request_create("SyncManager", "FatalError", &request) == QORRPC_OK);
  CHECK(qorrpc_request_add_string(request, kFatalText) == QORRPC_OK);
  qorrpc_response_destroy(call(client, request));
}

/* An answer larger than the client's answer limit: refused with the
 * transport's status for an answer too large, its connection closed and the
 * next call connected again; in a pipelined run the answers before it stay. */
static void check_answer_limit(qorrpc_client* client) {
  /* Raises the limit in two steps around one large answer. The first is too small and makes the
     call and the pipelined run fail, the second lets the same request succeed. */
  qorrpc_request* large = NULL;
  qorrpc_request* small = NULL;
  qorrpc_response* responses[2] = {NULL, NULL};
  CHECK(qorrpc_request_create("Large", "Doubles", &large) == QORRPC_OK);
  CHECK(qorrpc_request_create("ServiceProvider", "GetAllInterfaces", &small) == QORRPC_OK);
  CHECK(qorrpc_response_create(&responses[0]) == QORRPC_OK);
  CHECK(qorrpc_response_create(&responses[1]) == QORRPC_OK);
  REFUSED(qorrpc_client_set_answer_limit(NULL, 1), QORRPC_INVALID_ARGUMENT);

  /* 1 << 20 is 1048576 bytes, while the answer holds 1048576 doubles of 8 bytes, 8388608 in all. */
  CHECK(qorrpc_client_set_answer_limit(client, 1 << 20) == QORRPC_OK);
  REFUSED(qorrpc_client_call(client, large, responses[0]), QORRPC_COMMUNICATION_ERROR);
  CHECK(qorrpc_last_error_code() == -12);
  CHECK(strcmp(qorrpc_last_error(), "Low-level communication error -12: Invalid data length") == 0);
  /* No connect is called in between: the client makes its new connection within this call. */
  CHECK(qorrpc_client_call(client, small, responses[0]) == QORRPC_OK);

  /* The small call goes first, so exactly one answer is complete when the large one is refused. */
  const qorrpc_request* const run[2] = {small, large};
  size_t answered = 9;
  REFUSED(qorrpc_client_call_pipelined(client, run, responses, 2, &answered),
          QORRPC_COMMUNICATION_ERROR);
  /* answered tells how many responses are filled from the front; here only the first may be relied
     on. */
  CHECK(answered == 1 && qorrpc_last_error_code() == -12);

  /* 16 << 20 is 16777216 bytes, twice what the doubles need, so the same answer now fits with what
     surrounds it. */
  CHECK(qorrpc_client_set_answer_limit(client, 16 << 20) == QORRPC_OK);
  CHECK(qorrpc_client_call(client, large, responses[1]) == QORRPC_OK);
  const double* values = NULL;
  size_t count = 0;
  CHECK(qorrpc_response_get_double_array(responses[1], 0, &values, &count) == QORRPC_OK &&
        count == LARGE_COUNT);
  CHECK(qorrpc_client_set_answer_limit(client, 0) == QORRPC_OK);
  qorrpc_response_destroy(responses[0]);
  qorrpc_response_destroy(responses[1]);
  qorrpc_request_destroy(small);
  qorrpc_request_destroy(large);
}

static int run_client(const char* port_text) {
  role = "client";
  const int32_t port = (int32_t)strtol(port_text, NULL, 10);
  /* Needs no connection and therefore runs before a client is created. */
  check_request_building_refusals();

  /* Requests are built before any client or server exists in this process. */
  qorrpc_request* request = echo_request();
  qorrpc_client* client = NULL;
  CHECK(qorrpc_client_create(&client) == QORRPC_OK);
  qorrpc_response* response = NULL;
  CHECK(qorrpc_response_create(&response) == QORRPC_OK);
  /* A refused call leaves the request as it was; the same one is sent after connecting. */
  REFUSED(qorrpc_client_call(client, request, response), QORRPC_NOT_CONNECTED);
  REFUSED(qorrpc_client_connect(client, NULL, port, 1), QORRPC_INVALID_ARGUMENT);
  REFUSED(qorrpc_client_connect(NULL, "127.0.0.1", port, 1), QORRPC_INVALID_ARGUMENT);
  CHECK(qorrpc_client_connect(client, "127.0.0.1", port, 5) == QORRPC_OK);
  /* Asked after connecting, so the null request is the reason and not a missing connection. */
  REFUSED(qorrpc_client_call(client, NULL, response), QORRPC_INVALID_ARGUMENT);
  qorrpc_response_destroy(response);

  /* call creates a new response, which is why the one used for the refusals was destroyed first. */
  response = call(client, request);
  check_echo(response);
  /* Relies on the 20 echoed arguments and their indexes, so it has to come before this response is
     destroyed. */
  check_response_refusals(response);
  qorrpc_response_destroy(response);

  check_built_in_interfaces(client);
  /* Refused by the server before a servant is asked, so this call does not appear in echo_calls. */
  check_remote_error(client, "Nobody", "Anything", 2, "Unknown interface.");
  check_remote_error(client, "Echo", "NoSuchMethod", 3, "Unknown method.");
  check_remote_error(client, "ServiceProvider", "NoSuchMethod", 3, "Unknown method.");
  check_remote_error(client, "Echo", "BadArgument", 4, "Bad or missing argument, index=3");
  check_servant_failures(client);
  check_setup_services(client);
  check_answer_limit(client);

  /* The checks for this call run inside the servant. The client only makes sure that the call
     succeeds; what does not hold there is counted by the server. */
  CHECK(qorrpc_request_create("Echo", "Refusals", &request) == QORRPC_OK);
  CHECK(qorrpc_request_add_int32(request, 5) == QORRPC_OK);
  qorrpc_response_destroy(call(client, request));

  qorrpc_client_destroy(client);
  qorrpc_client_destroy(NULL);
  return failures;
}

/* ---- The server process ---- */

static int echo_calls = 0;

/* "Large": 8 MB of doubles for any call. */
static int large_servant(void* user_data, const qorrpc_request* request, qorrpc_response* response,
                         const char** failure) {
  (void)user_data;
  (void)request;
  (void)failure;
  /* Allocated rather than placed on the stack because of its size. Zero values will do, since the
     client only checks the count. */
  double* values = calloc(LARGE_COUNT, sizeof(double));
  const int added = values != NULL &&
                    qorrpc_response_add_double_array(response, values, LARGE_COUNT) == QORRPC_OK;
  /* Freed before the answer is sent, so this relies on the response holding the doubles itself.
     With a failed allocation it frees null, which does nothing. */
  free(values);
  return added ? 0 : 1;
}

/* Must run after "Echo" has been registered on this server, because the first refusal is for a
   name already taken. */
static void check_servant_refusals(qorrpc_server* server) {
  char long_name[257];
  memset(long_name, 'n', 256);
  long_name[256] = '\0';
  /* A taken name is refused whether a servant of the host holds it, as here, or a built-in
     interface, as in the next two. */
  REFUSED(qorrpc_server_add_servant(server, "Echo", echo_servant, NULL), QORRPC_INVALID_ARGUMENT);
  REFUSED(qorrpc_server_add_servant(server, "SyncManager", echo_servant, NULL),
          QORRPC_INVALID_ARGUMENT);
  REFUSED(qorrpc_server_add_servant(server, "ServiceProvider", echo_servant, NULL),
          QORRPC_INVALID_ARGUMENT);
  REFUSED(qorrpc_server_add_servant(server, "Other", NULL, NULL), QORRPC_INVALID_ARGUMENT);
  REFUSED(qorrpc_server_add_servant(server, long_name, echo_servant, NULL),
          QORRPC_INVALID_ARGUMENT);
  REFUSED(qorrpc_server_add_servant(NULL, "Other", echo_servant, NULL), QORRPC_INVALID_ARGUMENT);

  /* A full table: 29 servants beside the three built-in interfaces. */
  qorrpc_server* full = NULL;
  /* A server of its own, so the table of the one that serves the client is not filled up. */
  CHECK(qorrpc_server_create(0, &full) == QORRPC_OK);
  /* The longest name, "S30", needs four bytes with its zero. */
  char name[8];
  for (int servant = 1; servant <= 29; ++servant) {
    snprintf(name, sizeof name, "S%d", servant);
    CHECK(qorrpc_server_add_servant(full, name, echo_servant, NULL) == QORRPC_OK);
  }
  /* 29 servants and 3 built-in interfaces make 32 entries. The next one fails with QORRPC_FAILED
     and not QORRPC_INVALID_ARGUMENT, as its arguments are fine. */
  REFUSED(qorrpc_server_add_servant(full, "S30", echo_servant, NULL), QORRPC_FAILED);
  CHECK(strstr(qorrpc_last_error(), "Cannot register servant") != NULL);
  qorrpc_server_destroy(full);
}

static void check_status_texts(void) {
  /* Counts through the status values, so it relies on QORRPC_OK being the first and
     QORRPC_NOT_FOUND the last. A status put behind that one would need a new end here. The inner
     loop compares each text with all earlier ones, so no two may be alike. */
  for (qorrpc_status status = QORRPC_OK; status <= QORRPC_NOT_FOUND; ++status) {
    const char* text = qorrpc_status_text(status);
    CHECK(text != NULL && text[0] != '\0' && strcmp(text, "unknown status") != 0);
    for (qorrpc_status other = QORRPC_OK; other < status; ++other) {
      CHECK(strcmp(text, qorrpc_status_text(other)) != 0);
    }
  }
  CHECK(strcmp(qorrpc_status_text(-1), "unknown status") == 0);
}

/* A server that takes connections and never serves: a call with a limit ends
   with QORRPC_TIMED_OUT and the code -10. */
static void check_call_time_limit(void) {
  /* Client and server live in the same process, and nobody calls serve_once on the server. The
     system still completes the connection, so the connect succeeds and only the call has to wait. */
  qorrpc_server* mute = NULL;
  CHECK(qorrpc_server_create(0, &mute) == QORRPC_OK);
  int32_t port = 0;
  CHECK(qorrpc_server_port(mute, &port) == QORRPC_OK);
  qorrpc_client* client = NULL;
  CHECK(qorrpc_client_create(&client) == QORRPC_OK);
  REFUSED(qorrpc_client_set_call_time_limit(NULL, 200), QORRPC_INVALID_ARGUMENT);
  CHECK(qorrpc_client_set_connect_time_limit(client, 2000) == QORRPC_OK);
  CHECK(qorrpc_client_set_call_time_limit(client, 200) == QORRPC_OK);
  CHECK(qorrpc_client_connect(client, "127.0.0.1", port, 1) == QORRPC_OK);
  qorrpc_request* request = NULL;
  qorrpc_response* response = NULL;
  CHECK(qorrpc_request_create("ServiceProvider", "GetAllInterfaces", &request) == QORRPC_OK);
  CHECK(qorrpc_response_create(&response) == QORRPC_OK);
  REFUSED(qorrpc_client_call(client, request, response), QORRPC_TIMED_OUT);
  CHECK(qorrpc_last_error_code() == -10);
  qorrpc_response_destroy(response);
  qorrpc_request_destroy(request);
  qorrpc_client_destroy(client);
  qorrpc_server_destroy(mute);
}

/* A port nothing listens on: a server's, after it went. */
static int32_t closed_port(void) {
  /* Lets the system choose a free port, notes it and closes the server again, which leaves a
     number that was valid a moment ago. */
  qorrpc_server* gone = NULL;
  int32_t port = 0;
  CHECK(qorrpc_server_create(0, &gone) == QORRPC_OK);
  CHECK(qorrpc_server_port(gone, &port) == QORRPC_OK);
  qorrpc_server_destroy(gone);
  return port;
}

/* What a failed connect says: the status tells the causes apart; the code and
 * text stay the transport's, followed by what the system said in parentheses.
 * The client stays unconnected. */
static void check_connect_failures(void) {
  /* Fetched once, because the same number goes into the expected text and into the table. */
  const int32_t refused = closed_port();
  char refused_text[128];
  snprintf(refused_text, sizeof refused_text,
           "Low-level communication error -6: Can't create socket (127.0.0.1:%" PRId32
           ": connection refused)",
           refused);
  /* One row for each cause. A port outside 1 to 65535 is refused as an argument, with code 0 and
     no text compared. The other two share code -6 and differ in status and in the words in
     parentheses. Names under .invalid are reserved and do not resolve. */
  const struct {
    const char* host;
    int32_t port;
    qorrpc_status status;
    int32_t code;
    const char* text;
  } cases[] = {
      {"127.0.0.1", 70000, QORRPC_INVALID_ARGUMENT, 0, NULL},
      {"127.0.0.1", 0, QORRPC_INVALID_ARGUMENT, 0, NULL},
      {"127.0.0.1", -1, QORRPC_INVALID_ARGUMENT, 0, NULL},
      {"no-such-host.invalid", 4000, QORRPC_HOST_NOT_FOUND, -6,
       "Low-level communication error -6: Can't create socket (no-such-host.invalid: no such "
       "host)"},
      {"127.0.0.1", refused, QORRPC_CONNECT_FAILED, -6, refused_text},
  };
  for (size_t at = 0; at < sizeof cases / sizeof cases[0]; ++at) {
    /* A new client for each row, so no state of an earlier failure is carried over. */
    qorrpc_client* client = NULL;
    CHECK(qorrpc_client_create(&client) == QORRPC_OK);
    CHECK(qorrpc_client_connect(client, cases[at].host, cases[at].port, 1) == cases[at].status);
    CHECK(qorrpc_last_error_code() == cases[at].code);
    if (cases[at].text != NULL) CHECK(strcmp(qorrpc_last_error(), cases[at].text) == 0);
    qorrpc_request* request = NULL;
    qorrpc_response* response = NULL;
    CHECK(qorrpc_request_create("ServiceProvider", "GetAllInterfaces", &request) == QORRPC_OK);
    CHECK(qorrpc_response_create(&response) == QORRPC_OK);
    /* After the failed connect a call does not try to connect by itself; it is refused at once. */
    CHECK(qorrpc_client_call(client, request, response) == QORRPC_NOT_CONNECTED);
    qorrpc_response_destroy(response);
    qorrpc_request_destroy(request);
    qorrpc_client_destroy(client);
  }
}

/* A connected client told another server's port goes there: the second server
 * gets the connection. A connect that fails leaves it where it was. */
static void check_connect_elsewhere(void) {
  /* Two servers of this process and one client. Which server the client reached is seen from whose
     serving step finds something to do. */
  qorrpc_server* first = NULL;
  qorrpc_server* second = NULL;
  int32_t first_port = 0;
  int32_t second_port = 0;
  CHECK(qorrpc_server_create(0, &first) == QORRPC_OK);
  CHECK(qorrpc_server_create(0, &second) == QORRPC_OK);
  CHECK(qorrpc_server_port(first, &first_port) == QORRPC_OK);
  CHECK(qorrpc_server_port(second, &second_port) == QORRPC_OK);
  qorrpc_client* client = NULL;
  CHECK(qorrpc_client_create(&client) == QORRPC_OK);
  CHECK(qorrpc_client_connect(client, "127.0.0.1", first_port, 1) == QORRPC_OK);
  /* Takes the new connection. Had the client gone elsewhere, the step would have ended as timed
     out instead of OK. */
  CHECK(qorrpc_server_serve_once(first, 5000, NULL) == QORRPC_OK);
  CHECK(qorrpc_client_connect(client, "127.0.0.1", second_port, 1) == QORRPC_OK);
  CHECK(qorrpc_server_serve_once(second, 5000, NULL) == QORRPC_OK);
  /* The client is connected to the second server at this point and is told a port where nobody
     listens. */
  CHECK(qorrpc_client_connect(client, "127.0.0.1", closed_port(), 1) == QORRPC_CONNECT_FAILED);
  qorrpc_client_destroy(client);
  qorrpc_server_destroy(second);
  qorrpc_server_destroy(first);
}

/* A connect limit set after connecting holds for the next connect: to a silent
 * address, which never answers, the attempt gives up within it. */
static void check_connect_limit_after_connect(void) {
  int silent_port = 0;
  c_silent* silent = c_silent_open(&silent_port);
  CHECK(silent != NULL);
  /* Without the silent address there is nothing to connect to; the failure has already been
     counted. */
  if (silent == NULL) return;
  qorrpc_server* server = NULL;
  int32_t port = 0;
  CHECK(qorrpc_server_create(0, &server) == QORRPC_OK);
  CHECK(qorrpc_server_port(server, &port) == QORRPC_OK);
  qorrpc_client* client = NULL;
  CHECK(qorrpc_client_create(&client) == QORRPC_OK);
  CHECK(qorrpc_client_connect(client, "127.0.0.1", port, 1) == QORRPC_OK);
  /* Set only now, after a successful connect, to show that the limit is not fixed by the first
     one. */
  CHECK(qorrpc_client_set_connect_time_limit(client, 300) == QORRPC_OK);
  REFUSED(qorrpc_client_connect(client, "127.0.0.1", silent_port, 1), QORRPC_CONNECT_FAILED);
  CHECK(qorrpc_last_error_code() == -6);
  /* The code -6 is the same as for a refused connection, so the words in parentheses are what
     shows that time ran out. */
  CHECK(strstr(qorrpc_last_error(), ": timed out)") != NULL);
  qorrpc_client_destroy(client);
  qorrpc_server_destroy(server);
  c_silent_close(silent);
}

/* The call's time limit covers the connect a call makes after a lost
 * connection: with the server gone and three attempts allowed, the call ends
 * as timed out instead of after every attempt. */
static void check_reconnect_within_call_limit(void) {
  /* The number of attempts, 3, is given to the connect and is used again when a later call has to
     connect. */
  qorrpc_server* server = NULL;
  int32_t port = 0;
  CHECK(qorrpc_server_create(0, &server) == QORRPC_OK);
  CHECK(qorrpc_server_port(server, &port) == QORRPC_OK);
  qorrpc_client* client = NULL;
  CHECK(qorrpc_client_create(&client) == QORRPC_OK);
  CHECK(qorrpc_client_connect(client, "127.0.0.1", port, 3) == QORRPC_OK);
  /* The server goes without having taken a step, and the client learns of it only when it next
     uses the connection. */
  qorrpc_server_destroy(server);
  CHECK(qorrpc_client_set_call_time_limit(client, 700) == QORRPC_OK);
  qorrpc_request* request = NULL;
  qorrpc_response* response = NULL;
  CHECK(qorrpc_request_create("ServiceProvider", "GetAllInterfaces", &request) == QORRPC_OK);
  CHECK(qorrpc_response_create(&response) == QORRPC_OK);
  /* This first call meets the lost connection, and any failure is accepted. The second one finds
     no connection, has to make one, and must end by the call's limit. */
  CHECK(qorrpc_client_call(client, request, response) != QORRPC_OK);
  REFUSED(qorrpc_client_call(client, request, response), QORRPC_TIMED_OUT);
  CHECK(qorrpc_last_error_code() == -10);
  qorrpc_response_destroy(response);
  qorrpc_request_destroy(request);
  qorrpc_client_destroy(client);
}

/* A call whose server has gone is QORRPC_CONNECTION_CLOSED with the transport's
 * -15, as the guide's table has it, whether the write or the read finds it. */
static void check_peer_gone(void) {
  qorrpc_server* server = NULL;
  int32_t port = 0;
  CHECK(qorrpc_server_create(0, &server) == QORRPC_OK);
  CHECK(qorrpc_server_port(server, &port) == QORRPC_OK);
  qorrpc_client* client = NULL;
  CHECK(qorrpc_client_create(&client) == QORRPC_OK);
  CHECK(qorrpc_client_connect(client, "127.0.0.1", port, 1) == QORRPC_OK);
  /* One step, so that the server has accepted the connection before it is destroyed and closes it
     as its own. */
  CHECK(qorrpc_server_serve_once(server, 5000, NULL) == QORRPC_OK);
  qorrpc_server_destroy(server);
  qorrpc_request* request = NULL;
  qorrpc_response* response = NULL;
  CHECK(qorrpc_request_create("ServiceProvider", "GetAllInterfaces", &request) == QORRPC_OK);
  CHECK(qorrpc_response_create(&response) == QORRPC_OK);
  /* Unlike the check before, this one sets no time limit, and it names the exact status for the
     first call after the loss. */
  REFUSED(qorrpc_client_call(client, request, response), QORRPC_CONNECTION_CLOSED);
  CHECK(qorrpc_last_error_code() == -15);
  CHECK(strcmp(qorrpc_last_error(), "Low-level communication error -15: Connection was closed") ==
        0);
  qorrpc_response_destroy(response);
  qorrpc_request_destroy(request);
  qorrpc_client_destroy(client);
}

/* A length out-pointer is optional wherever a text is handed out; the text
 * pointer itself is not. */
static void check_optional_lengths(void) {
  /* Goes through the three sources of texts, requests, responses and the database, and leaves the
     length out in each. */
  qorrpc_request* request = NULL;
  CHECK(qorrpc_request_create("Echo", "Echo", &request) == QORRPC_OK);
  CHECK(qorrpc_request_add_string(request, "abc") == QORRPC_OK);
  CHECK(qorrpc_request_add_string_array(request, kTexts, ARRAY_LENGTH) == QORRPC_OK);
  const char* text = NULL;
  size_t length = 9;
  CHECK(qorrpc_request_get_string_n(request, 0, &text, NULL) == QORRPC_OK &&
        strcmp(text, "abc") == 0);
  CHECK(qorrpc_request_get_string_n(request, 0, &text, &length) == QORRPC_OK && length == 3);
  length = 9;
  /* The length pointer is good, but the refusal must come before anything is written to it, so the
     9 stays. */
  REFUSED(qorrpc_request_get_string_n(request, 0, NULL, &length), QORRPC_INVALID_ARGUMENT);
  CHECK(length == 9);
  const char* const* texts = NULL;
  size_t count = 0;
  CHECK(qorrpc_request_get_string_array_texts(request, 1, &texts, NULL, &count) == QORRPC_OK &&
        count == ARRAY_LENGTH && strcmp(texts[1], kTexts[1]) == 0);
  /* For an array the count is required even though the lengths are not; without it a caller could
     not know where the texts end. */
  REFUSED(qorrpc_request_get_string_array_texts(request, 1, &texts, NULL, NULL),
          QORRPC_INVALID_ARGUMENT);
  qorrpc_request_destroy(request);

  qorrpc_response* response = NULL;
  CHECK(qorrpc_response_create(&response) == QORRPC_OK);
  CHECK(qorrpc_response_add_string(response, "de") == QORRPC_OK);
  CHECK(qorrpc_response_get_string_n(response, 0, &text, NULL) == QORRPC_OK &&
        strcmp(text, "de") == 0);
  qorrpc_response_destroy(response);

  CHECK(qorrpc_database_make_dir("/c-lengths") == QORRPC_OK);
  CHECK(qorrpc_database_set_string("/c-lengths/name", "fgh") == QORRPC_OK);
  CHECK(qorrpc_database_get_string("/c-lengths/name", &text, NULL) == QORRPC_OK &&
        strcmp(text, "fgh") == 0);
  /* Removes the directory with the entry in it, so the later database checks start without it. */
  CHECK(qorrpc_database_remove("/c-lengths") == QORRPC_OK);
}

/* Database paths start at the root: a relative or empty one is refused by every
 * database function, naming the path, and nothing is looked up or made. */
static void check_rooted_paths(void) {
  /* The last path has a slash, but a blank in front of it, so looking for a slash anywhere would
     not be enough. */
  const char* const paths[] = {"", "relative", "direct-setup/port", " /x"};
  CHECK(qorrpc_database_make_dir("/c-rooted") == QORRPC_OK);
  for (size_t at = 0; at < sizeof paths / sizeof paths[0]; ++at) {
    const char* path = paths[at];
    /* Serves both functions that hand out a text, so it has to survive two refusals in each round. */
    const char* text = "kept";
    int32_t number = 5;
    int exists = 7;
    const char* const* names = NULL;
    size_t count = 3;
    REFUSED(qorrpc_database_get_string(path, &text, NULL), QORRPC_INVALID_ARGUMENT);
    CHECK(strstr(qorrpc_last_error(), "starts at the root") != NULL);
    /* Shows that the message repeats the path as given. For the empty path this always holds, as
       strstr finds an empty text anywhere. */
    CHECK(strstr(qorrpc_last_error(), path) != NULL);
    REFUSED(qorrpc_database_set_string(path, "x"), QORRPC_INVALID_ARGUMENT);
    REFUSED(qorrpc_database_set_string_n(path, "x", 1), QORRPC_INVALID_ARGUMENT);
    REFUSED(qorrpc_database_get_int32(path, &number), QORRPC_INVALID_ARGUMENT);
    REFUSED(qorrpc_database_set_int32(path, 1), QORRPC_INVALID_ARGUMENT);
    REFUSED(qorrpc_database_remove(path), QORRPC_INVALID_ARGUMENT);
    REFUSED(qorrpc_database_exists(path, &exists), QORRPC_INVALID_ARGUMENT);
    REFUSED(qorrpc_database_make_dir(path), QORRPC_INVALID_ARGUMENT);
    REFUSED(qorrpc_database_type(path, &text), QORRPC_INVALID_ARGUMENT);
    REFUSED(qorrpc_database_list(path, &names, &count), QORRPC_INVALID_ARGUMENT);
    /* One check for the whole round: none of the refused getters may have written its out
       parameter. */
    CHECK(strcmp(text, "kept") == 0 && number == 5 && exists == 7 && count == 3);
  }
  const char* const* names = NULL;
  size_t count = 3;
  /* The directory made at the start is still empty, and an empty directory lists as OK with count
     0. */
  CHECK(qorrpc_database_list("/c-rooted", &names, &count) == QORRPC_OK && count == 0);
  CHECK(qorrpc_database_remove("/c-rooted") == QORRPC_OK);
}

/* The process's database as a C host reaches it. */
static void check_database(void) {
  const char* text = NULL;
  size_t length = 0;
  int32_t number = 0;
  int exists = -1;
  const char* const* names = NULL;
  size_t count = 0;
  /* Makes both levels in one call; "/c-host" does not exist before. */
  CHECK(qorrpc_database_make_dir("/c-host/inner") == QORRPC_OK);
  CHECK(qorrpc_database_set_string("/c-host/inner/name", "first") == QORRPC_OK);
  /* Replaces the text set in the line before. Unlike a request, the database takes zero bytes
     inside a text. */
  CHECK(qorrpc_database_set_string_n("/c-host/inner/name", kZeroed, kZeroedLength) == QORRPC_OK);
  /* The length has to come back as 4, and memcmp is needed because strcmp would stop after the
     first letter. */
  CHECK(qorrpc_database_get_string("/c-host/inner/name", &text, &length) == QORRPC_OK &&
        length == kZeroedLength && memcmp(text, kZeroed, length) == 0);
  CHECK(qorrpc_database_set_int32("/c-host/inner/count", INT32_MIN) == QORRPC_OK);
  CHECK(qorrpc_database_get_int32("/c-host/inner/count", &number) == QORRPC_OK &&
        number == INT32_MIN);
  /* The slash at the end is accepted. The names come in alphabetical order: "name" was set before
     "count" but is listed after it. */
  CHECK(qorrpc_database_list("/c-host/inner/", &names, &count) == QORRPC_OK && count == 2 &&
        strcmp(names[0], "count") == 0 && strcmp(names[1], "name") == 0);
  /* Lists only what lies directly in the directory, so the two entries of "inner" are not counted. */
  CHECK(qorrpc_database_list("/c-host", &names, &count) == QORRPC_OK && count == 1 &&
        strcmp(names[0], "inner") == 0);
  CHECK(qorrpc_database_type("/c-host/inner", &text) == QORRPC_OK &&
        strcmp(text, "directory") == 0);
  /* A path that does not exist is no error for this function: it returns OK with an empty text,
     where the getters return QORRPC_NOT_FOUND. */
  CHECK(qorrpc_database_type("/c-host/none", &text) == QORRPC_OK && text[0] == '\0');

  /* Each refusal leaves the out parameters alone. */
  const struct {
    /* Each row gives a path and what reading it as a text, reading it as an Int32 and listing it
       must return. The rows cover a missing entry, a missing parent, a number, a text, a directory
       and a null path. */
    const char* path;
    qorrpc_status as_string;
    qorrpc_status as_int32;
    qorrpc_status listed;
  } refusals[] = {
      {"/c-host/none", QORRPC_NOT_FOUND, QORRPC_NOT_FOUND, QORRPC_NOT_FOUND},
      {"/nowhere/key", QORRPC_NOT_FOUND, QORRPC_NOT_FOUND, QORRPC_NOT_FOUND},
      {"/c-host/inner/count", QORRPC_WRONG_KIND, QORRPC_OK, QORRPC_WRONG_KIND},
      {"/c-host/inner/name", QORRPC_OK, QORRPC_WRONG_KIND, QORRPC_WRONG_KIND},
      {"/c-host/inner", QORRPC_WRONG_KIND, QORRPC_WRONG_KIND, QORRPC_OK},
      {NULL, QORRPC_INVALID_ARGUMENT, QORRPC_INVALID_ARGUMENT, QORRPC_INVALID_ARGUMENT},
  };
  for (size_t at = 0; at < sizeof refusals / sizeof refusals[0]; ++at) {
    const char* kept = "kept";
    int32_t untouched = 5;
    CHECK(qorrpc_database_get_string(refusals[at].path, &kept, NULL) == refusals[at].as_string);
    CHECK(qorrpc_database_get_int32(refusals[at].path, &untouched) == refusals[at].as_int32);
    /* Only looked at where a refusal is expected; for "/c-host/inner/name" the getter succeeds and
       replaces the pointer. */
    if (refusals[at].as_string != QORRPC_OK) CHECK(strcmp(kept, "kept") == 0);
    if (refusals[at].as_int32 != QORRPC_OK) CHECK(untouched == 5);
    CHECK(qorrpc_database_list(refusals[at].path, &names, &count) == refusals[at].listed);
  }
  /* Setting a value does not make the directories above it, so the missing parent is reported. */
  REFUSED(qorrpc_database_set_int32("/nowhere/key", 1), QORRPC_NOT_FOUND);
  /* An entry keeps its type: a number is not overwritten by a text, nor a text by a number in the
     next line. */
  REFUSED(qorrpc_database_set_string("/c-host/inner/count", "x"), QORRPC_WRONG_KIND);
  REFUSED(qorrpc_database_set_int32("/c-host/inner/name", 1), QORRPC_WRONG_KIND);
  REFUSED(qorrpc_database_set_string("/c-host/key", NULL), QORRPC_INVALID_ARGUMENT);
  /* "name" is a text, so it cannot have a directory below it. The kind is wrong; the path is not
     missing. */
  REFUSED(qorrpc_database_make_dir("/c-host/inner/name/below"), QORRPC_WRONG_KIND);
  REFUSED(qorrpc_database_remove("/"), QORRPC_INVALID_ARGUMENT);
  CHECK(qorrpc_database_exists("/nowhere", &exists) == QORRPC_OK && exists == 0);

  /* Removes the directory with everything below it, which the next line shows for an entry two
     levels down. */
  CHECK(qorrpc_database_remove("/c-host") == QORRPC_OK);
  CHECK(qorrpc_database_exists("/c-host/inner/name", &exists) == QORRPC_OK && exists == 0);
  /* Removing what is already gone succeeds, so cleaning up twice does no harm. */
  CHECK(qorrpc_database_remove("/c-host") == QORRPC_OK);
}

static void check_version(void) {
  int32_t major = -1, minor = -1, patch = -1;
  const char* text = qorrpc_version(&major, &minor, &patch);
  CHECK(text != NULL && strcmp(text, QORRPC_VERSION_STRING) == 0);
  CHECK(major == QORRPC_VERSION_MAJOR && minor == QORRPC_VERSION_MINOR &&
        patch == QORRPC_VERSION_PATCH);
  /* Each number may be left out, and the same pointer comes back every time, not a new text for
     each call. */
  CHECK(qorrpc_version(NULL, NULL, NULL) == text);
}

/* Answers the client until its connection closes; false when it never did. */
/* Serves until the client has gone (its exit code in `*exit_code`, -1 when it
 * did not end): 1 when its connections were seen closed. The client closes two
 * connections on "Large" answers it refused; a connection may go while such an
 * answer is still being sent. */
static int serve_client(qorrpc_server* server, c_peer* client, int* exit_code) {
  /* Counts the connections seen closed in the ordinary way. The other kind, cut while an answer
     went out, is kept apart in answers_cut. */
  int closed = 0;
  *exit_code = -1;
  int answers_cut = 0;
  /* Only steps without work count towards the limit, so a client that keeps calling is served for
     as long as it needs. The counter goes up in the body, which is why the loop has no third part. */
  for (int idle = 0; idle < 300;) {
    int32_t connection = -1;
    const qorrpc_status status = qorrpc_server_serve_once(server, 100, &connection);
    /* Accepts at most two connections lost with -15, one for each large answer the client refuses
       in check_answer_limit. A third would fall into the next branch and fail its check for -18. */
    if (status == QORRPC_CONNECTION_CLOSED && qorrpc_last_error_code() == -15 && answers_cut < 2) {
      ++answers_cut; /* reset while a "Large" answer went out */
    } else if (status == QORRPC_CONNECTION_CLOSED) {
      /* The client closed its side between two calls: the code is -18, and the step names the
         connection concerned. */
      CHECK(connection > 0 && qorrpc_last_error_code() == -18);
      ++closed;
    } else if (status == QORRPC_TIMED_OUT) {
      ++idle;
      /* Asks without waiting whether the client has ended. Doing so only in an idle step means
         that pending work, such as the last closed connection, is handled first. */
      if (c_peer_wait(client, 0, exit_code)) break;
    } else {
      CHECK(status == QORRPC_OK);
    }
  }
  /* A client that never got through to this server leaves the count at 0, which the caller reports
     as a failure. */
  return closed > 0;
}

static int run_server(const char* self) {
  check_status_texts();
  /* Has to stand before the first refused call, since no error may have been recorded so far.
     Asking for status texts, even an unknown one, records none. */
  CHECK(qorrpc_last_error()[0] == '\0');
  qorrpc_server* server = NULL;
  REFUSED(qorrpc_server_create(0, NULL), QORRPC_INVALID_ARGUMENT);
  CHECK(qorrpc_server_create(0, &server) == QORRPC_OK);
  int32_t port = 0;
  const char* host = NULL;
  CHECK(qorrpc_server_port(server, &port) == QORRPC_OK && port > 0);
  CHECK(qorrpc_server_host(server, &host) == QORRPC_OK && host != NULL);

  /* Asks for the port the first server already holds. The pointer must stay null, as there would
     be no server to destroy. */
  qorrpc_server* taken = NULL;
  REFUSED(qorrpc_server_create(port, &taken), QORRPC_COMMUNICATION_ERROR);
  CHECK(qorrpc_last_error_code() == -6 && taken == NULL);
  char in_use[128];
  snprintf(in_use, sizeof in_use,
           "Low-level communication error -6: Can't create socket (port %" PRId32
           ": address already in use)",
           port);
  /* Port and reason are part of the text, so the expected one is put together with the number the
     system chose for this run. */
  CHECK(strcmp(qorrpc_last_error(), in_use) == 0);
  /* No TCP port: refused, not listened on as its low 16 bits. */
  const int32_t no_ports[] = {65536 + port, 70000, -1};
  for (size_t at = 0; at < sizeof no_ports / sizeof no_ports[0]; ++at) {
    REFUSED(qorrpc_server_create(no_ports[at], &taken), QORRPC_INVALID_ARGUMENT);
    CHECK(taken == NULL);
  }

  /* The address of echo_calls comes back to the servant as its user data with each call. */
  CHECK(qorrpc_server_add_servant(server, "Echo", echo_servant, &echo_calls) == QORRPC_OK);
  CHECK(qorrpc_server_add_servant(server, "Large", large_servant, NULL) == QORRPC_OK);
  check_servant_refusals(server);
  /* No client has been started yet, so the step has nothing to do and ends with its time limit. */
  REFUSED(qorrpc_server_serve_once(server, 50, NULL), QORRPC_TIMED_OUT);
  CHECK(qorrpc_last_error_code() == -10);
  REFUSED(qorrpc_server_serve_once(NULL, 50, NULL), QORRPC_INVALID_ARGUMENT);
  /* This and the checks that follow run before the client is started. They use servers and
     database directories of their own, so they leave nothing on the server that serves it. */
  check_call_time_limit();
  check_version();
  check_database();
  check_optional_lengths();
  check_rooted_paths();
  check_peer_gone();
  check_connect_failures();
  check_connect_elsewhere();
  check_reconnect_within_call_limit();
  check_connect_limit_after_connect();

  /* For the client's "RegisterParticipant", which takes it. */
  CHECK(qorrpc_database_make_dir("/direct-setup") == QORRPC_OK);
  /* Must be stored before the client runs, because the answer to its "RegisterParticipant" is this
     number. */
  CHECK(qorrpc_database_set_int32("/direct-setup/part-port", PART_PORT) == QORRPC_OK);

  char port_text[16];
  snprintf(port_text, sizeof port_text, "%" PRId32, port);
  /* Writes out what is still buffered before the second process is started. */
  fflush(NULL);
  c_peer* client = c_peer_start(self, "client", port_text);
  CHECK(client != NULL);
  if (client != NULL) {
    /* Stays -1 if the client does not end, so the check for 0 below fails in that case as well. */
    int exit_code = -1;
    CHECK(serve_client(server, client, &exit_code));
    CHECK(exit_code == 0);
    c_peer_finish(client);
  }
  /* One call each of Echo, NoSuchMethod, BadArgument, Fail, FailBare and Refusals, and two of
     FailAfterAdding. A new call to "Echo" in the client changes this number. */
  CHECK(echo_calls == 8);
  const char* text = NULL;
  int exists = -1;
  /* Left in this process's database by the client's "FatalError" call: the method's name under one
     key and the text it sent under another. */
  CHECK(qorrpc_database_get_string("/direct-setup/method", &text, NULL) == QORRPC_OK &&
        strcmp(text, "FatalError") == 0);
  CHECK(qorrpc_database_get_string("/direct-setup/message", &text, NULL) == QORRPC_OK &&
        strcmp(text, kFatalText) == 0);
  /* The port was taken out when it was given to the participant, so it is handed out once. */
  CHECK(qorrpc_database_exists("/direct-setup/part-port", &exists) == QORRPC_OK && exists == 0);
  qorrpc_server_destroy(server);
  qorrpc_server_destroy(NULL);
  if (failures == 0) puts("c_api_test: all checks held");
  return failures == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  /* run_server starts this same program with these two arguments. Any other command line makes it
     the server. */
  if (argc == 3 && strcmp(argv[1], "client") == 0) return run_client(argv[2]);
  return run_server(argv[0]);
}
