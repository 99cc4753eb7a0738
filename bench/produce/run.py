#!/usr/bin/python3
"""Produce-recognition benchmark: latency of POST /api/recognition/agricultural against the real
binary, next to the backend floor (OrtBackend build + run only) measured in the same run.

    run.py BUILD_DIR [--seconds S] [--rounds N] [--out FILE]

BUILD_DIR holds the built `tillbrook`, `bench/backend_bench` and `test-models/classifier-224.onnx`
(a [1, 3, 224, 224] classifier of about 1.58 M parameters; generated when missing). Steps:
 1. make a 640 x 480 JPEG picture and the JSON request body around it;
 2. start tillbrook once port 3000 is free (other runs share the port) and check one reply;
 3. overhead, in N pairs: one request timed by curl (time_total), then one backend floor sample
    (bench/backend_bench MODEL 1, its OrtBackend median), so that both sides of a pair see the
    same load on a shared machine; the ratio is median(request) / median(floor);
 4. throughput: wrk with post.lua at 1, 2 and 4 connections, S seconds each;
 5. read the server's peak resident memory (VmHWM) and stop it;
 6. in process: bench/produce_pipeline_bench on the same picture (the cls path against the same
    floor, alternating, N rounds), which shows the pipeline's share without HTTP.
Reported: the overhead ratio (goal <= 1.10), median latency and requests per second per
concurrency, and peak memory.
"""

import argparse
import base64
import io
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
ROUTE = "http://127.0.0.1:3000/api/recognition/agricultural"


def port_open():
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", 3000)) == 0


def picture_jpeg():
    from PIL import Image  # Debian's python3-pil

    picture = Image.new("RGB", (640, 480))
    pixels = picture.load()
    for y in range(480):
        for x in range(640):
            pixels[x, y] = ((x * 3 + y) % 256, (y * 2) % 256, (x ^ y) % 256)
    jpeg = io.BytesIO()
    picture.save(jpeg, "JPEG", quality=85)
    return jpeg.getvalue()


def request_body(jpeg):
    return json.dumps({"title": "bench", "image": base64.b64encode(jpeg).decode(),
                       "timestamp": 1, "device_code": "bench", "license_key": "bench"})


def floor_ms(build, model):
    out = subprocess.run([os.path.join(build, "bench", "backend_bench"), model, "1"],
                         check=True, capture_output=True, text=True).stdout
    return float(re.search(r"OrtBackend build \+ run\s+([0-9.]+) ms", out).group(1))


def start_server(build, model, workdir):
    """Starts tillbrook once port 3000 is free; retries when another process takes it first."""
    env = dict(os.environ, NO_COLOR="1")
    while True:
        while port_open():
            time.sleep(0.2)
        log = open(os.path.join(workdir, "server.log"), "wb")
        server = subprocess.Popen([os.path.join(build, "tillbrook"), "--model", model,
                                   "--dmodel", "unused-det.onnx", "--rmodel", "unused-rec.onnx"],
                                  cwd=workdir, stdout=log, stderr=subprocess.STDOUT, env=env)
        for _ in range(100):
            if server.poll() is not None or port_open():
                break
            time.sleep(0.05)
        if server.poll() is None and port_open():
            return server
        server.kill()
        server.wait()


def curl_ms(body_path):
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}",
                          "-H", "Content-Type: application/json", "--data-binary", "@" + body_path, ROUTE],
                         check=True, capture_output=True, text=True).stdout.split()
    if out[0] != "200":
        sys.exit("unexpected status " + out[0])
    return float(out[1]) * 1000


def wrk(connections, seconds, body_path):
    env = dict(os.environ, PRODUCE_BODY=body_path)
    out = subprocess.run(["wrk", "-t", str(connections), "-c", str(connections), "-d", f"{seconds}s",
                          "--timeout", "30s", "-s", os.path.join(HERE, "post.lua"), ROUTE],
                         check=True, capture_output=True, text=True, env=env).stdout
    figures = dict(re.findall(r"^(\w+) (\d+)$", out, re.M))
    return {k: int(v) for k, v in figures.items()}


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        return int(re.search(r"VmHWM:\s+(\d+) kB", status.read()).group(1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--pairs", type=int, default=15)
    parser.add_argument("--out")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    model = os.path.join(build, "test-models", "classifier-224.onnx")
    if not os.path.exists(model):
        subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "scripts", "make_test_models.py"),
                        os.path.dirname(model)], check=True)

    with tempfile.TemporaryDirectory(prefix="produce-bench-") as workdir:
        jpeg = picture_jpeg()
        jpeg_path, body_path = os.path.join(workdir, "picture.jpg"), os.path.join(workdir, "body.json")
        with open(jpeg_path, "wb") as f:
            f.write(jpeg)
        with open(body_path, "w") as f:
            f.write(request_body(jpeg))

        server = start_server(build, model, workdir)
        try:
            reply = subprocess.run(["curl", "-s", "-H", "Content-Type: application/json",
                                    "--data-binary", "@" + body_path, ROUTE],
                                   check=True, capture_output=True, text=True).stdout
            if json.loads(reply).get("result_code") != 0:
                sys.exit("unexpected reply: " + reply)
            requests, floors = [], []
            for _ in range(args.pairs):
                requests.append(curl_ms(body_path))
                floors.append(floor_ms(build, model))
            runs = {c: wrk(c, args.seconds, body_path) for c in (1, 2, 4)}
            peak = peak_rss_kib(server.pid)
        finally:
            server.terminate()
            server.wait()
        in_process = subprocess.run([os.path.join(build, "bench", "produce_pipeline_bench"), jpeg_path, model,
                                     str(args.pairs)], check=True, capture_output=True, text=True).stdout

    floor, request = statistics.median(floors), statistics.median(requests)
    lines = [f"model: classifier-224.onnx, picture 640x480 JPEG, {args.pairs} pairs, {args.seconds} s per concurrency",
             f"one request (curl) median: {request:.2f} ms; floor (OrtBackend build + run) median: {floor:.2f} ms",
             f"overhead ratio (request / floor): {request / floor:.3f} (goal <= 1.10); minima: "
             f"{min(requests):.2f} / {min(floors):.2f} ms = {min(requests) / min(floors):.3f}",
             "in process, without HTTP (produce_pipeline_bench):"]
    lines += ["  " + line for line in in_process.splitlines()[1:]]
    for c, r in runs.items():
        rps = r["requests"] / (r["duration_us"] / 1e6)
        lines.append(f"connections {c}: median {r['median_us'] / 1000:.2f} ms, p90 {r['p90_us'] / 1000:.2f} ms, "
                     f"{rps:.1f} req/s, {r['requests']} requests, {r['errors']} errors")
    lines.append(f"peak resident memory of the server: {peak / 1024:.1f} MiB")
    text = "\n".join(lines) + "\n"
    print(text, end="")
    if args.out:
        with open(args.out, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
