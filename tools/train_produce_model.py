#!/usr/bin/python3
"""Trains the default produce classifier and exports it as models/produce-cls.onnx.

The exported file is what the service loads with `--model`: one input [1, 3, H, W] of
float RGB values in 0..1 (the service stretches the picture to W x H with a triangle
filter, which PIL's BILINEAR resize reproduces), one output [1, 15] of class
probabilities, and the metadata keys task, names, author and version.

Usage (developer tool, CPU only, needs Debian's python3-torch):
    nice -n 5 /usr/bin/python3 tools/train_produce_model.py \
        --data ../shared/data/produce --out models/produce-cls.onnx

The decoded pictures are cached once as numpy arrays under /tmp so that repeated runs
skip JPEG decoding; the cache is never part of the repository.
"""

import argparse
import hashlib
import random
import sys
import time
from pathlib import Path

import numpy as np
from PIL import Image

try:
    import torch
    import torch.nn as nn
    import torch.nn.functional as F
except ImportError:
    sys.exit("needs PyTorch: sudo apt-get install python3-torch")

# Class index order is alphabetical, the order of the service's English-to-Chinese table.
CLASSES = [
    "Bean", "Bitter_Gourd", "Bottle_Gourd", "Brinjal", "Broccoli", "Cabbage", "Capsicum",
    "Carrot", "Cauliflower", "Cucumber", "Papaya", "Potato", "Pumpkin", "Radish", "Tomato",
]
AUTHOR = "tillbrook"
VERSION = "1.0.0"
# Pictures are cached at the source's own size (the dataset is 224 x 224) so that random
# crops are cut from full-resolution pixels and then resized exactly once, like the service does.
CACHE_SIDE = 224


def list_split(root: Path):
    files, labels = [], []
    for index, name in enumerate(CLASSES):
        folder = root / name
        if not folder.is_dir():
            sys.exit(f"missing class folder {folder}")
        for path in sorted(folder.glob("*.jpg")):
            files.append(path)
            labels.append(index)
    if not files:
        sys.exit(f"no pictures under {root}")
    return files, np.array(labels, dtype=np.int64)


def load_split(root: Path, cache_dir: Path):
    """Decoded RGB pictures [n, CACHE_SIDE, CACHE_SIDE, 3] uint8 and their labels, cached."""
    files, labels = list_split(root)
    key = hashlib.sha256()
    for path in files:
        stat = path.stat()
        key.update(f"{path}:{stat.st_size}:{stat.st_mtime_ns}\n".encode())
    cache = cache_dir / f"{root.name}-{CACHE_SIDE}-{key.hexdigest()[:16]}.npz"
    if cache.exists():
        with np.load(cache) as stored:
            return stored["pixels"], stored["labels"]
    pixels = np.empty((len(files), CACHE_SIDE, CACHE_SIDE, 3), dtype=np.uint8)
    for i, path in enumerate(files):
        with Image.open(path) as picture:
            picture = picture.convert("RGB")
            if picture.size != (CACHE_SIDE, CACHE_SIDE):
                picture = picture.resize((CACHE_SIDE, CACHE_SIDE), Image.BILINEAR)
            pixels[i] = np.asarray(picture)
    cache_dir.mkdir(parents=True, exist_ok=True)
    np.savez(cache, pixels=pixels, labels=labels)
    return pixels, labels


def to_model_input(pixels: np.ndarray, side: int) -> np.ndarray:
    """What the service feeds the model: a plain stretch to side x side, then /255."""
    out = np.empty((len(pixels), 3, side, side), dtype=np.float32)
    for i, p in enumerate(pixels):
        resized = Image.fromarray(p).resize((side, side), Image.BILINEAR)
        out[i] = np.asarray(resized, dtype=np.float32).transpose(2, 0, 1) / 255.0
    return out


def augment(pixels: np.ndarray, side: int, rng: random.Random) -> np.ndarray:
    """Random crop (60-100 % of the area, aspect 3:4 to 4:3), flips, colour jitter."""
    out = np.empty((len(pixels), 3, side, side), dtype=np.float32)
    for i, p in enumerate(pixels):
        h, w = p.shape[:2]
        area = rng.uniform(0.6, 1.0) * h * w
        aspect = np.exp(rng.uniform(np.log(3 / 4), np.log(4 / 3)))
        cw = min(w, int(round(np.sqrt(area * aspect))))
        ch = min(h, int(round(np.sqrt(area / aspect))))
        x0 = rng.randint(0, w - cw)
        y0 = rng.randint(0, h - ch)
        crop = Image.fromarray(p).crop((x0, y0, x0 + cw, y0 + ch))
        image = np.asarray(crop.resize((side, side), Image.BILINEAR), dtype=np.float32) / 255.0
        if rng.random() < 0.5:
            image = image[:, ::-1]
        if rng.random() < 0.5:
            image = image[::-1, :]
        # Brightness, contrast and saturation, each within +-25 %.
        image = image * rng.uniform(0.75, 1.25)
        mean = image.mean()
        image = (image - mean) * rng.uniform(0.75, 1.25) + mean
        grey = image.mean(axis=2, keepdims=True)
        image = (image - grey) * rng.uniform(0.75, 1.25) + grey
        out[i] = np.clip(image, 0.0, 1.0).transpose(2, 0, 1)
    return out


def conv_bn(cin, cout, stride):
    return nn.Sequential(
        nn.Conv2d(cin, cout, 3, stride=stride, padding=1, bias=False),
        nn.BatchNorm2d(cout),
        nn.ReLU(inplace=True),
    )


class ProduceNet(nn.Module):
    """Four stages of 3x3 conv + batch norm blocks (the first halves the size, the first
    stage has only that one), global average pooling, softmax.

    Takes RGB in 0..1; the normalisation lives inside the graph so that the service's
    plain /255 input is all the model needs. Ends in softmax: the service prints the
    output values as they are, so they should read as probabilities.
    """

    def __init__(self, widths=(24, 48, 96, 192), classes=len(CLASSES)):
        super().__init__()
        layers, cin = [], 3
        for stage, width in enumerate(widths):
            layers.append(conv_bn(cin, width, 2))
            # At full resolution a second block costs a fifth of all the compute.
            if stage > 0:
                layers.append(conv_bn(width, width, 1))
            cin = width
        self.features = nn.Sequential(*layers)
        self.dropout = nn.Dropout(0.2)
        self.head = nn.Linear(cin, classes)

    def logits(self, x):
        x = (x - 0.5) / 0.25
        x = self.features(x)
        x = x.mean(dim=(2, 3))
        return self.head(self.dropout(x))

    def forward(self, x):
        return F.softmax(self.logits(x), dim=1)


def evaluate(model, inputs, labels, batch=128):
    model.eval()
    predictions = []
    with torch.no_grad():
        for start in range(0, len(inputs), batch):
            chunk = torch.from_numpy(inputs[start:start + batch])
            predictions.append(model.logits(chunk).argmax(dim=1).numpy())
    return np.concatenate(predictions)


def print_report(predictions, labels, out=sys.stdout):
    n = len(CLASSES)
    confusion = np.zeros((n, n), dtype=np.int64)
    for truth, guess in zip(labels, predictions):
        confusion[truth, guess] += 1
    correct = int(np.trace(confusion))
    print(f"top-1 accuracy: {correct}/{len(labels)} = {100.0 * correct / len(labels):.2f} %", file=out)
    print("per class:", file=out)
    for i, name in enumerate(CLASSES):
        total = int(confusion[i].sum())
        print(f"  {name:<13} {confusion[i, i]:>3}/{total:<3} {100.0 * confusion[i, i] / max(total, 1):6.2f} %", file=out)
    print("confusion (rows = truth, columns = prediction, in class order):", file=out)
    for i, name in enumerate(CLASSES):
        print(f"  {name:<13} " + " ".join(f"{v:>3}" for v in confusion[i]), file=out)


def export(model, side, path: Path):
    import onnx

    model.eval()
    example = torch.rand(1, 3, side, side)
    path.parent.mkdir(parents=True, exist_ok=True)
    torch.onnx.export(
        model, example, str(path), input_names=["images"], output_names=["output0"],
        opset_version=17, do_constant_folding=True,
        training=torch.onnx.TrainingMode.EVAL)
    graph = onnx.load(str(path))
    names = "{" + ", ".join(f"{i}: '{name}'" for i, name in enumerate(CLASSES)) + "}"
    metadata = {"task": "classify", "names": names, "author": AUTHOR, "version": VERSION,
                "imgsz": f"[{side}, {side}]", "description": "tillbrook produce classifier"}
    del graph.metadata_props[:]
    for key, value in metadata.items():
        entry = graph.metadata_props.add()
        entry.key, entry.value = key, value
    onnx.checker.check_model(graph)
    onnx.save(graph, str(path))


def run_onnx_graph(graph, x: np.ndarray) -> np.ndarray:
    """A small numpy interpreter for the operators this network exports to, so that the
    exported file can be checked against torch without an ONNX runtime in Python."""
    from onnx import numpy_helper
    from numpy.lib.stride_tricks import sliding_window_view

    def attrs(node):
        import onnx
        return {a.name: onnx.helper.get_attribute_value(a) for a in node.attribute}

    def conv(x, w, b=None, strides=(1, 1), pads=(0, 0, 0, 0), group=1, **_):
        if group != 1:
            raise ValueError("grouped convolution is not supported by the checker")
        x = np.pad(x, ((0, 0), (0, 0), (pads[0], pads[2]), (pads[1], pads[3])))
        windows = sliding_window_view(x, w.shape[2:], axis=(2, 3))[:, :, ::strides[0], ::strides[1]]
        y = np.einsum("nchwij,ocij->nohw", windows, w, optimize=True)
        return y if b is None else y + b[None, :, None, None]

    def softmax(x, axis=-1):
        e = np.exp(x - x.max(axis=axis, keepdims=True))
        return e / e.sum(axis=axis, keepdims=True)

    values = {t.name: numpy_helper.to_array(t) for t in graph.initializer}
    values[graph.input[0].name] = x
    for node in graph.node:
        a, ins = attrs(node), [values[i] for i in node.input if i]
        if node.op_type == "Constant":
            out = numpy_helper.to_array(a["value"])
        elif node.op_type in ("Sub", "Div", "Add", "Mul"):
            out = {"Sub": np.subtract, "Div": np.divide, "Add": np.add, "Mul": np.multiply}[node.op_type](*ins)
        elif node.op_type == "Conv":
            out = conv(*ins, **{k: v for k, v in a.items() if k in ("strides", "pads", "group")})
        elif node.op_type == "Relu":
            out = np.maximum(ins[0], 0)
        elif node.op_type == "ReduceMean":
            out = ins[0].mean(axis=tuple(a["axes"]), keepdims=bool(a.get("keepdims", 1)))
        elif node.op_type == "Gemm":
            w = ins[1].T if a.get("transB", 0) else ins[1]
            out = ins[0] @ w + (ins[2] if len(ins) > 2 else 0)
        elif node.op_type == "Softmax":
            out = softmax(ins[0], axis=a.get("axis", -1))
        else:
            raise ValueError(f"operator {node.op_type} is not supported by the checker")
        values[node.output[0]] = out.astype(np.float32)
    return values[graph.output[0].name]


def check_export(model, path: Path, inputs: np.ndarray):
    """The exported file must give torch's probabilities on real pictures."""
    import onnx

    graph = onnx.load(str(path)).graph
    model.eval()
    worst = 0.0
    for x in inputs:
        x = x[None]
        with torch.no_grad():
            expected = model(torch.from_numpy(x)).numpy()
        got = run_onnx_graph(graph, x)
        if got.shape != expected.shape or got.argmax() != expected.argmax():
            sys.exit(f"exported model disagrees with torch: {got} vs {expected}")
        worst = max(worst, float(np.abs(got - expected).max()))
    if worst > 1e-4:
        sys.exit(f"exported model differs from torch by {worst}")
    print(f"export check: {len(inputs)} pictures, largest difference from torch {worst:.2e}")


def main():
    repo = Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--data", type=Path, default=repo.parent / "shared" / "data" / "produce",
                        help="folder holding train/<Class>/*.jpg and val/<Class>/*.jpg")
    parser.add_argument("--out", type=Path, default=repo / "models" / "produce-cls.onnx")
    parser.add_argument("--cache", type=Path, default=Path("/tmp/tillbrook-produce-cache"))
    parser.add_argument("--size", type=int, default=80, help="model input height and width")
    parser.add_argument("--epochs", type=int, default=22)
    parser.add_argument("--batch", type=int, default=64)
    parser.add_argument("--lr", type=float, default=3e-3)
    parser.add_argument("--seed", type=int, default=20261216)
    # One thread: on a machine shared with other work, two spinning OpenMP threads were
    # measured three times slower than one.
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()

    random.seed(args.seed)
    np.random.seed(args.seed)
    torch.manual_seed(args.seed)
    torch.set_num_threads(args.threads)
    rng = random.Random(args.seed)

    started = time.time()
    train_pixels, train_labels = load_split(args.data / "train", args.cache)
    val_pixels, val_labels = load_split(args.data / "val", args.cache)
    val_inputs = to_model_input(val_pixels, args.size)
    print(f"data: {len(train_labels)} train, {len(val_labels)} val pictures "
          f"({time.time() - started:.0f} s)", flush=True)

    model = ProduceNet()
    parameters = sum(p.numel() for p in model.parameters())
    print(f"model: {parameters} parameters, input {args.size} x {args.size}", flush=True)
    optimiser = torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=5e-4)
    steps_per_epoch = (len(train_labels) + args.batch - 1) // args.batch
    schedule = torch.optim.lr_scheduler.OneCycleLR(
        optimiser, max_lr=args.lr, epochs=args.epochs, steps_per_epoch=steps_per_epoch,
        pct_start=0.15)
    loss_fn = nn.CrossEntropyLoss(label_smoothing=0.1)

    for epoch in range(args.epochs):
        model.train()
        order = list(range(len(train_labels)))
        rng.shuffle(order)
        total_loss, seen, epoch_start = 0.0, 0, time.time()
        for start in range(0, len(order), args.batch):
            index = np.array(order[start:start + args.batch])
            inputs = torch.from_numpy(augment(train_pixels[index], args.size, rng))
            targets = torch.from_numpy(train_labels[index])
            loss = loss_fn(model.logits(inputs), targets)
            optimiser.zero_grad()
            loss.backward()
            optimiser.step()
            schedule.step()
            total_loss += loss.item() * len(index)
            seen += len(index)
        accuracy = float((evaluate(model, val_inputs, val_labels) == val_labels).mean())
        print(f"epoch {epoch + 1}/{args.epochs}: loss {total_loss / seen:.4f}, "
              f"val top-1 {100 * accuracy:.2f} % ({time.time() - epoch_start:.0f} s)", flush=True)

    print_report(evaluate(model, val_inputs, val_labels), val_labels)
    export(model, args.size, args.out)
    check_export(model, args.out, val_inputs[::45])
    print(f"exported {args.out} ({args.out.stat().st_size} bytes) after "
          f"{(time.time() - started) / 60:.1f} min", flush=True)


if __name__ == "__main__":
    main()
