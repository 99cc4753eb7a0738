#!/usr/bin/python3
"""Meter-reading benchmark: accuracy and speed of the meter route against Tesseract and against
the bare ONNX Runtime floor, on pictures from make_meters.py.

    run.py BUILD_DIR [--count N] [--seed S] [--out DIR]

BUILD_DIR holds the built `tillbrook` and `bench/ocr_meters_floor`. Steps:
 1. generate the pictures (make_meters.py) and their PPM copies for the floor program;
 2. post every picture to /api/recognition/meter of the real binary with curl, one request at
    a time; the time per request is curl's time_total. The binary is started for each request
    (once port 3000 is free) and stopped after it, so the port is shared fairly with other runs;
 3. right after each request, run the floor program on the same picture (so that both see the
    same load on a shared machine);
 4. run Debian's tesseract on the same JPEG files twice: one text line with a digit whitelist
    (--psm 7), and its defaults.
Reading of an answer: its longest run of digits (the counter; unit labels and serial numbers are
shorter). Exact match compares that with the true reading; the character error rate is the edit
distance divided by the reading's length, summed over all pictures.
"""

import argparse
import base64
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def longest_digits(text):
    runs = re.findall(r"[0-9]+", text)
    return max(runs, key=len) if runs else ""


def longest_spaced_digits(text):
    """The longest run of digits when spaces between digits are dropped: a counter whose "1"
    stands at the right of its cell (seven-segment) may be read with a space before it."""
    return longest_digits(re.sub(r"(?<=[0-9]) +(?=[0-9])", "", text))


def edit_distance(a, b):
    row = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        prev, row[0] = row[0], i
        for j, cb in enumerate(b, 1):
            prev, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, prev + (ca != cb))
    return row[len(b)]


def port_open():
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", 3000)) == 0


def start_server(build, cwd, dmodel, rmodel, log):
    """Starts tillbrook once port 3000 is free; retries when another process takes it first."""
    while True:
        while port_open():
            time.sleep(0.1)
        server = subprocess.Popen([os.path.join(build, "tillbrook"), "--model", "unused.onnx", "--dmodel", dmodel,
                                   "--rmodel", rmodel], stdout=log, stderr=subprocess.STDOUT, cwd=cwd)
        while server.poll() is None and not port_open():
            time.sleep(0.02)
        if server.poll() is None:
            return server
        time.sleep(0.2)


def score(name, truth, answers, times):
    exact = sum(longest_digits(answers[f]) == t for f, t in truth)
    spaced = sum(longest_spaced_digits(answers[f]) == t for f, t in truth)
    errors = sum(edit_distance(longest_digits(answers[f]), t) for f, t in truth)
    chars = sum(len(t) for _, t in truth)
    median = statistics.median(times) if times else float("nan")
    print(f"| {name} | {exact}/{len(truth)} = {100.0 * exact / len(truth):.1f} % "
          f"| {spaced}/{len(truth)} = {100.0 * spaced / len(truth):.1f} % "
          f"| {100.0 * errors / chars:.2f} % | {median:.0f} ms |")
    return exact


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--count", type=int, default=120)
    parser.add_argument("--seed", type=int, default=20261216)
    parser.add_argument("--out", default=None)
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)
    out = args.out or os.path.join(build, "bench-ocr-meters")
    # A snapshot of the model files, so that a rebuild of generated/ocr during the run cannot
    # mix two model versions into one result.
    os.makedirs(out, exist_ok=True)
    dmodel = os.path.join(out, "text-detection.onnx")
    rmodel = os.path.join(out, "text-recognition.onnx")
    shutil.copyfile(os.path.join(ROOT, "generated/ocr/text-detection.onnx"), dmodel)
    shutil.copyfile(os.path.join(ROOT, "generated/ocr/text-recognition.onnx"), rmodel)

    subprocess.run(["/usr/bin/python3", os.path.join(HERE, "make_meters.py"), out, str(args.count), str(args.seed)], check=True)
    rows = [line.rstrip("\n").split("\t") for line in open(os.path.join(out, "truth.tsv"))]
    truth = [(r[0], r[1]) for r in rows]
    styles = {r[0]: r[2] for r in rows}
    from PIL import Image
    for f, _ in truth:
        Image.open(os.path.join(out, f)).convert("RGB").save(os.path.join(out, f[:-4] + ".ppm"))

    # The route. Port 3000 is shared with other test runs on this machine, so the binary is
    # started for each request and stopped after it (start-up is not part of the timing).
    route, route_ms, floor_ms = {}, [], []
    log = open(os.path.join(out, "server.log"), "w")
    for f, _ in truth:
        with open(os.path.join(out, f), "rb") as jpeg:
            body = {"title": "bench", "image": base64.b64encode(jpeg.read()).decode(), "timestamp": 0}
        with open(os.path.join(out, "body.json"), "w") as b:
            json.dump(body, b)
        server = start_server(build, out, dmodel, rmodel, log)
        try:
            reply = subprocess.run(["curl", "-s", "-w", "\n%{time_total}", "-H", "Content-Type: application/json",
                                    "--data-binary", "@" + os.path.join(out, "body.json"),
                                    "http://127.0.0.1:3000/api/recognition/meter"], capture_output=True, text=True, check=True)
        finally:
            server.kill()
            server.wait()
        text, seconds = reply.stdout.rsplit("\n", 1)
        answer = json.loads(text)
        if answer["result_code"] != 0:
            print(f"{f}: {answer['message']}", file=sys.stderr)
        route[f] = answer["data"]["en_name"]
        route_ms.append(1000.0 * float(seconds))
        # The floor on the same picture right away, so that both see the same machine load.
        floor = subprocess.run([os.path.join(build, "bench", "ocr_meters_floor"), dmodel, rmodel,
                                os.path.join(out, f[:-4] + ".ppm")], capture_output=True, text=True, check=True)
        floor_ms.append(float(floor.stdout.split()[-1]))

    # Tesseract, both ways.
    tess = {"digits": ({}, []), "default": ({}, [])}
    for f, _ in truth:
        for mode, extra in (("digits", ["--psm", "7", "-c", "tessedit_char_whitelist=0123456789"]), ("default", [])):
            start = time.monotonic()
            result = subprocess.run(["tesseract", os.path.join(out, f), "stdout"] + extra, capture_output=True, text=True)
            tess[mode][1].append(1000.0 * (time.monotonic() - start))
            tess[mode][0][f] = result.stdout

    print(f"{len(truth)} pictures ({', '.join(f'{s}: {list(styles.values()).count(s)}' for s in sorted(set(styles.values())))})")
    print("| reader | exact match | exact, spaces between digits dropped | character error rate | median time |")
    print("|---|---|---|---|---|")
    score("meter route", truth, route, route_ms)
    score("tesseract --psm 7, digits", truth, tess["digits"][0], tess["digits"][1])
    score("tesseract default", truth, tess["default"][0], tess["default"][1])
    print(f"| ONNX Runtime floor | | | | {statistics.median(floor_ms):.0f} ms |")
    print(f"route / floor (medians): {statistics.median(route_ms) / statistics.median(floor_ms):.3f}")
    for style in sorted(set(styles.values())):
        subset = [(f, t) for f, t in truth if styles[f] == style]
        exact = sum(longest_digits(route[f]) == t for f, t in subset)
        spaced = sum(longest_spaced_digits(route[f]) == t for f, t in subset)
        print(f"route, {style}: {exact}/{len(subset)} ({spaced} with spaces between digits dropped)")
    with open(os.path.join(out, "answers.tsv"), "w") as a:
        for f, t in truth:
            a.write(f"{f}\t{t}\t{styles[f]}\t{route[f]!r}\t{tess['digits'][0][f].strip()!r}\n")


if __name__ == "__main__":
    main()
