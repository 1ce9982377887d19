"""Every server held to the same answers, byte for byte: the handshake and the
slots, every built-in method, every failure, out-of-step and malformed input,
requests sent ahead, failures in the same wake-up as an answer, slow and
hostile peers, many client processes at once, floods of resets and keyless
connects beside keyed calls, and a server out of descriptors."""

import contextlib
import json
import os
import resource
import select
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

from conformance import (
    ANSWER_WAIT,
    CONSTANTS,
    HERE,
    LIMITS,
    SLOW,
    TARGET,
    WIRE_CASES,
    Closed,
    Host,
    Reader,
    ServerCase,
    argument,
    argument_text,
    case_bytes,
    child_env,
    head,
    int32,
    key,
    known_fault,
    needs_server,
    request,
    response,
    sleep_a_little,
    split_response,
    string,
    values,
)

ALL_INTERFACES = case_bytes("request.get_all_interfaces")
ALL_INTERFACES_ANSWER = case_bytes("response.all_interfaces")
YES = case_bytes("response.has_interface_yes")
NO = case_bytes("response.has_interface_no")
INDEX_0 = case_bytes("response.argument_index_0")
NO_METHOD = case_bytes("response.method_not_found")
NO_INTERFACE = case_bytes("response.interface_not_found")
DONE = case_bytes("response.ok_without_results")


def has(name):
    return request("ServiceProvider", "HasInterface", [("String", name)])


def index(n):
    return response(4, [("Int32", n)])


@needs_server
class Handshake(ServerCase):
    def test_the_key_lets_a_connection_in_however_its_bytes_come(self):
        for pieces in ([key()], [bytes([b]) for b in key()], [key()[:5], key()[5:]]):
            with self.subTest(pieces=len(pieces)):
                sock = self.connect(send_key=False)
                for piece in pieces:
                    sock.sendall(piece)
                    sleep_a_little()
                self.assertServed(sock)

    def test_any_other_opening_is_closed_without_a_word(self):
        openings = [
            key("QorRpc/1.1"),  # another key of the same length
            key("QorRpc/1.0x"),  # a longer string
            key("QorRpc/1."),  # a shorter string
            head("String", 12),  # a count no key has: refused on the head alone
            int32(7),  # an Int32 value
            ALL_INTERFACES,  # a request without a key
            b"GET / HTTP/1.0\r\n\r\n",
        ]
        for opening in openings:
            with self.subTest(opening=opening):
                sock = self.connect(send_key=False)
                sock.sendall(opening)
                self.assertClosedWithoutAWord(sock)
        self.assertServed()

    def test_a_configured_key_replaces_the_default(self):
        setting = CONSTANTS["handshake"]["key_setting"]
        host = Host(**{setting: "ABCDEFGHIJ"})
        try:
            for opening, served in ((key("ABCDEFGHIJ"), True), (key(), False)):
                with self.subTest(opening=opening), socket.create_connection(("127.0.0.1", host.port), timeout=self.answer_wait) as sock:
                    sock.sendall(opening + ALL_INTERFACES)
                    if served:
                        self.assertEqual(Reader(sock).response(), ALL_INTERFACES_ANSWER)
                    else:
                        self.assertClosedWithoutAWord(sock)
        finally:
            self.assertEqual(host.stop()[2], 0)

    def test_an_invalid_key_setting_stops_the_server_without_telling_the_value(self):
        setting = CONSTANTS["handshake"]["key_setting"]
        for value in ("sEcReT", "sEcReTsEcReT", "sEcReT\u00e9xyz"):
            with self.subTest(value=value):
                done = subprocess.run(json.loads(os.environ["QORRPC_CONFORMANCE_SERVER"]), capture_output=True,
                                      stdin=subprocess.DEVNULL, env=child_env(**{setting: value}), timeout=60)
                self.assertNotEqual(done.returncode, 0)
                self.assertNotIn(b"listening on", done.stdout)
                self.assertIn(setting.encode(), done.stderr)
                self.assertNotIn(b"sEcReT", done.stderr)

    def test_the_slots_hold_25_connections_and_a_freed_one_is_taken_again(self):
        held = [self.connect() for _ in range(LIMITS["connections"])]
        for sock in held:
            self.assertServed(sock)
        over = self.connect()
        self.assertClosedWithoutAWord(over)
        held[0].close()
        # The slot is free once the server has seen the close: a bounded retry.
        for _ in range(100):
            sock = self.connect()
            try:
                self.assertServed(sock)
                break
            except (Closed, ConnectionResetError):
                time.sleep(0.1)
        else:
            self.fail("the freed slot was never taken again")
        for sock in held[1:]:
            self.assertServed(sock)

    def test_peers_gone_with_requests_queued_give_their_slots_to_a_newcomer(self):
        three = ALL_INTERFACES * 3
        # A peer that only shut its sending side down still gets its answers.
        half = self.connect()
        half.sendall(three)
        half.shutdown(socket.SHUT_WR)
        for _ in range(3):
            self.assertEqual(self.answer(half), ALL_INTERFACES_ANSWER)
        self.close(half)
        # Every slot taken at once by a peer that has already gone, its requests unread.
        with self.host.paused():
            for _ in range(LIMITS["connections"]):
                gone = self.connect()
                gone.sendall(three)
                self.close(gone)
            newcomer = self.connect()
            newcomer.sendall(three)
        for _ in range(3):
            self.assertEqual(self.answer(newcomer), ALL_INTERFACES_ANSWER)
        self.assertServed()

    def test_a_newcomer_beyond_the_slots_sees_a_clean_end_of_stream(self):
        held = [self.connect() for _ in range(LIMITS["connections"])]
        for sock in held:
            self.assertServed(sock)
        # Its key and a request are already in when the server takes it.
        with self.host.paused():
            over = self.connect()
            over.sendall(ALL_INTERFACES)
        # A reset, rather than the end, raises here.
        self.assertEqual(over.recv(65536), b"")
        for sock in held:
            self.assertServed(sock)


@needs_server
class LocalOnlySetting(ServerCase):
    """QORLUX_RPC_LOCALACCESSONLY exactly "1" or "true": the server tells its
    host as "localhost"; any other value leaves the setting off."""

    SETTING = CONSTANTS["local_only_setting"]

    def test_only_the_exact_values_turn_it_on(self):
        for value, on in (("1", True), ("true", True), ("TRUE", False), ("yes", False), (" 1", False), ("0", False)):
            with self.subTest(value=value):
                host = Host(**{self.SETTING: value})
                try:
                    self.assertEqual(host.host_text == "localhost", on, host.host_text)
                    sock = socket.create_connection(("127.0.0.1", host.port), timeout=self.answer_wait)
                    with sock:
                        sock.sendall(key() + ALL_INTERFACES)
                        self.assertEqual(Reader(sock).response(), ALL_INTERFACES_ANSWER)
                finally:
                    self.assertEqual(host.stop()[2], 0)


@needs_server
class BuiltInMethods(ServerCase):
    def test_every_answer_of_the_service_provider(self):
        most = LIMITS["core_handler_args"]
        cases = [
            (case_bytes("request.has_interface"), YES),
            (has("ServiceProvider"), YES),
            (has("ServiceRegistry"), YES),
            (has("SyncManager"), YES),
            (has("syncmanager"), NO),
            (has("SyncManager "), NO),
            (has(""), NO),
            (request("ServiceProvider", "HasInterface", [("String", "SyncManager"), ("Int32", 1)]), YES),
            (case_bytes("request.has_interface_without_argument"), INDEX_0),
            (request("ServiceProvider", "HasInterface", [("Int32", 1)]), INDEX_0),
            (request("ServiceProvider", "HasInterface", [("StringArray", ["SyncManager"])]), INDEX_0),
            (ALL_INTERFACES, ALL_INTERFACES_ANSWER),
            # A count of 0 or less stands for no arguments, or an empty array.
            (string("ServiceProvider") + string("HasInterface") + int32(-1), INDEX_0),
            (string("ServiceProvider") + string("GetAllInterfaces") + int32(1) + values("Byte", [9]) + int32(-5), ALL_INTERFACES_ANSWER),
            (request("ServiceProvider", "GetAllInterfaces", [("Int32", 1), ("String", "x")]), ALL_INTERFACES_ANSWER),
            (request("ServiceProvider", "hasinterface", [("String", "SyncManager")]), NO_METHOD),
            (request("ServiceProvider", "", []), NO_METHOD),
            (request("ServiceRegistry", "Nope", []), NO_METHOD),
            (request("SyncManager", "fatalError", []), NO_METHOD),
            (request("Nope", "HasInterface", []), NO_INTERFACE),
            (request("", "", []), NO_INTERFACE),
            (request("serviceprovider", "GetAllInterfaces", []), NO_INTERFACE),
            (request("x" * LIMITS["name_characters"], "y" * LIMITS["name_characters"], []), NO_INTERFACE),
            # "ServiceProvider" takes at most 16 arguments: one more is answered
            # with the index of the first beyond, whatever the method.
            (request("ServiceProvider", "HasInterface", [("String", "SyncManager")] + [("Int32", i) for i in range(most - 1)]), YES),
            (request("ServiceProvider", "HasInterface", [("String", "SyncManager")] + [("Int32", i) for i in range(most)]), index(most)),
            (request("ServiceProvider", "GetAllInterfaces", [("Int32", i) for i in range(most + 1)]), index(most)),
            (request("ServiceProvider", "Nope", [("Int32", i) for i in range(most + 1)]), index(most)),
        ]
        sock = self.connect()
        for sent, expected in cases:
            with self.subTest(request=sent[:80]):
                self.assertEqual(self.call(sock, sent).hex(" "), expected.hex(" "))

    def test_the_setup_services_answer_a_fixed_sequence(self):
        not_found = ("Database::NotFound", "Exception: NotFound: ")
        sequence = [
            # Every host under test made its setup directory before it listened,
            # as a host program does: the registry answers at once.
            (("ServiceRegistry", "RegisterServiceProvider", [("Int32", 0), ("String", "h\u00e9st"), ("Int32", 5000)]), DONE),
            (("ServiceRegistry", "RegisterParticipant", []), not_found + ("find: /direct-setup/part-port at /",)),
            (("SyncManager", "YieldToken", []), DONE),
            (("ServiceRegistry", "RegisterServiceProvider", [("Int32", 0), ("String", "x")]), index(2)),
            (("ServiceRegistry", "RegisterServiceProvider", [("String", "x"), ("Int32", 1)]), index(1)),
            (("SyncManager", "FatalError", []), INDEX_0),
            (("SyncManager", "FatalError", [("Int32", 3)]), INDEX_0),
            (("SyncManager", "FatalError", [("String", "disk \u0001full")]), DONE),
            (("SyncManager", "PausedAtSyncPoint", [("Int32", 3)]), DONE),
        ]
        sock = self.connect()
        for sent, expected in sequence:
            with self.subTest(request=sent):
                got = self.call(sock, request(*sent))
                if isinstance(expected, bytes):
                    self.assertEqual(got.hex(" "), expected.hex(" "))
                    continue
                # A failure's text ends in the stack of the host it came from,
                # which is each host's own: its first line is compared.
                status, args = split_response(got)
                type_name, prefix, first_line = expected
                self.assertEqual((status, len(args)), (1, 2))
                self.assertEqual(argument_text(args[0]).decode(), type_name)
                self.assertEqual(argument_text(args[1]).split(b"\n")[0].decode(), prefix + first_line)


PART_PORT = 6001
METHOD, HOST, PORT, MESSAGE, PART = ("/direct-setup/" + name for name in ("method", "host", "port", "message", "part-port"))


@needs_server
class SetupKeys(ServerCase):
    """What each setup call leaves in the host's database, read back from the
    keys the host shows after every call."""

    host_arguments = ("--part-port", str(PART_PORT))

    def test_each_call_leaves_its_keys(self):
        not_found = "status 1, a Database::NotFound"
        steps = [
            (("ServiceRegistry", "RegisterServiceProvider", [("Int32", 0), ("String", "h\u00e9st"), ("Int32", 5000)]), DONE,
             {METHOD: "RegisterServiceProvider", HOST: "h\u00e9st", PORT: 5000}),
            # The host's own part-port is answered once and taken away.
            (("ServiceRegistry", "RegisterParticipant", [("String", "ignored")]), response(0, [("Int32", PART_PORT)]),
             {METHOD: "RegisterParticipant", PART: None}),
            (("ServiceRegistry", "RegisterParticipant", []), not_found, {}),
            # Argument 0 is never read; a failing call keeps what it wrote before.
            (("ServiceRegistry", "RegisterServiceProvider", [("String", "any"), ("String", "x")]), index(2),
             {METHOD: "RegisterServiceProvider", HOST: "x"}),
            (("ServiceRegistry", "RegisterServiceProvider", [("Double", 1.5), ("String", "h2"), ("Int32", 6000)]), DONE,
             {HOST: "h2", PORT: 6000}),
            (("SyncManager", "FatalError", [("String", "disk \u0001full"), ("String", "not kept")]), DONE,
             {METHOD: "FatalError", MESSAGE: "disk \u0001full"}),
            (("SyncManager", "YieldToken", [("Int32", 1)]), DONE, {METHOD: "YieldToken"}),
            (("SyncManager", "FatalError", [("Int32", 3)]), INDEX_0, {METHOD: "FatalError"}),
            (("SyncManager", "PausedAtSyncPoint", []), DONE, {METHOD: "PausedAtSyncPoint"}),
            (("SyncManager", "FatalError", [("String", "")]), DONE, {METHOD: "FatalError", MESSAGE: ""}),
        ]
        start = {PART: PART_PORT}
        expected = dict(start)
        sock = self.connect()
        for sent, answer, changes in steps:
            with self.subTest(request=sent):
                got = self.call(sock, request(*sent))
                if answer == not_found:
                    status, args = split_response(got)
                    self.assertEqual((status, argument_text(args[0])), (1, b"Database::NotFound"), got.hex(" "))
                else:
                    self.assertEqual(got.hex(" "), answer.hex(" "))
                for name, value in changes.items():
                    if value is None:
                        expected.pop(name, None)
                    else:
                        expected[name] = value
                self.assertEqual(self.host.wait_for_keys(start, expected, within=self.answer_wait / 4), expected)


# Input that cannot be read as a request: each closes its connection without an
# answer, and nothing it sent after the fault is read as a request.
UNREADABLE = [
    ("an unknown argument code", string("ServiceProvider") + string("HasInterface") + int32(1) + values("Byte", [14]) + string("x")),
    ("an argument code of 255", string("A") + string("B") + int32(1) + values("Byte", [255])),
    ("the code as an Int32 value", string("A") + string("B") + int32(1) + int32(6) + string("x")),
    ("an interface name of 256 characters", string("x" * 256) + string("B") + int32(0)),
    ("a method name of 300 characters", string("ServiceProvider") + string("y" * 300) + int32(0)),
    ("a name that is no string", int32(5) + string("B") + int32(0)),
    ("the argument count as a Byte value", string("A") + string("B") + values("Byte", [0])),
    ("the argument count with count 2", string("A") + string("B") + values("Int32", [0, 0])),
    ("an array count other than its value's", string("A") + string("B") + int32(1) + values("Byte", [9]) + int32(2) + values("Int32", [1, 2, 3])),
    ("an array of another wire type", string("A") + string("B") + int32(1) + values("Byte", [9]) + int32(1) + values("Int16", [1])),
    ("a single value with count 2", string("A") + string("B") + int32(1) + values("Byte", [2]) + values("Int32", [1, 2])),
    ("a single value of another wire type", string("A") + string("B") + int32(1) + values("Byte", [2]) + values("Int64", [1])),
    ("an unknown wire type", string("A") + string("B") + int32(1) + values("Byte", [2]) + struct.pack(">Bi", 7, 1) + b"\0" * 4),
]


@needs_server
class MalformedInput(ServerCase):
    def test_an_unreadable_request_closes_its_connection_only(self):
        bystander = self.connect()
        self.assertServed(bystander)
        for name, sent in UNREADABLE:
            with self.subTest(name):
                sock = self.connect()
                sock.sendall(sent + ALL_INTERFACES)
                self.assertClosedWithoutAWord(sock)
                self.assertServed(bystander)
        self.assertServed()

    def test_a_request_answered_before_unreadable_input_behind_it(self):
        sock = self.connect()
        sock.sendall(ALL_INTERFACES + UNREADABLE[0][1] + ALL_INTERFACES)
        self.assertEqual(self.answer(sock).hex(" "), ALL_INTERFACES_ANSWER.hex(" "))
        self.assertClosedWithoutAWord(sock)
        self.assertServed()

    def test_a_peer_gone_mid_request_leaves_the_others_served(self):
        bystander = self.connect()
        for cut in (1, 5, 21, 30, 48, 60, len(case_bytes("request.has_interface")) - 1):
            with self.subTest(cut=cut):
                sock = self.connect()
                sock.sendall(case_bytes("request.has_interface")[:cut])
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0) if cut % 2 else struct.pack("ii", 0, 0))
                sock.close()  # an odd cut resets, an even one closes
                self.assertServed(bystander)
        self.assertServed()


@needs_server
class SentAhead(ServerCase):
    def test_requests_in_one_send_are_answered_in_order(self):
        mixed = [(has("SyncManager"), YES), (ALL_INTERFACES, ALL_INTERFACES_ANSWER), (has("Nope"), NO),
                 (request("Nope", "x"), NO_INTERFACE), (case_bytes("request.has_interface_without_argument"), INDEX_0)]
        for count in (2, 5, 50):
            with self.subTest(count=count):
                chosen = [mixed[i % len(mixed)] for i in range(count)]
                sock = self.connect()
                sock.sendall(b"".join(sent for sent, _ in chosen))
                for i, (_, expected) in enumerate(chosen):
                    self.assertEqual(self.answer(sock).hex(" "), expected.hex(" "), "answer %d" % i)

    def test_the_key_and_requests_in_one_send(self):
        sock = self.connect(send_key=False)
        sock.sendall(key() + has("SyncManager") + ALL_INTERFACES)
        self.assertEqual(self.answer(sock) + self.answer(sock), YES + ALL_INTERFACES_ANSWER)

    def test_more_clients_than_slots_each_sending_two_at_once(self):
        for _ in range(LIMITS["connections"] + 5):
            sock = self.connect()
            sock.sendall(has("SyncManager") + has("Nope"))
            self.assertEqual(self.answer(sock) + self.answer(sock), YES + NO)
            self.close(sock)
        self.assertServed()

    def test_a_request_in_every_split_is_answered(self):
        sent = case_bytes("request.has_interface")
        sock = self.connect()
        for cut in range(1, len(sent)):
            sock.sendall(sent[:cut])
            if cut % 8 == 0:
                sleep_a_little()
            sock.sendall(sent[cut:])
            self.assertEqual(self.answer(sock).hex(" "), YES.hex(" "), "split at %d" % cut)


@needs_server
class SameWakeUp(ServerCase):
    """A request completing while another connection fails: what the failure
    is reported for, the request still gets its answer."""

    ROUNDS = 4

    def failing(self, how):
        sock = self.connect()
        self.assertServed(sock)
        if how == "unreadable":
            return lambda: sock.sendall(UNREADABLE[0][1])
        if how == "reset":
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        return sock.close

    def test_a_request_completes_as_another_connection_fails(self):
        sent = case_bytes("request.has_interface")
        # A request of many small arguments keeps the server busy for a moment,
        # so that the failure and the completion below meet in its next wait.
        heavy = request("Nope", "Busy", [("Int32", i) for i in range(50000)])
        busy = self.connect()
        for how in ("close", "reset", "unreadable"):
            for round_ in range(self.ROUNDS):
                with self.subTest(how=how, round=round_):
                    caller = self.connect()
                    self.assertServed(caller)
                    fail = self.failing(how)
                    caller.sendall(sent[:-1])
                    sender = threading.Thread(target=busy.sendall, args=(heavy,))
                    sender.start()
                    sleep_a_little()
                    caller.sendall(sent[-1:])
                    fail()
                    sender.join()
                    self.assertEqual(self.answer(busy).hex(" "), NO_INTERFACE.hex(" "))
                    self.assertEqual(self.answer(caller).hex(" "), YES.hex(" "))
                    self.close(caller)


@needs_server
class SlowAndSilentPeers(ServerCase):
    def test_silent_and_half_sent_peers_hold_nobody_up(self):
        silent = self.connect(send_key=False)
        half_key = self.connect(send_key=False)
        half_key.sendall(key()[:7])
        half_request = self.connect()
        half_request.sendall(case_bytes("request.has_interface")[:30])
        half_array = self.connect()
        half_array.sendall(request("A", "B", [("Int32Array", [0] * 1000)])[:2000])
        huge = self.connect()
        huge.sendall(string("A") + string("B") + int32(1) + values("Byte", [12]) + int32(2**31 - 1) + head("Double", 2**31 - 1))
        for _ in range(3):
            self.assertServed()
        half_request.sendall(case_bytes("request.has_interface")[30:])
        self.assertEqual(self.answer(half_request).hex(" "), YES.hex(" "))
        del silent, half_key, half_array, huge

    def test_a_trickling_peer_is_answered_and_others_meanwhile(self):
        trickler = self.connect(send_key=False)
        sent = key() + case_bytes("request.has_interface")
        other = self.connect()
        for i, byte in enumerate(sent):
            trickler.sendall(bytes([byte]))
            if i % 10 == 0:
                self.assertServed(other)
            time.sleep(0.01)
        self.assertEqual(self.answer(trickler).hex(" "), YES.hex(" "))

    def test_a_peer_that_never_reads_holds_nobody_up(self):
        reader_less = self.connect()
        reader_less.setblocking(False)
        batch = ALL_INTERFACES * 1000
        sent = 0
        # Requests until the server stops taking them (its answers back up),
        # at most 64 MiB.
        while sent < 64 << 20:
            try:
                sent += reader_less.send(batch)
            except BlockingIOError:
                time.sleep(0.2)
                try:
                    sent += reader_less.send(batch)
                except BlockingIOError:
                    break
        for _ in range(3):
            self.assertServed()
        self.assertTrue(self.host.alive())


MIB = 1 << 20
# A sanitized host keeps what it frees for a while and maps far more than it
# holds: its memory is no measure of the server's.
SANITIZED = os.environ.get("QORRPC_SANITIZED") == "1" and TARGET in ("cpp", "c")


def empty_strings(count):
    """A HasInterface request whose argument is a StringArray of `count` empty
    strings: status 4, the argument is not a String."""
    return (string("ServiceProvider") + string("HasInterface") + int32(1) + values("Byte", [13]) + int32(count)
            + string("") * count)


@needs_server
class MemoryBounds(ServerCase):
    """What a server holds follows the bytes its peers send, and a request it
    cannot hold costs only its own connection."""

    def wait_for_close(self, sock, within):
        """Seconds until the server closed `sock` (reads and drops what comes)."""
        started = time.monotonic()
        sock.settimeout(within)
        try:
            while sock.recv(1 << 16):
                pass
        except ConnectionResetError:
            pass
        except socket.timeout:
            self.fail("still open after %.0f s" % within)
        return time.monotonic() - started

    @unittest.skipIf(TARGET == "wine", "the Windows host's memory is not that of the process started")
    def test_many_empty_strings_are_answered_within_a_bound_of_their_bytes(self):
        sent = empty_strings(4 * 1000 * 1000)
        start_peak = self.host.memory("VmHWM")
        start = self.host.memory("VmRSS")
        sock = self.connect()
        # Four million texts take a pure-Python host seconds of work, more on
        # loaded cores: the answer may take longer than a small call's.
        sock.settimeout(6 * self.answer_wait)
        self.assertEqual(self.call(sock, sent).hex(" "), INDEX_0.hex(" "))
        if SANITIZED:
            return
        # Each string's element in the server's array costs several times the
        # 6 bytes it takes on the wire, but never more than 6 times all of them.
        self.assertLess(self.host.memory("VmHWM"), start_peak + 6 * len(sent))
        self.close(sock)
        self.assertServed()
        # What stays after the answer is within the 64 MiB kept for reuse.
        for _ in range(50):
            kept = self.host.memory("VmRSS")
            if kept < start + 64 * MIB:
                break
            time.sleep(0.1)
        self.assertLess(kept, start + 64 * MIB)

    def test_a_request_that_could_never_fit_closes_only_its_connection(self):
        bystander = self.connect()
        count_heads = {
            # 2 GiB of elements, beyond the limit on the count alone.
            "DoubleArray": values("Byte", [12]) + int32(2**28) + head("Double", 2**28),
            "ByteArray": values("Byte", [7]) + int32(2**31 - 1) + head("Byte", 2**31 - 1),
            # Each string costs more than the limit's share, however short.
            "StringArray": values("Byte", [13]) + int32(2**26) + string("") * 1000,
        }
        for name, sent in count_heads.items():
            with self.subTest(name):
                sock = self.connect()
                sock.sendall(string("Echo") + string("Echo") + int32(1) + sent)
                # At once: well before any limit of progress could end it.
                self.assertLess(self.wait_for_close(sock, self.answer_wait), LIMITS["stall_seconds"] - 3)
                self.assertServed(bystander)

    @unittest.skipIf(SANITIZED, "a sanitized host maps far more than it holds")
    @unittest.skipIf(TARGET == "wine", "the Windows host has no address-space limit of the process started")
    def test_an_array_that_cannot_be_allocated_closes_its_connection_at_once(self):
        # Within the memory limit, beyond what the process may map.
        space = 768 * MIB
        self.host.stop()
        self.host = Host(arguments=self.host_arguments,
                         preexec=lambda: resource.setrlimit(resource.RLIMIT_AS, (space, space)))
        bystander = self.connect()
        self.assertServed(bystander)
        sock = self.connect()
        whole = 768 * MIB
        cpu_before = self.host.cpu_seconds()

        def send():
            try:
                sock.sendall(string("Echo") + string("Echo") + int32(1) + values("Byte", [7]) + int32(whole)
                             + head("Byte", whole))
                piece = bytes(MIB)
                for _ in range(whole // MIB):
                    sock.sendall(piece)
            except OSError:
                pass

        sender = threading.Thread(target=send)
        sender.start()
        try:
            self.assertLess(self.wait_for_close(sock, self.answer_wait), LIMITS["stall_seconds"] - 3)
            self.assertServed(bystander)
        finally:
            with contextlib.suppress(OSError):
                sock.shutdown(socket.SHUT_RDWR)
            sender.join(self.answer_wait)
        # Closed, not spun on until a limit ended it.
        self.assertLess(self.host.cpu_seconds() - cpu_before, 5.0)
        self.assertServed()


@unittest.skipUnless(SLOW, "waits out the server's limits (QORRPC_SLOW_TESTS=1)")
@needs_server
class ProgressLimits(ServerCase):
    # How far a close may come from its limit: before it by no more than the
    # clocks' difference, after it by what a loaded host takes to notice.
    EARLY = 1.0
    LATE = 2.0
    # The trickling head's pace, well within the stall limit.
    TRICKLE = 1.0

    def test_peers_over_a_limit_are_closed_on_time_and_others_served_meanwhile(self):
        head_bytes = len(string("ServiceProvider") + string("HasInterface") + int32(1))
        no_key = self.connect(send_key=False)
        half_key = self.connect(send_key=False)
        half_key.sendall(key()[:7])
        # Each peer: (socket, the limit it runs into, when that limit's clock started).
        peers = {"no key": (no_key, LIMITS["key_wait_seconds"], time.monotonic()),
                 "half a key": (half_key, LIMITS["key_wait_seconds"], time.monotonic())}
        stalled_head = self.connect()
        stalled_head.sendall(case_bytes("request.has_interface")[:30])
        peers["a stalled head"] = (stalled_head, LIMITS["stall_seconds"], time.monotonic())
        stalled_args = self.connect()
        stalled_args.sendall(request("A", "B", [("Int32Array", [0] * 1000)])[:2000])
        peers["stalled arguments"] = (stalled_args, LIMITS["stall_seconds"], time.monotonic())
        # A head that keeps moving, a byte a second, but never completes in time.
        trickled = case_bytes("request.has_interface")[:head_bytes]
        trickler = self.connect()
        trickler.sendall(trickled[:1])
        peers["a trickling head"] = (trickler, LIMITS["head_seconds"], time.monotonic())
        idle = self.connect()
        self.assertServed(idle)

        closed_after = {}
        next_trickle, trickled_bytes = time.monotonic() + self.TRICKLE, 1
        deadline = time.monotonic() + LIMITS["key_wait_seconds"] + 15
        while len(closed_after) < len(peers) and time.monotonic() < deadline:
            open_ = {sock: name for name, (sock, _, _) in peers.items() if name not in closed_after}
            wait = max(0.0, min(next_trickle, deadline) - time.monotonic())
            readable, _, _ = select.select(list(open_), [], [], wait)
            for sock in readable:
                try:
                    got = sock.recv(65536)
                except ConnectionResetError:
                    got = b""
                self.assertEqual(got, b"", "the server wrote to %s" % open_[sock])
                name = open_[sock]
                closed_after[name] = time.monotonic() - peers[name][2]
            if time.monotonic() >= next_trickle and "a trickling head" not in closed_after and trickled_bytes < head_bytes:
                with contextlib.suppress(OSError):
                    trickler.sendall(trickled[trickled_bytes : trickled_bytes + 1])
                trickled_bytes += 1
                next_trickle += self.TRICKLE
        expected = {name: limit for name, (_, limit, _) in peers.items()}
        outside = {name: (round(closed_after.get(name, -1), 1), limit) for name, limit in expected.items()
                   if not limit - self.EARLY <= closed_after.get(name, -1) <= limit + self.LATE}
        self.assertEqual(outside, {}, "peers closed (s, -1 never) outside their limit (s) -%g/+%g"
                         % (self.EARLY, self.LATE))
        self.assertServed(idle)  # a connection between requests has no limit


@needs_server
class ManyClients(ServerCase):
    PROCESSES = 20
    CALLS = 150

    def test_client_processes_calling_at_once_all_get_their_answers(self):
        command = [sys.executable, os.path.join(HERE, "calling_client.py"), str(self.host.port), str(self.CALLS),
                   str(self.answer_wait)]
        children = [subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=child_env())
                    for _ in range(self.PROCESSES)]
        outcomes = []
        for child in children:
            try:
                out, _ = child.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                child.kill()
                out, _ = child.communicate()
            outcomes.append((child.returncode, out.decode(errors="replace").strip()))
        failed = [o for o in outcomes if o[0] != 0]
        self.assertEqual(failed, [], "%d of %d clients failed" % (len(failed), self.PROCESSES))
        self.assertServed()


@needs_server
class Floods(ServerCase):
    """Peer processes that connect and reset, connect and close, or connect and
    never send their key, as fast as they can beside keyed calls: a connection
    whose key is in its socket is never taken for keyless, and gone peers give
    way first."""

    CALLS = 1500  # by each keyed caller
    FLOODS = ("reset", "reset", "close", "keyless")

    def test_every_keyed_call_is_answered_beside_resets_closes_and_keyless_connects(self):
        def peer(kind):
            command = [sys.executable, os.path.join(HERE, "flooding_peer.py"), str(self.host.port), kind,
                       str(self.CALLS), str(self.answer_wait if kind.startswith("call-") else 120)]
            return subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=child_env())

        floods = [peer(kind) for kind in self.FLOODS]
        callers = [peer(kind) for kind in ("call-close", "call-reset")]
        outcomes = {}
        try:
            for caller in callers:
                out, _ = caller.communicate(timeout=200)
                for outcome, count in json.loads(out or b"{}").items():
                    outcomes[outcome] = outcomes.get(outcome, 0) + count
        finally:
            for child in callers + floods:
                try:
                    child.communicate(timeout=30)  # its input ends: a flooding peer stops
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.communicate()
        self.assertEqual(outcomes, {"answered": 2 * self.CALLS})
        self.assertServed()


@unittest.skipUnless(sys.platform.startswith("linux") and TARGET != "wine",
                     "limits the server's descriptors and reads its CPU time from /proc, as of a Linux process")
@unittest.skipIf(os.environ.get("QORRPC_SANITIZED") == "1",
                 "a sanitizer's own checks need descriptors (a pipe) and fail a host that has none left")
@needs_server
class OutOfDescriptors(ServerCase):
    """A server that may hold only a few descriptors, its listen queue full of
    connections it cannot accept: it waits for a descriptor rather than trying
    the listener again and again, and serves as soon as descriptors free."""

    DESCRIPTORS = 16
    HELD = 100
    KEPT = 5  # of the held ones, still open when a new client calls

    def test_it_idles_while_full_and_serves_once_descriptors_free(self):
        host = Host(descriptors=self.DESCRIPTORS)
        held = []
        try:
            for _ in range(self.HELD):
                sock = socket.socket()
                sock.setblocking(False)
                sock.connect_ex(("127.0.0.1", host.port))
                held.append(sock)
            time.sleep(1.0)
            before = host.cpu_seconds()
            time.sleep(10.0)
            # A server that spins on a listener it cannot accept from takes
            # whatever CPU it is given, close to 10 s; one that waits, next to none.
            self.assertLess(host.cpu_seconds() - before, 3.0)
            for sock in held[: -self.KEPT]:
                sock.close()
            for _ in range(40):  # bounded: about a minute at worst
                try:
                    with socket.create_connection(("127.0.0.1", host.port), timeout=2.0) as sock:
                        sock.sendall(key() + ALL_INTERFACES)
                        if Reader(sock).response() == ALL_INTERFACES_ANSWER:
                            break
                except (Closed, OSError):
                    time.sleep(0.25)
            else:
                self.fail("no client was served after %d of %d held connections closed" %
                          (self.HELD - self.KEPT, self.HELD))
            self.assertTrue(host.alive())
        finally:
            for sock in held:
                sock.close()
            _, err, code = host.stop()
        text = err.decode(errors="replace")
        self.assertEqual(code, 0, text[-2000:])
        # Said once, if at all: not once per failed accept.
        self.assertLess(len(text.splitlines()), 5, text[-2000:])


if __name__ == "__main__":
    unittest.main()
