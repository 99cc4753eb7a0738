#!/usr/bin/python3
"""Load and fault runs against the real tillbrook binary on loopback.

Each phase starts from a fresh or running server on port 3000 and checks what every client got:
  mixed     N concurrent HTTP/1.1 clients mixing all routes for D seconds (+ h2load on HTTP/2);
            every reply is checked against the one expected for its request, and requests carry
            a per-request marker echoed in the reply, so a reply crossed with another request's
            shows up; after a warm-up round, R rounds, each followed by RSS, which must stay
            within a tolerance of the level after the warm-up
  slow      a body sent a byte a second and an idle connection, while others are served
  drop      clients that disconnect mid-body and mid-reply, over both protocols
  limits    2 MiB + 1 bodies on every buffered route (Content-Length, chunked, HTTP/2)
  bomb      a JPEG declaring 65000 x 65000 pixels: refused by the 512 MiB rule, nothing allocated;
            a progressive JPEG of 20000 scans: refused after 500
  h2reset   HTTP/2 streams reset mid-body, then a request on the same connection
  fds       connections up to the server's descriptor limit, then recovery

  /usr/bin/python3 tests/load/run.py --binary build/tillbrook                 full run (60 s)
  /usr/bin/python3 tests/load/run.py --binary ... --smoke --model <classifier>  short run

Exit status 0 when every check held; the figures are printed as one summary block.
"""
import argparse
import asyncio
import base64
import json
import os
import random
import resource
import socket
import struct
import subprocess
import sys
import threading
import time

PORT = 3000
HOST = "127.0.0.1"
LIMIT = 2 * 1024 * 1024
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
JSON_415 = b"Expected request with `Content-Type: application/json`"
FORM_LENGTH = 642


class Failures:
    def __init__(self):
        self.items = []

    def add(self, text):
        if len(self.items) < 50:
            print("FAIL:", text, flush=True)
        self.items.append(text)


FAIL = Failures()
FIGURES = []


def figure(text):
    print(text, flush=True)
    FIGURES.append(text)


# --- the server -------------------------------------------------------------------------------

def port_free():
    with socket.socket() as s:
        return s.connect_ex((HOST, PORT)) != 0


class Server:
    def __init__(self, args, nofile=None, env=None):
        argv = [args.binary, "--model", args.model, "--dmodel", args.dmodel, "--rmodel", args.rmodel]

        def limit():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        log_path = os.path.join(args.scratch, "server.log")
        # Other tests' servers use port 3000 too: wait for it, and retry when another one wins it.
        for _ in range(20):
            deadline = time.time() + 120
            while not port_free():
                if time.time() > deadline:
                    raise SystemExit("port 3000 stays busy")
                time.sleep(0.2)
            self.log = open(log_path, "wb")
            self.proc = subprocess.Popen(argv, stdout=self.log, stderr=subprocess.STDOUT, preexec_fn=limit,
                                         cwd=args.scratch,
                                         env=dict(os.environ, NO_COLOR="1", SPDLOG_LEVEL="tillbrook=debug",
                                                  **(env or {})))
            deadline = time.time() + 30
            while self.proc.poll() is None and b"listening on" not in open(log_path, "rb").read():
                if time.time() > deadline:
                    raise SystemExit("server did not start")
                time.sleep(0.05)
            if self.proc.poll() is None:
                break
            self.log.close()
        else:
            raise SystemExit("server could not bind port 3000")
        self.peak = 0
        self.overall_peak = 0
        self._stop = False
        self._sampler = threading.Thread(target=self._sample, daemon=True)
        self._sampler.start()

    def rss(self):
        try:
            with open(f"/proc/{self.proc.pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1]) * 1024
        except OSError:
            pass
        return 0

    def fds(self):
        try:
            return len(os.listdir(f"/proc/{self.proc.pid}/fd"))
        except OSError:
            return -1

    def _sample(self):
        while not self._stop:
            rss = self.rss()
            self.peak = max(self.peak, rss)
            self.overall_peak = max(self.overall_peak, rss)
            time.sleep(0.05)

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        self._stop = True
        if self.alive():
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


# --- HTTP/1.1 over asyncio streams --------------------------------------------------------------

async def read_reply(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    body = await reader.readexactly(int(headers.get("content-length", "0")))
    return status, headers, body


def request_bytes(method, path, body=b"", content_type=None, extra=()):
    head = f"{method} {path} HTTP/1.1\r\nHost: {HOST}\r\n"
    if content_type:
        head += f"Content-Type: {content_type}\r\n"
    for h in extra:
        head += h + "\r\n"
    if body or method == "POST":
        head += f"Content-Length: {len(body)}\r\n"
    return head.encode() + b"\r\n" + body


async def call(method, path, body=b"", content_type=None, timeout=120):
    reader, writer = await asyncio.open_connection(HOST, PORT)
    try:
        writer.write(request_bytes(method, path, body, content_type))
        await writer.drain()
        return await asyncio.wait_for(read_reply(reader), timeout)
    finally:
        writer.close()


def api_body(image, timestamp=1):
    return json.dumps({"title": "load", "image": image, "timestamp": timestamp}).encode()


def multipart(files, boundary="loadBoundary7"):
    out = b""
    for name, data in files:
        out += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{name}\"\r\n"
                f"Content-Type: image/jpeg\r\n\r\n").encode() + data + b"\r\n"
    return out + f"--{boundary}--\r\n".encode(), f"multipart/form-data; boundary={boundary}"


# --- the mixed load -----------------------------------------------------------------------------

class Mix:
    """Request kinds with their expected replies; `marker` makes a reply tell its request apart."""

    def __init__(self, pictures, meter_text):
        self.pictures = pictures  # [(jpeg bytes, expected cls text, expected en_name)]
        self.meter_text = meter_text  # what the meter route reads in the first picture
        self.kinds = ["form", "missing", "method", "type", "badb64", "badb64_meter", "form", "missing",
                      "badb64", "type", "cls", "file", "upload", "png", "form", "missing", "meter"]

    def make(self, kind, marker):
        """(request bytes, check(status, headers, body) -> error text or None)."""
        if kind == "form":
            return request_bytes("GET", "/"), lambda s, h, b: None if s == 200 and len(b) == FORM_LENGTH else "form"
        if kind == "missing":
            return (request_bytes("GET", f"/nothing/{marker}"),
                    lambda s, h, b: None if s == 404 and b == b"" else f"404 wanted, got {s}")
        if kind == "method":
            return request_bytes("PUT", "/"), lambda s, h, b: None if s == 405 else f"405 wanted, got {s}"
        if kind == "type":
            return (request_bytes("POST", "/api/recognition/agricultural", api_body("QQ=="), "text/plain"),
                    lambda s, h, b: None if s == 415 and b == JSON_415 else f"415 wanted, got {s} {b[:80]!r}")
        if kind in ("badb64", "badb64_meter"):
            # A space at offset `marker`: the failure text names the offset, so it names the request.
            offset = 4 * (marker % 5000)
            image = "A" * offset + " " + "AAA"
            path = "/api/recognition/agricultural" if kind == "badb64" else "/api/recognition/meter"
            want = f"Invalid byte 32, offset {offset}."

            def check(s, h, b):
                if s != 200:
                    return f"{kind}: status {s}"
                reply = json.loads(b)
                if reply["result_code"] != -1 or reply["message"] != want or reply["data"]["en_name"] != "":
                    return f"{kind}: crossed or wrong reply {reply} (wanted {want})"
                return None
            return request_bytes("POST", path, api_body(image, marker), "application/json"), check
        if kind == "meter":
            def check(s, h, b):
                reply = json.loads(b) if s == 200 else {}
                if reply.get("result_code") != 0 or reply["data"]["en_name"] != self.meter_text:
                    return f"meter: wanted {self.meter_text!r}, got {s} {b[:120]!r}"
                return None
            body = api_body(base64.b64encode(self.pictures[0][0]).decode(), marker)
            return request_bytes("POST", "/api/recognition/meter", body, "application/json"), check
        picture, text, en_name = self.pictures[marker % len(self.pictures)]
        if kind == "cls":
            def check(s, h, b):
                if s != 200:
                    return f"cls: status {s}"
                reply = json.loads(b)
                if reply["result_code"] != 0 or reply["data"]["en_name"] != en_name:
                    return f"cls: wanted {en_name}, got {reply}"
                return None
            body = api_body(base64.b64encode(picture).decode(), marker)
            return request_bytes("POST", "/api/recognition/agricultural", body, "application/json"), check
        if kind == "file":
            return (request_bytes("POST", f"/file/{marker}.jpg", picture),
                    lambda s, h, b: None if s == 200 and b.decode() == text else f"file: got {s} {b[:80]!r}")
        if kind == "upload":
            other, other_text, _ = self.pictures[(marker + 1) % len(self.pictures)]
            body, ctype = multipart([("a.jpg", picture), ("b.jpg", other)])
            want = text + other_text
            return (request_bytes("POST", "/", body, ctype),
                    lambda s, h, b: None if s == 200 and b.decode() == want else f"upload: got {s} {b[:80]!r}")
        if kind == "png":
            png = b"\x89PNG\r\n\x1a\n" + bytes(marker % 251 for _ in range(64))
            return (request_bytes("POST", f"/file/{marker}.png", png),
                    lambda s, h, b: None if s == 200 and b.startswith(b"Not a JPEG file") else f"png: {s} {b[:80]!r}")
        raise ValueError(kind)


async def mixed_client(index, mix, deadline, counts, latencies):
    reader = writer = None
    i = 0
    while time.time() < deadline:
        kind = mix.kinds[(index + i) % len(mix.kinds)]
        marker = index * 100000 + i
        i += 1
        data, check = mix.make(kind, marker)
        started = time.time()
        try:
            if writer is None:
                reader, writer = await asyncio.open_connection(HOST, PORT)
            writer.write(data)
            await writer.drain()
            status, headers, body = await asyncio.wait_for(read_reply(reader), 120)
        except Exception as e:  # noqa: BLE001 - every transport fault is a failed request
            counts["errors"] += 1
            FAIL.add(f"client {index} {kind}: {type(e).__name__} {e}")
            writer = None
            continue
        latencies.append(time.time() - started)
        counts["requests"] += 1
        counts[kind] = counts.get(kind, 0) + 1
        problem = check(status, headers, body)
        if problem:
            counts["wrong"] += 1
            FAIL.add(f"client {index}: {problem}")
        if headers.get("connection", "").lower() == "close":
            writer.close()
            writer = None
    if writer:
        writer.close()


def h2load(args, seconds, clients, path, body_file=None, ctype=None):
    cmd = ["h2load", "-c", str(clients), "-m", "4", "-D", str(seconds), f"http://{HOST}:{PORT}{path}"]
    if body_file:
        cmd[1:1] = ["-d", body_file, "-H", f"content-type: {ctype}"]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 60).stdout
    done = ok = 0
    for line in out.splitlines():
        if line.startswith("requests:"):
            parts = line.split()
            done, ok = int(parts[5]), int(parts[7])
        if line.startswith("status codes:"):
            twoxx = int(line.split()[2])
            ok = twoxx
    return done, ok, out


def phase_mixed(args, server, pictures, meter_text, seconds, label):
    """One round of the mixed load; returns the RSS 3 s after it: every reply is in by then, and
    the service hands free memory back 1 s after its last recognition (kIdleTrimDelay)."""
    mix = Mix(pictures, meter_text)
    fds_before = server.fds()
    baseline = server.rss()
    server.peak = baseline
    counts = {"requests": 0, "errors": 0, "wrong": 0}
    latencies = []
    deadline = time.time() + seconds

    body_file = os.path.join(args.scratch, "h2-body.json")
    with open(body_file, "wb") as f:
        f.write(api_body("QUJD" * 10 + " ", 5))
    h2_result = {}

    def run_h2():
        h2_result["r"] = h2load(args, seconds, 4, "/api/recognition/meter", body_file, "application/json")

    h2_thread = threading.Thread(target=run_h2)
    h2_thread.start()

    async def main():
        await asyncio.gather(*(mixed_client(i, mix, deadline, counts, latencies) for i in range(args.clients)))

    started = time.time()
    asyncio.run(main())
    elapsed = time.time() - started
    h2_thread.join()
    h2_done, h2_ok, h2_out = h2_result["r"]
    if h2_done == 0 or h2_ok != h2_done:
        FAIL.add(f"h2load: {h2_ok} of {h2_done} succeeded\n{h2_out}")

    peak = server.peak
    time.sleep(3)
    after = server.rss()
    fds_after = server.fds()
    latencies.sort()
    p = (lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))] if latencies else 0)
    figure(f"{label}: {args.clients} clients x {elapsed:.0f} s: {counts['requests']} requests "
           f"({counts['requests'] / elapsed:.1f}/s), {counts['errors']} transport errors, "
           f"{counts['wrong']} wrong or crossed replies; latency p50 {p(0.5) * 1000:.0f} ms, "
           f"p99 {p(0.99) * 1000:.0f} ms, max {p(1.0) * 1000:.0f} ms")
    figure(f"{label}: by kind " + ", ".join(f"{k} {v}" for k, v in sorted(counts.items())
                                         if k not in ("requests", "errors", "wrong")))
    figure(f"{label}: h2load (HTTP/2, 4 clients x 4 streams, meter route) {h2_done} requests, {h2_ok} 2xx")
    figure(f"{label}: RSS baseline {baseline >> 20} MiB, peak {peak >> 20} MiB, 3 s after {after >> 20} MiB; "
           f"open descriptors {fds_before} before, {fds_after} after")
    if counts["requests"] == 0:
        FAIL.add("mixed: no request completed")
    if fds_after > fds_before + 4:
        FAIL.add(f"mixed: descriptors grew from {fds_before} to {fds_after}")
    return after


def phase_memory(args, server, pictures, meter_text):
    """A warm-up round, then the full round and shorter ones; RSS after each against the warm level.

    The warm-up pays for what a process keeps once it has served: the ONNX Runtime library, its
    environment's and the OCR pool's threads with their stacks and allocator arenas. From then on
    every round's RSS must come back to within `rss_tolerance` MiB of that level, however long the
    load: a leak grows round after round, and so would pages the allocator kept for itself.
    The default, 32 MiB, is about 4 times the drift measured with 64 clients (48 MiB after the
    warm-up, 55, 56, 57 after three rounds), and is exceeded by a leak of 14 KB per request over
    the 2400 requests of a 60 s round; without the service's idle trim the rounds ended 19, 35
    and 43 MiB over a 326 MiB warm level.
    """
    warm = phase_mixed(args, server, pictures, meter_text, args.warmup_seconds, "warm-up")
    afters = []
    for i in range(args.rounds):
        seconds = args.seconds if i == 0 else max(3, args.seconds // 3)
        afters.append(phase_mixed(args, server, pictures, meter_text, seconds, f"round {i + 1}"))
    figure(f"memory: RSS {warm >> 20} MiB after the warm-up, after the rounds "
           + ", ".join(f"{a >> 20}" for a in afters) + f" MiB (tolerance {args.rss_tolerance} MiB)")
    for i, after in enumerate(afters):
        if after > warm + (args.rss_tolerance << 20):
            FAIL.add(f"memory: RSS after round {i + 1} is {after >> 20} MiB, more than "
                     f"{args.rss_tolerance} MiB over the {warm >> 20} MiB after the warm-up")


# --- slow clients, disconnects, limits, bomb ------------------------------------------------------

def phase_slow(args, server):
    idle = socket.create_connection((HOST, PORT))
    half = socket.create_connection((HOST, PORT))
    half.sendall(b"POST /api/recognition/agricultural HTTP/1.1\r\nContent-Type: application/json\r\n"
                 b"Content-Length: 1000\r\n\r\n")
    stop = threading.Event()

    def dribble():
        sent = 0
        while not stop.is_set() and sent < 1000:
            try:
                half.send(b" ")
            except OSError:
                return
            sent += 1
            stop.wait(1.0)

    t = threading.Thread(target=dribble)
    t.start()
    worst = 0.0
    try:
        for _ in range(args.slow_rounds):
            started = time.time()
            status, _, body = asyncio.run(call("GET", "/", timeout=30))
            worst = max(worst, time.time() - started)
            if status != 200 or len(body) != FORM_LENGTH:
                FAIL.add(f"slow: form reply {status}")
            time.sleep(0.5)
    except Exception as e:  # noqa: BLE001
        FAIL.add(f"slow: other client blocked: {type(e).__name__} {e}")
    stop.set()
    t.join()
    idle.close()
    half.close()
    figure(f"slow: with a byte-a-second body and an idle connection open, {args.slow_rounds} other "
           f"requests answered, slowest {worst * 1000:.0f} ms")


def phase_drop(args, server, picture):
    fds_before = server.fds()
    rounds = args.drop_rounds
    for i in range(rounds):
        # Mid-body: announce 100 kB, send 1 kB, reset.
        s = socket.create_connection((HOST, PORT))
        s.sendall(b"POST /file/x.jpg HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + picture[:1000])
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        # Mid-reply: a request whose reply is never read, then a reset.
        s = socket.create_connection((HOST, PORT))
        s.sendall(request_bytes("GET", "/") * 20)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        # Same over HTTP/2: a stream left mid-body when the connection goes.
        s = socket.create_connection((HOST, PORT))
        s.sendall(PREFACE + frame(4, 0, 0) + h2_headers(1, "POST", "/", [
            ("content-type", "multipart/form-data; boundary=b")], end=False) + frame(0, 0, 1, b"--b\r\n"))
        s.close()
    time.sleep(1)
    status, _, _ = asyncio.run(call("GET", "/"))
    fds_after = server.fds()
    if status != 200 or not server.alive():
        FAIL.add("drop: server unhealthy after disconnects")
    if fds_after > fds_before + 4:
        FAIL.add(f"drop: descriptors grew from {fds_before} to {fds_after}")
    figure(f"drop: {3 * rounds} connections cut mid-body or mid-reply (HTTP/1.1 and HTTP/2); "
           f"descriptors {fds_before} -> {fds_after}; service answers")


def curl(args, argv):
    return subprocess.run(["curl", "-s", "-o", "-", "-w", "\n%{http_code}"] + argv, capture_output=True,
                          timeout=120).stdout


def phase_limits(args, server):
    over = os.path.join(args.scratch, "over.bin")
    exact = os.path.join(args.scratch, "exact.bin")
    with open(over, "wb") as f:
        f.write(b" " * (LIMIT + 1))
    with open(exact, "wb") as f:
        f.write(b" " * (LIMIT - 2) + b"{}")
    want_413 = b"Failed to buffer the request body: length limit exceeded\n413"
    checked = 0
    for route in ("/api/recognition/agricultural", "/api/recognition/meter"):
        for proto in (["--http1.1"], ["--http1.1", "-H", "Transfer-Encoding: chunked"], ["--http2-prior-knowledge"]):
            out = curl(args, proto + ["-H", "Content-Type: application/json", "--data-binary", "@" + over,
                                      f"http://{HOST}:{PORT}{route}"])
            checked += 1
            if out != want_413:
                FAIL.add(f"limits: {route} {proto}: {out[-120:]!r}")
        out = curl(args, ["-H", "Content-Type: application/json", "--data-binary", "@" + exact,
                          f"http://{HOST}:{PORT}{route}"])
        if not out.endswith(b"422"):
            FAIL.add(f"limits: {route} exactly 2 MiB: {out[-120:]!r}")
    # The multipart route counts the whole body: a file part over the limit fails inside the part.
    big = os.path.join(args.scratch, "big.jpg")
    with open(big, "wb") as f:
        f.write(b"\xff" * (LIMIT + 1))
    for proto in (["--http1.1"], ["--http2-prior-knowledge"]):
        out = curl(args, proto + ["-F", f"file=@{big}", f"http://{HOST}:{PORT}/"])
        checked += 1
        if out != b"Error parsing `multipart/form-data` request\n500":
            FAIL.add(f"limits: multipart {proto}: {out[-120:]!r}")
    # The raw route is not buffered under the 2 MiB rule: the body is read whole and decoded.
    out = curl(args, ["--data-binary", "@" + big, f"http://{HOST}:{PORT}/file/big.jpg"])
    checked += 1
    if not out.endswith(b"\n200"):
        FAIL.add(f"limits: raw route: {out[-120:]!r}")
    # The raw route's own bound: an announced length past 256 MiB is refused before any byte is read.
    with socket.create_connection((HOST, PORT)) as s:
        s.sendall(b"POST /file/huge.jpg HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % (256 * 1024 * 1024 + 1))
        reply = asyncio.run(_read_from_socket(s))
    checked += 1
    if reply[0] != 413:
        FAIL.add(f"limits: raw route over 256 MiB: {reply}")
    figure(f"limits: {checked} bodies of 2 MiB + 1 on every buffered route and protocol refused as specified "
           f"(413 / 500 multipart), exactly 2 MiB read, raw route reads past it and refuses 256 MiB + 1")


async def _read_from_socket(sock):
    reader, writer = await asyncio.open_connection(sock=sock)
    try:
        return await asyncio.wait_for(read_reply(reader), 30)
    finally:
        writer.close()


def jpeg_declaring(picture, width, height):
    i = 2
    while i < len(picture):
        marker, length = picture[i + 1], struct.unpack(">H", picture[i + 2:i + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            return picture[:i + 5] + struct.pack(">HH", height, width) + picture[i + 9:]
        i += 2 + length
    raise ValueError("no frame header")


def phase_bomb(args, server, picture):
    bomb = jpeg_declaring(picture, 65000, 65000)
    before = server.rss()
    server.peak = before
    worst = 0.0
    for route in ("/api/recognition/agricultural", "/api/recognition/meter"):
        started = time.time()
        status, _, body = asyncio.run(call("POST", route, api_body(base64.b64encode(bomb).decode()),
                                           "application/json"))
        worst = max(worst, time.time() - started)
        reply = json.loads(body) if status == 200 else {}
        if reply.get("result_code") != -1 or reply.get("message") != "Memory limit exceeded":
            FAIL.add(f"bomb: {route}: {status} {body[:120]!r}")
    started = time.time()
    status, _, body = asyncio.run(call("POST", "/file/bomb.jpg", bomb))
    worst = max(worst, time.time() - started)
    if status != 200 or body != b"Memory limit exceeded":
        FAIL.add(f"bomb: raw route: {status} {body[:120]!r}")
    time.sleep(0.2)
    grew = max(0, server.peak - before)
    figure(f"bomb: 65000 x 65000 JPEG ({len(bomb)} bytes, 12.7 GB declared) refused on 3 routes, "
           f"slowest {worst * 1000:.0f} ms, RSS grew {grew >> 20} MiB")
    if grew > (64 << 20):
        FAIL.add(f"bomb: RSS grew by {grew >> 20} MiB")

    scans = progressive_with_scans(20000)
    want = "Progressive JPEG image has more than 500 scans"
    started = time.time()
    status, _, body = asyncio.run(call("POST", "/file/scans.jpg", scans))
    if status != 200 or body != want.encode():
        FAIL.add(f"scans: raw route: {status} {body[:120]!r}")
    status, _, body = asyncio.run(call("POST", "/api/recognition/agricultural",
                                       api_body(base64.b64encode(scans).decode()), "application/json"))
    reply = json.loads(body) if status == 200 else {}
    if reply.get("result_code") != -1 or reply.get("message") != want:
        FAIL.add(f"scans: JSON route: {status} {body[:120]!r}")
    figure(f"scans: progressive JPEG of 20000 scans ({len(scans)} bytes) refused on 2 routes in "
           f"{(time.time() - started) * 1000:.0f} ms")


def progressive_with_scans(scans):
    """An 8 x 8 grey progressive JPEG whose one block is coded by `scans` identical DC scans."""
    def segment(marker, body):
        return bytes([0xFF, marker]) + struct.pack(">H", len(body) + 2) + bytes(body)
    out = b"\xff\xd8" + segment(0xDB, [0] + [1] * 64)
    out += segment(0xC2, [8, 0, 8, 0, 8, 1, 1, 0x11, 0])  # progressive, 8 bits, 8 x 8, one component
    out += segment(0xC4, [0, 1] + [0] * 15 + [0])  # DC table 0: the code "0" for a zero difference
    out += (segment(0xDA, [1, 1, 0, 0, 0, 0]) + b"\x7f") * scans  # Ss = Se = Ah = Al = 0
    return out + b"\xff\xd9"


# --- HTTP/2 by hand ---------------------------------------------------------------------------

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def h2_headers(stream, method, path, headers=(), end=True):
    def literal(n, v):
        n, v = n.encode(), v.encode()
        return b"\x00" + bytes([len(n)]) + n + bytes([len(v)]) + v
    block = (literal(":method", method) + literal(":scheme", "http") + literal(":authority", f"{HOST}:{PORT}")
             + literal(":path", path))
    for n, v in headers:
        block += literal(n, v)
    return frame(1, 0x4 | (0x1 if end else 0), stream, block)


def read_frames_until(sock, stream, timeout=30):
    """Frames until END_STREAM on `stream`: (status byte of its HEADERS, DATA bytes)."""
    sock.settimeout(timeout)
    buf = b""
    status = None
    data = b""
    while True:
        while len(buf) >= 9:
            length = int.from_bytes(buf[:3], "big")
            if len(buf) < 9 + length:
                break
            kind, flags, sid = buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
            payload = buf[9:9 + length]
            buf = buf[9 + length:]
            if kind == 4 and not flags & 1:
                sock.sendall(frame(4, 1, 0))
            if sid == stream and kind == 1:
                status = payload[:1]
            if sid == stream and kind == 0:
                data += payload
            if sid == stream and kind in (0, 1) and flags & 1:
                return status, data
            if kind == 7:
                raise ConnectionError("GOAWAY")
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        buf += chunk


def phase_h2reset(args, server):
    done = 0
    for i in range(args.reset_rounds):
        s = socket.create_connection((HOST, PORT))
        try:
            out = PREFACE + frame(4, 0, 0)
            # Streams 1, 3, 5: bodies begun and reset (CANCEL) mid-way, on every POST route.
            for sid, path, ctype in ((1, "/file/x.jpg", None), (3, "/", "multipart/form-data; boundary=b"),
                                     (5, "/api/recognition/agricultural", "application/json")):
                out += h2_headers(sid, "POST", path, [("content-type", ctype)] if ctype else [], end=False)
                out += frame(0, 0, sid, b"--b\r\n" + b"x" * 3000)
                out += frame(3, 0, sid, struct.pack(">I", 8))
            out += h2_headers(7, "GET", "/")
            s.sendall(out)
            status, data = read_frames_until(s, 7)
            if status != b"\x88" or len(data) != FORM_LENGTH:
                FAIL.add(f"h2reset: after resets got status {status!r}, {len(data)} bytes")
            else:
                done += 1
        except Exception as e:  # noqa: BLE001
            FAIL.add(f"h2reset: {type(e).__name__} {e}")
        finally:
            s.close()
    figure(f"h2reset: {args.reset_rounds} connections x 3 streams reset mid-body; the next stream on the "
           f"same connection answered {done} times")


# --- descriptors --------------------------------------------------------------------------------

def phase_fds(args):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    limit = args.server_nofile
    if soft < limit * 2 + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, limit * 2 + 64), hard))
    server = Server(args, nofile=limit)
    try:
        held = []
        for _ in range(limit + 32):
            try:
                held.append(socket.create_connection((HOST, PORT), timeout=5))
            except OSError:
                break
        time.sleep(1.5)
        in_use = server.fds()
        for s in held:
            s.close()
        started = time.time()
        ok = False
        while time.time() - started < 15:
            try:
                status, _, body = asyncio.run(call("GET", "/", timeout=5))
                ok = status == 200 and len(body) == FORM_LENGTH
                if ok:
                    break
            except Exception:  # noqa: BLE001 - still backing off
                time.sleep(0.2)
        recovered = time.time() - started
        log = open(os.path.join(args.scratch, "server.log"), "rb").read()
        if not ok or not server.alive():
            FAIL.add("fds: no recovery after the descriptor limit")
        artefacts, others = sanitizer_reports(log)
        if others:
            FAIL.add(f"fds: sanitizer reports while out of descriptors: {others[:3]}")
        figure(f"fds: server limited to {limit} descriptors, {len(held)} connections opened "
               f"({in_use} descriptors in use at the peak, accept errors logged: "
               f"{'yes' if b'accept error' in log else 'no'}); answered again {recovered * 1000:.0f} ms "
               f"after they closed" + (f"; {artefacts} vptr reports of UBSan's own making" if artefacts else ""))
    finally:
        server.stop()


def sanitizer_reports(log):
    """(count of UBSan's "invalid vptr" artefacts, texts of every other sanitizer report) in a log.

    A sanitizer build is run out of descriptors here, and UBSan then misreports: its vptr check
    probes the vtable through a pipe (sanitizer_common's IsAccessibleMemoryRange), pipe2() fails
    with EMFILE, and a correctly typed object is reported as having an "invalid vptr" (seen on
    Boost's error_category in the accept loop; strace shows pipe2 = -1 EMFILE before the report,
    and a 15-line program with a static object reproduces it). Nor can UBSan read its options at
    that moment (it reads them lazily from /proc/self/environ), so halt_on_error does not apply:
    its reports are only printed, and are checked here instead. Only that one kind is let through.
    """
    lines = log.decode("utf-8", "replace").splitlines()
    artefacts, others = 0, []
    for i, line in enumerate(lines):
        if "runtime error:" in line:
            note = lines[i + 1] if i + 1 < len(lines) else ""
            if "does not point to an object of type" in line and note.endswith("note: object has invalid vptr"):
                artefacts += 1
            else:
                others.append(line)
        elif "Sanitizer" in line and ("ERROR" in line or "WARNING" in line):
            others.append(line)
    return artefacts, others


def synthetic_pictures():
    """Three small JPEG pictures of different colours and sizes."""
    import io
    from PIL import Image
    out = []
    for colour, size in (((200, 30, 30), (64, 48)), ((30, 160, 40), (40, 40)), ((240, 200, 20), (33, 70))):
        buf = io.BytesIO()
        img = Image.new("RGB", size, colour)
        for x in range(0, size[0], 4):
            img.putpixel((x, x % size[1]), (0, 0, 0))
        img.save(buf, "JPEG")
        out.append(buf.getvalue())
    return out


# --- main -----------------------------------------------------------------------------------------

def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--binary", default=os.path.join(ROOT, "build", "tillbrook"))
    p.add_argument("--model", default=os.path.join(ROOT, "models", "produce-cls.onnx"))
    p.add_argument("--dmodel", default=os.path.join(ROOT, "generated", "ocr", "text-detection.onnx"))
    p.add_argument("--rmodel", default=os.path.join(ROOT, "generated", "ocr", "text-recognition.onnx"))
    p.add_argument("--pictures", nargs="*", default=None, help="JPEG files for the recognition requests")
    p.add_argument("--synthetic", action="store_true", help="use generated pictures instead of --pictures")
    p.add_argument("--seconds", type=int, default=60, help="length of the first measured round")
    p.add_argument("--warmup-seconds", type=int, default=10)
    p.add_argument("--rounds", type=int, default=3, help="measured rounds (after the first: seconds / 3 each)")
    p.add_argument("--rss-tolerance", type=int, default=32,
                   help="MiB that RSS after a round may exceed RSS after the warm-up")
    p.add_argument("--clients", type=int, default=64)
    p.add_argument("--smoke", action="store_true", help="short run: 8 clients, 5 s, fewer rounds")
    p.add_argument("--phases", default="mixed,slow,drop,limits,bomb,h2reset,fds")
    p.add_argument("--scratch", default=None)
    args = p.parse_args()
    args.slow_rounds, args.drop_rounds, args.reset_rounds, args.server_nofile = 10, 200, 100, 256
    if args.smoke:
        args.seconds, args.clients = min(args.seconds, 5), min(args.clients, 8)
        args.warmup_seconds, args.rounds = min(args.warmup_seconds, 3), min(args.rounds, 2)
        args.slow_rounds, args.drop_rounds, args.reset_rounds = 3, 20, 10
    args.binary = os.path.abspath(args.binary)
    args.model, args.dmodel, args.rmodel = (os.path.abspath(m) for m in (args.model, args.dmodel, args.rmodel))
    args.scratch = os.path.abspath(args.scratch or os.path.join(ROOT, "build-load-scratch"))
    os.makedirs(args.scratch, exist_ok=True)
    phases = args.phases.split(",")

    pictures = []
    files = args.pictures
    if files is None:
        data = os.path.join(ROOT, "..", "shared", "data", "produce", "val")
        files = [os.path.join(data, c, sorted(os.listdir(os.path.join(data, c)))[0])
                 for c in ("Tomato", "Potato", "Carrot")] if os.path.isdir(data) else []
    if args.synthetic:
        raw_pictures = synthetic_pictures()
    elif files:
        raw_pictures = [open(f, "rb").read() for f in files]
    else:
        raw_pictures = synthetic_pictures()

    server = Server(args)
    try:
        # The expected replies are what the service answers alone, before any load.
        for picture in raw_pictures:
            status, _, text = asyncio.run(call("POST", "/file/ref.jpg", picture))
            status2, _, body = asyncio.run(call("POST", "/api/recognition/agricultural",
                                                api_body(base64.b64encode(picture).decode()), "application/json"))
            reply = json.loads(body)
            if status != 200 or status2 != 200 or reply["result_code"] != 0:
                raise SystemExit(f"reference request failed: {text[:200]!r} {body[:200]!r}")
            pictures.append((picture, text.decode(), reply["data"]["en_name"]))
        status, _, body = asyncio.run(call("POST", "/api/recognition/meter",
                                           api_body(base64.b64encode(raw_pictures[0]).decode()), "application/json"))
        meter = json.loads(body) if status == 200 else {}
        if meter.get("result_code") != 0:
            raise SystemExit(f"reference meter request failed: {body[:200]!r}")
        meter_text = meter["data"]["en_name"]
        figure(f"reference: {len(pictures)} pictures classified as "
               + ", ".join(p[2] for p in pictures) + f"; the meter route reads {meter_text!r} in the first")
        if "mixed" in phases:
            phase_memory(args, server, pictures, meter_text)
        if "slow" in phases:
            phase_slow(args, server)
        if "drop" in phases:
            phase_drop(args, server, raw_pictures[0])
        if "limits" in phases:
            phase_limits(args, server)
        if "bomb" in phases:
            phase_bomb(args, server, raw_pictures[0])
        if "h2reset" in phases:
            phase_h2reset(args, server)
        if not server.alive():
            FAIL.add(f"server exited with status {server.proc.returncode}")
        figure(f"server: peak RSS over the run {server.overall_peak >> 20} MiB")
    finally:
        server.stop()
    if "fds" in phases:
        phase_fds(args)

    print("\n== summary")
    for line in FIGURES:
        print(line)
    print(f"{len(FAIL.items)} failed checks")
    return 1 if FAIL.items else 0


if __name__ == "__main__":
    sys.exit(main())
