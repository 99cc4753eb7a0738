#!/usr/bin/python3
"""Measures the produce model the way users meet it: through the running service.

Starts the built service with the model, posts every validation picture Base64-encoded
to POST /api/recognition/agricultural, reads `en_name` from each reply and prints the
top-1 accuracy, the per-class accuracy and the confusion matrix. Every request loads the
model anew (the service caches nothing), so the request times printed are model load +
inference + HTTP, what one user request costs.

With --reference it also times the same route with a reference-sized classifier (about
1.5 M parameters, 224 x 224 input, random weights, built here with the onnx package) on
the same pictures, to compare the cost of the default model with a typical small one.

Usage:
    /usr/bin/python3 tools/eval_produce.py --binary build/tillbrook \
        --model models/produce-cls.onnx --data ../shared/data/produce/val --reference
"""

import argparse
import base64
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

CLASSES = [
    "Bean", "Bitter_Gourd", "Bottle_Gourd", "Brinjal", "Broccoli", "Cabbage", "Capsicum",
    "Carrot", "Cauliflower", "Cucumber", "Papaya", "Potato", "Pumpkin", "Radish", "Tomato",
]
PORT = 3000
ROUTE = f"http://127.0.0.1:{PORT}/api/recognition/agricultural"


def port_open() -> bool:
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", PORT)) == 0


def wait_until(condition, seconds: float) -> bool:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.2)
    return condition()


class Service:
    """The real binary on port 3000, started once the port is free (end-to-end tests of
    other developers use it too) and killed on exit."""

    def __init__(self, binary: Path, model: Path, ocr: Path, log: Path):
        self.binary, self.model, self.ocr, self.log = binary, model, ocr, log
        self.process = None

    def __enter__(self):
        for _ in range(5):
            if not wait_until(lambda: not port_open(), 300):
                sys.exit(f"port {PORT} stayed busy")
            with open(self.log, "ab") as log:
                self.process = subprocess.Popen(
                    # The command line of `make run`; the OCR models are not opened by this route.
                    [str(self.binary), "--model", str(self.model),
                     "--dmodel", str(self.ocr / "text-detection.onnx"),
                     "--rmodel", str(self.ocr / "text-recognition.onnx")],
                    stdout=log, stderr=subprocess.STDOUT, env={**os.environ, "NO_COLOR": "1"})
            if wait_until(lambda: self.process.poll() is not None or port_open(), 30) \
                    and self.process.poll() is None:
                return self
            # Lost the race for the port to someone else's server: wait and try again.
            self.process.wait()
        sys.exit(f"could not start {self.binary}; see {self.log}")

    def __exit__(self, *exc):
        self.process.kill()
        self.process.wait()


def post(picture: Path, index: int) -> tuple[dict, float]:
    body = json.dumps({
        "title": picture.name, "image": base64.b64encode(picture.read_bytes()).decode(),
        "timestamp": index, "device_code": "eval_produce", "license_key": None,
    }).encode()
    request = urllib.request.Request(ROUTE, data=body, headers={"Content-Type": "application/json"})
    started = time.perf_counter()
    with urllib.request.urlopen(request, timeout=120) as reply:
        answer = json.loads(reply.read())
    return answer, time.perf_counter() - started


def list_pictures(data: Path, per_class: int):
    pictures = []
    for label, name in enumerate(CLASSES):
        found = sorted((data / name).glob("*.jpg"))[:per_class or None]
        if not found:
            sys.exit(f"no pictures under {data / name}")
        pictures += [(path, label) for path in found]
    return pictures


def classify_all(service_args, pictures):
    predictions, seconds = [], []
    with Service(*service_args):
        for i, (path, _) in enumerate(pictures):
            answer, elapsed = post(path, i)
            if answer.get("result_code") != 0:
                sys.exit(f"{path}: {answer}")
            predictions.append(answer["data"]["en_name"])
            seconds.append(elapsed)
    return predictions, seconds


def timing_text(seconds):
    ordered = sorted(seconds)
    p90 = ordered[min(len(ordered) - 1, int(0.9 * len(ordered)))]
    return (f"{len(seconds)} requests, mean {1000 * statistics.mean(seconds):.1f} ms, "
            f"median {1000 * statistics.median(seconds):.1f} ms, p90 {1000 * p90:.1f} ms")


def print_report(pictures, predictions):
    n = len(CLASSES)
    confusion = [[0] * (n + 1) for _ in range(n)]  # last column: a name outside the table
    for (_, truth), name in zip(pictures, predictions):
        confusion[truth][CLASSES.index(name) if name in CLASSES else n] += 1
    correct = sum(confusion[i][i] for i in range(n))
    print(f"top-1 accuracy: {correct}/{len(pictures)} = {100.0 * correct / len(pictures):.2f} %")
    print("per class:")
    for i, name in enumerate(CLASSES):
        total = sum(confusion[i])
        print(f"  {name:<13} {confusion[i][i]:>3}/{total:<3} {100.0 * confusion[i][i] / total:6.2f} %")
    print("confusion (rows = truth, columns = prediction in class order, then other):")
    for i, name in enumerate(CLASSES):
        print(f"  {name:<13} " + " ".join(f"{v:>3}" for v in confusion[i]))


def make_reference_model(path: Path):
    """Five stride-2 3x3 convolutions 3-32-64-128-256-512 with ReLU, global average pooling
    and a 512 x 15 layer: 1.57 M parameters on a [1, 3, 224, 224] input."""
    import numpy as np
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    rng = np.random.default_rng(7)
    nodes, weights, previous, cin = [], [], "images", 3
    for i, cout in enumerate((32, 64, 128, 256, 512)):
        w = (rng.standard_normal((cout, cin, 3, 3)) * np.sqrt(2.0 / (9 * cin))).astype(np.float32)
        b = np.zeros(cout, dtype=np.float32)
        weights += [numpy_helper.from_array(w, f"w{i}"), numpy_helper.from_array(b, f"b{i}")]
        nodes += [helper.make_node("Conv", [previous, f"w{i}", f"b{i}"], [f"c{i}"],
                                   kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1]),
                  helper.make_node("Relu", [f"c{i}"], [f"r{i}"])]
        previous, cin = f"r{i}", cout
    fc = (rng.standard_normal((cin, len(CLASSES))) * 0.01).astype(np.float32)
    weights += [numpy_helper.from_array(fc, "fc"), numpy_helper.from_array(np.zeros(len(CLASSES), np.float32), "fcb")]
    nodes += [helper.make_node("GlobalAveragePool", [previous], ["pooled"]),
              helper.make_node("Flatten", ["pooled"], ["flat"]),
              helper.make_node("Gemm", ["flat", "fc", "fcb"], ["logits"]),
              helper.make_node("Softmax", ["logits"], ["output0"], axis=1)]
    graph = helper.make_graph(
        nodes, "reference", [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, 224, 224])],
        [helper.make_tensor_value_info("output0", TensorProto.FLOAT, [1, len(CLASSES)])], weights)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    names = "{" + ", ".join(f"{i}: '{name}'" for i, name in enumerate(CLASSES)) + "}"
    for key, value in {"task": "classify", "names": names}.items():
        entry = model.metadata_props.add()
        entry.key, entry.value = key, value
    onnx.checker.check_model(model)
    onnx.save(model, str(path))


def main():
    repo = Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", type=Path, default=repo / "build" / "tillbrook")
    parser.add_argument("--model", type=Path, default=repo / "models" / "produce-cls.onnx")
    parser.add_argument("--data", type=Path, default=repo.parent / "shared" / "data" / "produce" / "val")
    parser.add_argument("--ocr", type=Path, default=repo / "generated" / "ocr",
                        help="folder of the OCR models the command line names")
    parser.add_argument("--reference", action="store_true",
                        help="also time the route with a 1.5 M-parameter 224 x 224 classifier")
    parser.add_argument("--per-class", type=int, default=0, help="only the first N pictures of each class")
    args = parser.parse_args()
    if not args.binary.exists():
        sys.exit(f"{args.binary} is missing: build the service first (make build)")

    pictures = list_pictures(args.data, args.per_class)
    with tempfile.TemporaryDirectory(prefix="eval-produce-") as scratch:
        log = Path(scratch) / "service.log"
        predictions, seconds = classify_all((args.binary, args.model.resolve(), args.ocr.resolve(), log), pictures)
        print(f"model {args.model} through {ROUTE}")
        print_report(pictures, predictions)
        print(f"request time (model load + inference + HTTP): {timing_text(seconds)}")
        if args.reference:
            reference = Path(scratch) / "reference-cls.onnx"
            make_reference_model(reference)
            _, reference_seconds = classify_all((args.binary, reference, args.ocr.resolve(), log), pictures)
            print(f"reference 1.5 M-parameter 224 x 224 classifier: {timing_text(reference_seconds)}")
            print(f"default model / reference, mean request time: "
                  f"{statistics.mean(seconds) / statistics.mean(reference_seconds):.2f}")


if __name__ == "__main__":
    main()
