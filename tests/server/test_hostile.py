"""The server against requests a stranger may send: each is bounded and
answered, and the server goes on serving everyone else."""
import json
import re
import signal
import socket
import subprocess
import threading
import time
import unittest

from support import JSON, MOMENT, RENDER, Server, ServerCase

def raw(port, data, timeout=10):
    """Sends bytes as they are; the whole answer until the server closes or
    the time is up."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(data)
    answer = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
            head, _, body = answer.partition(b"\r\n\r\n")
            length = re.search(rb"\r\nContent-Length: (\d+)", head)
            if length and len(body) >= int(length.group(1)):
                break
    except socket.timeout:
        pass
    s.close()
    return answer


class Limits(ServerCase):
    ARGS = ("--max-pixels", "1048576", "--memory", "33554432")

    def test_a_card_past_the_servers_picture_bound_is_422_with_the_limit(self):
        for record in [{"fixed": True, "width": 16383, "height": 16383, "format": "bmp"},
                       {"fixed": True, "width": 1025, "height": 1024}]:
            with self.subTest(record=record):
                answer, body = self.post(record)
                self.assertEqual(answer.status, 422, body)
                self.assertIn("larger than the limit of 1048576 pixels", json.loads(body)["error"])
        answer, body = self.server.request(
            "GET", "/card.bmp?fixed=true&width=16383&height=16383&time=" + MOMENT)
        self.assertEqual(answer.status, 422, body)
        answer, _ = self.post({"fixed": True, "width": 1024, "height": 1024})
        self.assertEqual(answer.status, 200)

    def test_long_header_fields_are_refused_with_their_bound(self):
        # As a thread's message's fields are: the same bound, the same status.
        for name in ["nick", "sign", "font", "avatar_fit", "theme"]:
            with self.subTest(field=name):
                answer, body = self.post({name: "a " * 100000 + "z"})
                self.assertEqual(answer.status, 413, body)
                self.assertEqual(json.loads(body)["error"],
                                 f"the field '{name}' is longer than 4096 characters.")
        answer, _ = self.post({"nick": "n" * 4096, "width": 100})
        self.assertEqual(answer.status, 422)  # its one line is wider than the bound allows
        answer, _ = self.post({"nick": "n" * 4096, "fixed": True, "width": 400, "height": 100})
        self.assertEqual(answer.status, 200)


class Framing(ServerCase):
    """Every request is answered, as RFC 9112 says, never dropped in silence."""

    ARGS = ("--max-body", "65536")

    def test_ambiguous_framing_is_refused_and_the_connection_closed(self):
        head = b"POST /cards HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        chunked = b"Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"
        big = b"".join(b"%x\r\n%s\r\n" % (60000, b" " * 60000) for _ in range(3)) + b"0\r\n\r\n"
        broken = b"--zz\r\ngarbage, no part's head"
        cases = [
            (head + b"Content-Length: 2\r\nContent-Length: 40\r\n\r\n{}", 400,
             "two Content-Length"),
            (head + b"Content-Length: 2\r\n" + chunked, 400, "both Content-Length and"),
            (head + chunked.replace(b"chunked", b"xchunked"), 501, "'xchunked' is not supported"),
            (head + b"Content-Length: 2\r\nExpect: 999-nope\r\n\r\n{}", 417, "'999-nope'"),
            (head + b"Transfer-Encoding: chunked\r\n\r\n" + big, 413, "larger than 65536 bytes"),
            (b"POST /cards HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=zz"
             b"\r\nContent-Length: %d\r\n\r\n" % len(broken) + broken, 400, "multipart body"),
            (b"GET /card.png?" + "&".join(f"w{i}=1" for i in range(1000)).encode() +
             b" HTTP/1.1\r\nHost: x\r\n\r\n", 414, "more than 256 words"),
        ]
        for request, status, words in cases:
            with self.subTest(words=words):
                answer = raw(self.server.port, request)
                head_, _, body = answer.partition(b"\r\n\r\n")
                self.assertTrue(head_.startswith(b"HTTP/1.1 %d " % status), answer[:200])
                self.assertIn(words, json.loads(body)["error"])
                if status != 414:
                    self.assertIn(b"\r\nConnection: close", head_)

    def test_a_304_says_the_length_of_its_picture(self):
        query = "/card.png?nick=a&time=" + MOMENT
        answer, body = self.server.request("GET", query)
        tag = answer.getheader("ETag")
        for match in [tag, "*", f'"other", {tag}']:
            with self.subTest(match=match):
                again, empty = self.server.request("GET", query, headers={"If-None-Match": match})
                self.assertEqual((again.status, empty), (304, b""))
                self.assertEqual(again.getheader("Content-Length"), str(len(body)))
        # "*" matches only a picture there is.
        answer, _ = self.server.request("GET", "/card.png?width=abc&time=" + MOMENT,
                                        headers={"If-None-Match": "*"})
        self.assertEqual(answer.status, 400)

    def test_a_shared_link_keeps_its_picture_and_its_tag(self):
        query = "/card.png?nick=a&time=" + MOMENT
        answer, body = self.server.request("GET", query)
        tracked, same = self.server.request("GET", query + "&utm_source=chat&_=123")
        self.assertEqual((tracked.status, same), (200, body))
        self.assertEqual(tracked.getheader("ETag"), answer.getheader("ETag"))
        # A JSON body still names every field it does not know.
        answer, body = self.server.request("POST", "/cards", b'{"utm_source": "chat"}', JSON)
        self.assertEqual(answer.status, 400)

    def test_messages_name_what_was_wrong_as_the_request_gave_it(self):
        cases = [
            (b'{"width": "abc"}', 400, "width: 'abc' is not a valid integer value."),
            (b'{"fixed": true, "height": "$"}', 400, "height: '$' is not a valid integer value."),
            (b'{"nick": "a\tb"}', 400, "raw control character"),
            (b'{"avatar_data": "AAAA"}', 422, "Bitmap image is not valid"),
        ]
        for body, status, words in cases:
            with self.subTest(body=body):
                answer, data = self.server.request("POST", "/cards", body, JSON)
                self.assertEqual(answer.status, status, data)
                error = json.loads(data)["error"]
                self.assertIn(words, error)
                self.assertNotIn("/proc/", error)


def connect_from(address, port):
    s = socket.socket()
    s.bind((address, 0))
    s.connect(("127.0.0.1", port))
    return s


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmHWM:\s+(\d+)", f.read(), re.M)[1])


def slow_thread(messages=200):
    """A thread whose replies' long texts take seconds to measure."""
    return {"messages": [{"id": str(i % 2), "message": "hi",
                          "reply": {"nick": "r", "message": "word " * 13000}}
                         for i in range(messages)]}


def generate(server, body):
    return server.request("POST", "/generate.png", json.dumps(body).encode(), JSON)


class HostileThreads(ServerCase):
    ARGS = ("--jobs", "2", "--deadline", "1")

    def test_numbers_past_any_text_are_refused_without_overflowing(self):
        huge = 2 ** 62
        for offset, length in ((huge, huge), (0, huge), (huge, 1), (1e300, 1), (0, -1e300),
                               (float("1e19"), 1)):
            entity = {"type": "bold", "offset": offset, "length": length}
            with self.subTest(offset=offset, length=length):
                answer, data = self.post({"messages": [{"message": "hi", "entities": [entity]}]})
                self.assertEqual(answer.status, 400, data)
                answer, data = generate(self.server, {"messages": [
                    {"from": {"id": 1, "name": "A"}, "text": "hi", "entities": [entity]}]})
                self.assertEqual(answer.status, 500, data)
                self.assertIn(b"an entity lies outside its text", data)
        answer, data = self.post({"messages": [{"id": 1e300, "message": "hi"}]})
        self.assertEqual(answer.status, 200, data)

    def test_what_a_thread_holds_is_bounded_where_it_is_read(self):
        long_name, long_text = "n" * 4097, "t" * 65537
        cases = [
            ({"messages": [{"message": "x"}] * 1001}, "the thread has 1001 messages, more than 1000"),
            ({"messages": [{"message": long_text}]}, "message 1: the field 'message' is longer than 65536"),
            ({"messages": [{"message": "x", "reply": {"nick": long_name, "message": "y"}}]},
             "message 1's reply: the field 'nick' is longer than 4096"),
            ({"messages": [{"message": "x", "id": long_name}]}, "message 1: the field 'id' is longer"),
            ({"messages": [{"message": "x", "entities": [
                {"type": "text_link", "offset": 0, "length": 1, "url": "u" * 4097}]}]},
             "message 1, entity 1: its 'url' is longer than 4096"),
            ({"messages": [{"message": "xy", "entities": [
                {"type": "bold", "offset": 0, "length": 1}] * 9}]},
             "message 1 has 9 entities, more than the 8 its text may hold"),
        ]
        for body, says in cases:
            with self.subTest(says=says):
                answer, data = self.post(body)
                self.assertEqual(answer.status, 413, data[:300])
                self.assertIn(says, json.loads(data)["error"])
        sender = {"id": 1, "name": "A"}
        quote_cases = [
            {"messages": [{"from": sender, "text": "x"}] * 1001},
            {"messages": [{"from": sender, "text": long_text}]},
            {"messages": [{"from": {"id": 1, "name": long_name}, "text": "x"}]},
            {"messages": [{"from": {"id": 1, "username": "u", "first_name": long_name}, "text": "x"}]},
            {"messages": [{"from": sender, "text": "x", "replyMessage": {"name": long_name, "text": "y"}}]},
        ]
        for body in quote_cases:
            with self.subTest(quote=json.dumps(body)[:80]):
                answer, data = generate(self.server, body)
                self.assertEqual(answer.status, 413, data[:300])
                self.assertEqual(json.loads(data)["error"]["code"], 413)

    def test_a_million_empty_messages_are_refused_at_once(self):
        before = peak_kib(self.server.process.pid)
        body = json.dumps({"messages": [{}] * 1_000_000})
        for path in ("/cards", "/generate"):
            start = time.monotonic()
            answer, data = self.server.request("POST", path, body, JSON)
            self.assertEqual(answer.status, 413, data[:200])
            # Counted before it is parsed: milliseconds (bench/hostile.py), where
            # it took seconds and 1.5 GB.
            self.assertLess(time.monotonic() - start, 2)
        self.assertLess(peak_kib(self.server.process.pid) - before, 64 * 1024)

    def test_entities_over_a_long_text_cost_the_text_and_the_entities(self):
        n = 65536
        text = "ab " * (n // 3) + "a" * (n % 3)
        nested = [{"type": "bold", "offset": i, "length": n - 2 * i} for i in range(10000)]
        # On a server of the default deadline: this class's second is for the
        # deadline's own test, and a sanitizer's build draws this near it.
        with Server("--jobs", "2") as server:
            start = time.monotonic()
            answer, data = server.request("POST", "/cards", json.dumps(
                {"messages": [{"message": text, "entities": nested}, {"message": "x"}]}).encode(), JSON)
            self.assertEqual(answer.status, 200, data[:300])
            self.assertLess(time.monotonic() - start, 5)
        answer, data = self.post({"messages": [{"message": text, "entities": nested * 10}]})
        self.assertEqual(answer.status, 413, data[:300])

    def test_a_request_past_its_deadline_is_cut_and_the_others_drawn(self):
        answers = []
        slow = threading.Thread(target=lambda: answers.append(self.post(slow_thread())))
        start = time.monotonic()
        slow.start()
        time.sleep(0.3)
        beside, _ = self.post({"nick": "beside"})  # the other drawing thread
        self.assertEqual(beside.status, 200)
        self.assertLess(time.monotonic() - start, 5)  # the slow one alone takes 7 s
        slow.join(30)
        answer, data = answers[0]
        self.assertEqual(answer.status, 503, data[:300])
        self.assertEqual(answer.getheader("Retry-After"), "1")
        self.assertIn("deadline", json.loads(data)["error"])
        self.assertLess(time.monotonic() - start, 5)
        _, metrics = self.server.request("GET", "/metrics")
        self.assertRegex(metrics.decode(), r"marvolet_deadlines_passed_total [1-9]")


class StoppingMidRequest(unittest.TestCase):
    def test_sigterm_during_a_long_request_exits_within_its_deadline(self):
        server = Server("--deadline", "2")
        try:
            answers = []
            body = json.dumps(slow_thread())
            slow = threading.Thread(target=lambda: answers.append(
                server.request("POST", "/cards", body, JSON)))
            slow.start()
            # Stopped once the request is in flight (beside /metrics' own), however
            # loaded the machine is.
            for _ in range(200):
                _, metrics = server.request("GET", "/metrics")
                if re.search(r"marvolet_requests_in_flight [2-9]", metrics.decode()):
                    break
                time.sleep(0.05)
            time.sleep(0.2)
            start = time.monotonic()
            server.process.send_signal(signal.SIGTERM)
            self.assertEqual(server.process.wait(30), 0)
            self.assertLess(time.monotonic() - start, 6)  # the request alone takes 7 s
            slow.join(10)
            self.assertEqual(answers[0][0].status, 503)
        finally:
            if server.process.poll() is None:
                server.process.kill()
            server.process.stderr.close()


class Connections(unittest.TestCase):
    def test_heads_trickled_a_byte_at_a_time_are_cut_at_their_deadline(self):
        with Server() as server:
            trickling = [connect_from("127.0.0.2", server.port) for _ in range(200)]
            start = time.time()
            served = 0
            head = b"GET /healthz HTTP/1.1\r\nHost: x\r\n"
            while time.time() - start < 13:
                for s in trickling:
                    try:
                        s.send(head[int(time.time() - start) % len(head):][:1])
                    except OSError:
                        pass
                answer, body = server.request("GET", "/healthz")  # everyone else is served
                served += answer.status == 200
                time.sleep(0.5)
            for s in trickling:
                s.settimeout(1)
                try:
                    self.assertEqual(s.recv(100), b"")  # closed by the server
                except ConnectionResetError:
                    pass
                s.close()
            self.assertGreater(served, 20)
            answer, metrics = server.request("GET", "/metrics")
            self.assertIn(b"marvolet_connections_cut_total 200", metrics)

    def test_tricklers_from_many_addresses_leave_room_for_a_fresh_client(self):
        # 400 slow heads from 8 addresses, each under its share, against a
        # server with room for 248 connections (600 descriptors less 352
        # for its own use); each one cut comes back.
        process = subprocess.Popen(["prlimit", "--nofile=600:600", RENDER, "--serve", "127.0.0.1:0",
                                    "--max-per-address", "64", "--jobs", "1"],
                                   stderr=subprocess.PIPE, text=True)
        try:
            port = int(re.search(r":(\d+)/", process.stderr.readline()).group(1))
            addresses = [f"127.0.1.{i}" for i in range(1, 9)]
            head = b"GET /healthz HTTP/1.1\r\nHost: x\r\n"

            def opened(i):
                try:
                    s = connect_from(addresses[i % len(addresses)], port)
                    s.setblocking(False)
                    return s
                except OSError:
                    return None

            tricklers = [opened(i) for i in range(400)]
            served = probes = 0
            start = time.time()
            while time.time() - start < 8:
                for i, s in enumerate(tricklers):
                    try:
                        if s is None:
                            raise OSError
                        s.send(head[:1])
                        if s.recv(1) == b"":
                            raise OSError
                    except BlockingIOError:
                        pass
                    except OSError:
                        if s is not None:
                            s.close()
                        tricklers[i] = opened(i)
                probes += 1
                try:
                    c = socket.create_connection(("127.0.0.1", port), timeout=2)
                    c.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    served += c.recv(100).startswith(b"HTTP/1.1 200")
                    c.close()
                except OSError:
                    pass
                time.sleep(0.2)
            for s in tricklers:
                if s is not None:
                    s.close()
            self.assertGreaterEqual(served, probes * 0.95, f"{served} of {probes}")
            c = socket.create_connection(("127.0.0.1", port), timeout=5)
            c.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            metrics = b""
            while chunk := c.recv(65536):
                metrics += chunk
            shed = int(re.search(rb"marvolet_connections_shed_total (\d+)", metrics).group(1))
            self.assertGreater(shed, 0)
        finally:
            process.send_signal(signal.SIGTERM)
            self.assertEqual(process.wait(30), 0)
            process.stderr.close()

    def test_one_address_takes_only_its_share_of_connections(self):
        with Server("--max-per-address", "8") as server:
            held = [connect_from("127.0.0.3", server.port) for _ in range(12)]
            time.sleep(0.5)
            open_ = 0
            for s in held:
                s.settimeout(0.5)
                try:
                    open_ += s.recv(1) != b""
                except socket.timeout:
                    open_ += 1  # still open, waiting
                except ConnectionResetError:
                    pass
            self.assertEqual(open_, 8)
            answer, _ = server.request("GET", "/healthz")  # another address is let in
            self.assertEqual(answer.status, 200)
            for s in held:
                s.close()


class MissingFaces(unittest.TestCase):
    def test_a_missing_face_is_reported_once_and_cut(self):
        server = Server()
        try:
            for end in ["y", "z", "y"]:
                answer, _ = server.request("POST", "/cards",
                                           json.dumps({"font": "a " * 2000 + end}), JSON)
                self.assertEqual(answer.status, 200)
        finally:
            server.process.send_signal(signal.SIGTERM)
            report = server.process.stderr.read()
            self.assertEqual(server.stop(), 0)
        # Names longer than any face's are known by their start: one report,
        # of a readable length.
        lines = [line for line in report.splitlines() if "no installed font" in line]
        self.assertEqual(len(lines), 1, report[:500])
        self.assertLess(len(lines[0]), 200)


class Options(unittest.TestCase):
    def test_the_drawing_threads_are_the_cores_the_process_is_given(self):
        process = subprocess.Popen(["taskset", "-c", "0", RENDER, "--serve", "127.0.0.1:0"],
                                   stderr=subprocess.PIPE, text=True)
        try:
            self.assertIn("with 1 drawing threads", process.stderr.readline())
        finally:
            process.send_signal(signal.SIGTERM)
            self.assertEqual(process.wait(30), 0)
            process.stderr.close()

    def test_webp_answers_start_no_thread_past_the_drawing_threads(self):
        import os
        with Server("--jobs", "2") as server:
            def threads():
                return len(os.listdir(f"/proc/{server.process.pid}/task"))
            card = {"message": "WebP " * 4000, "width": 1600}
            answer, _ = server.request("POST", "/cards", json.dumps(card), JSON)
            self.assertEqual(answer.status, 200)
            served = threads()
            for _ in range(6):
                answer, data = server.request("POST", "/cards", json.dumps(dict(card, format="webp")),
                                              JSON)
                self.assertEqual(answer.status, 200)
                self.assertEqual(data[:4] + data[8:12], b"RIFFWEBP")
            self.assertEqual(threads(), served)

    def test_memory_counts_what_finishing_and_encoding_a_picture_take(self):
        # 1 MiB of pixels drawn and answered as PNG take 9 MiB; the same
        # picture transparent and as WebP take more, refused by name.
        with Server("--max-pixels", "1048576", "--memory", "9437184") as server:
            card = {"width": 1000, "height": 1000, "fixed": True}
            for extra, status in (({}, 200), ({"format": "webp"}, 422),
                                  ({"transparent": True}, 422),
                                  ({"width": 400, "height": 400, "format": "webp", "transparent": True}, 200)):
                with self.subTest(**{k: str(v) for k, v in extra.items()}):
                    answer, data = server.request("POST", "/cards", json.dumps(dict(card, **extra)), JSON)
                    self.assertEqual(answer.status, status, data[:200])
                    if status == 422:
                        self.assertIn("more than the server's memory for pictures",
                                      json.loads(data)["error"])

    def test_memory_must_hold_the_largest_card(self):
        result = subprocess.run([RENDER, "--serve", "0", "--max-pixels", "1048576", "--memory",
                                 "1048576"], capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 2)
        self.assertIn("--memory must be at least 9 times --max-pixels", result.stderr)


if __name__ == "__main__":
    unittest.main()
