#!/usr/bin/python3
"""Builds the OCR engine's two model files from PaddleOCR's PP-OCRv4 models.

    make_ocr_models.py --source DIR --out DIR

DIR (source) holds ch_PP-OCRv4_det_infer.onnx, ch_PP-OCRv4_rec_infer.onnx and
ppocr_keys_v1.txt (PaddleOCR, Apache-2.0). Each Paddle graph is wrapped, unchanged, in an
adapter graph that speaks the engine's conventions:

text-detection.onnx
    input  "image" [1, 1, 600, 800]: greyscale, -0.5 (black) to +0.5 (white).
    output "text_probability" [1, 1, 600, 800]: score that a pixel belongs to a word.

    800 x 600 is the 4:3 shape of camera pictures, so a meter photograph is shrunk without
    distortion, and keeps digits of a few per cent of the picture height tall enough for the
    detector; larger pages cost time quadratically (the Paddle run is ~105 ms here). The Paddle
    graph only works on multiples of 32, so the page is edge-padded to 608 rows inside the
    adapter and the map cropped back. Paddle's map marks shrunk word cores (its own
    post-processing grows them by half their area); a stride-1 max-pool of 11 rows by 15
    columns grows every core by 5 pixels above and below and 7 to the sides, so that with the
    engine's threshold 0.2 and 3-pixel expansion rectangles cover whole words. Measured on
    rendered pages (800 x 600, the same at 1600 x 1200, 400 x 300): 67-89 % of the ink inside
    the rectangles without it (46 % for a large bold line); with 11 x 11, 98-100 % but the
    first glyph of a line cut by up to 4 pixels at its left; with 11 x 15, 98.5-100 % and at
    most 2 pixels of a tall line's top or bottom. Rows decide which lines merge: 13
    merged 16-point lines 20 pixels apart, 15 merged them 22 pixels apart, 11 kept them apart.

    A fixed window is too little for large text: Paddle's cores are about half as tall as the
    glyphs, so meter digits 55 pixels tall got 40-pixel rectangles and lost their tops ("7" read
    as "/"). Thick cores therefore grow in proportion to their thickness c, like Paddle's unclip:
    about 3c/4 - 3 pixels more on each side, from c = 20 pixels up (below that the fixed window
    is already enough, so small text and the gaps between its lines are as before). The
    thickness is measured by erosion with squares on a quarter-resolution copy of the map,
    which keeps the cost to a few milliseconds. On 120 generated meter pictures, exact readings
    went from 67 to 108 (dark on light 37 -> 39 of 40, light on dark 29 -> 36 of 36,
    seven-segment 1 -> 33 of 44); growing rows only gave 86, rows by c/2 - 3 and columns by
    3c/4 - 3 gave 105.

text-recognition.onnx
    input  "line_images" [n, 1, 48, width]: line images, same values, padded with -0.5.
    output "log_probs" [(width + 3) / 8, n, 98]: log-probabilities, time step first (Paddle's
    own step count, one step per 8 columns). Class 0 is the CTC blank, 1..96 the engine's
    alphabet (space, digits, ASCII punctuation, a second "E", A-Z, a-z), 97 any other
    character.

    Paddle reads its lines with little mid-grey padding; long runs of black on the right made
    it drop spaces and, at the widest batches, whole short lines. The adapter turns the black
    columns that end each line image (every column from its last non-black one on) into
    mid-grey - black columns inside a light-on-dark line are followed by lighter ones and are
    kept - and runs Paddle only on the columns up to the batch's longest line plus 16 grey
    ones, filling the remaining time steps with certain blanks. Measured on 36 rendered lines
    (two fonts, dark-on-light and light-on-dark), exact readings went from 21 (natural batch
    width), 10 (1.5x), 5 (3x) and 0 (2450) to 28, 29, 29 and 29; batches of 18 lines of mixed
    widths from 7 (width 600) and 0 (2450) to 21 and 21.

    Full-width twins of ASCII characters (and the ideographic space) are folded into their
    ASCII class. The alphabet's extra "E" (class 44) never wins: "E" is class 49.
    Probabilities are floored at 1e-30 before the log so that every output is finite.

Added nodes use only operators of the Paddle graphs' own opsets (11 and 9).
"""

import argparse
import os
import string
import sys

import numpy as np
import onnx
from onnx import TensorProto, checker, helper, numpy_helper

PAGE_WIDTH = 800
PAGE_HEIGHT = 600
PADDLE_MULTIPLE = 32
# Max-pool window (rows, columns) that grows word cores to whole words.
DILATION = (11, 15)
# Thick cores (large text) grow further: at 1/GROWTH_QUARTER resolution, (thickness, growth on
# each side) in quarter pixels. A growth of 3/4 of the thickness, with the engine's own 3-pixel
# expansion, is what Paddle's unclip ratio of 1.5 gives a long line.
GROWTH_QUARTER = 4
GROWTH_SCALES = [(t, round(0.75 * t - 0.75)) for t in (5, 6, 8, 10, 12, 15, 19)]

LINE_HEIGHT = 48
MAX_BATCH_WIDTH = 2450
PROBABILITY_FLOOR = 1e-30
# Grey values at or below this count as black: half a grey level above -0.5.
BLACK_LIMIT = -0.5 + 0.5 / 255.0
# Grey columns left after the longest line of a batch when the rest is cropped off.
CROP_MARGIN = 16

ALPHABET = (
    " "
    + string.digits
    + "".join(chr(c) for c in list(range(0x21, 0x30)) + list(range(0x3A, 0x41)) + list(range(0x5B, 0x61)) + list(range(0x7B, 0x7F)))
    + "E"
    + string.ascii_uppercase
    + string.ascii_lowercase
)
DUPLICATE_E_CLASS = 44
OTHER_CLASS = len(ALPHABET) + 1  # 97
CLASS_COUNT = OTHER_CLASS + 1  # 98

PREFIX = "adapter/"


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), PREFIX + name)


def wrap(paddle, pre_nodes, post_nodes, initializers, inputs, outputs, name):
    """One graph: our input nodes feed the Paddle graph, whose output feeds ours."""
    graph = helper.make_graph(
        pre_nodes + list(paddle.graph.node) + post_nodes,
        name,
        inputs,
        outputs,
        initializer=list(paddle.graph.initializer) + initializers,
        value_info=list(paddle.graph.value_info),
    )
    model = helper.make_model(graph, opset_imports=list(paddle.opset_import), producer_name="tillbrook")
    model.ir_version = paddle.ir_version
    checker.check_model(model)
    return model


def pool_1d(src, dst, size, axis, before=None):
    """A stride-1 max-pool of `size` along one axis (2 rows, 3 columns), `before` of its
    window ahead of the output position (size // 2 by default), keeping the map's size."""
    before = size // 2 if before is None else before
    after = size - 1 - before
    kernel = [size, 1] if axis == 2 else [1, size]
    pads = [before, 0, after, 0] if axis == 2 else [0, before, 0, after]
    return helper.make_node("MaxPool", [src], [dst], kernel_shape=kernel, strides=[1, 1], pads=pads)


def thickness_growth(src, dst, inits):
    """Grows each word core in proportion to its thickness, as Paddle's own unclip does.

    At a quarter of the resolution, for every scale t: the core parts a t x t square fits in
    (erosion), grown back by the mirrored square and further by g on each side (dilation). The
    maximum over the scales grows a core of thickness c by the g of the largest t <= c; the
    result is brought back to full size.
    """
    p = PREFIX + "thick/"
    q = GROWTH_QUARTER
    inits.append(const("thick/roi", np.zeros([0], np.float32)))
    inits.append(const("thick/scales", np.array([1, 1, q, q], np.float32)))
    nodes = [
        helper.make_node("AveragePool", [src], [p + "quarter"], kernel_shape=[q, q], strides=[q, q]),
        helper.make_node("Neg", [p + "quarter"], [p + "negated"]),
    ]
    grown = []
    for t, g in GROWTH_SCALES:
        n = f"{p}{t}/"
        # Erosion window [y - t // 2, y + (t - 1) // 2]; its mirror starts (t - 1) // 2 ahead.
        back = (t - 1) // 2
        nodes += [
            pool_1d(p + "negated", n + "eroded_rows", t, 2),
            pool_1d(n + "eroded_rows", n + "eroded_neg", t, 3),
            helper.make_node("Neg", [n + "eroded_neg"], [n + "eroded"]),
            pool_1d(n + "eroded", n + "grown_rows", t + 2 * g, 2, back + g),
            pool_1d(n + "grown_rows", n + "grown", t + 2 * g, 3, back + g),
        ]
        grown.append(n + "grown")
    nodes += [
        helper.make_node("Max", grown, [p + "grown"]),
        helper.make_node("Resize", [p + "grown", p + "roi", p + "scales"], [dst],
                         mode="nearest", coordinate_transformation_mode="asymmetric", nearest_mode="floor"),
    ]
    return nodes


def detection_model(paddle):
    assert paddle.opset_import[0].version == 11
    px = paddle.graph.input[0].name
    prob = paddle.graph.output[0].name
    padded_height = -(-PAGE_HEIGHT // PADDLE_MULTIPLE) * PADDLE_MULTIPLE
    # Paddle's normalisation (ImageNet mean and deviation, applied in its BGR channel order) of a
    # grey value g in 0..1; the three channels differ only by these constants.
    mean = np.array([0.485, 0.456, 0.406], np.float32).reshape(1, 3, 1, 1)
    std = np.array([0.229, 0.224, 0.225], np.float32).reshape(1, 3, 1, 1)
    inits = [
        const("half", np.array(0.5, np.float32)),
        const("mean", mean),
        const("inv_std", (1.0 / std).astype(np.float32)),
        const("page_pads", np.array([0, 0, 0, 0, 0, 0, padded_height - PAGE_HEIGHT, 0], np.int64)),
        const("crop_starts", np.array([0], np.int64)),
        const("crop_ends", np.array([PAGE_HEIGHT], np.int64)),
        const("crop_axes", np.array([2], np.int64)),
    ]
    p = PREFIX
    pre = [
        helper.make_node("Add", ["image", p + "half"], [p + "unit"]),
        helper.make_node("Sub", [p + "unit", p + "mean"], [p + "centred"]),
        helper.make_node("Mul", [p + "centred", p + "inv_std"], [p + "normalised"]),
        helper.make_node("Pad", [p + "normalised", p + "page_pads"], [px], mode="edge"),
    ]
    rows, columns = DILATION
    post = [
        helper.make_node("Slice", [prob, p + "crop_starts", p + "crop_ends", p + "crop_axes"], [p + "cropped"]),
        helper.make_node(
            "MaxPool", [p + "cropped"], [p + "small_grown"],
            kernel_shape=[rows, columns], strides=[1, 1],
            pads=[rows // 2, columns // 2, rows // 2, columns // 2]),
    ]
    post += thickness_growth(p + "cropped", p + "thick_grown", inits)
    post.append(helper.make_node("Max", [p + "small_grown", p + "thick_grown"], ["text_probability"]))
    shape = [1, 1, PAGE_HEIGHT, PAGE_WIDTH]
    return wrap(
        paddle, pre, post, inits,
        [helper.make_tensor_value_info("image", TensorProto.FLOAT, shape)],
        [helper.make_tensor_value_info("text_probability", TensorProto.FLOAT, shape)],
        "text-detection")


def class_map(keys):
    """Paddle class indices to gather, and the 0/1 matrix folding them into our 97 classes."""
    paddle_classes = {0: [0]}  # ours -> Paddle's; class 0 is the blank in both
    index_of = {}
    for i, key in enumerate(keys):
        index_of.setdefault(key, []).append(i + 1)
    index_of.setdefault(" ", []).append(len(keys) + 1)  # Paddle appends the space last
    for k, ch in enumerate(ALPHABET):
        cls = k + 1
        if cls == DUPLICATE_E_CLASS:
            continue
        twins = []
        if ch == " ":
            twins.append("\u3000")
        elif 0x21 <= ord(ch) <= 0x7E:
            twins.append(chr(ord(ch) - 0x21 + 0xFF01))
        sources = list(index_of.get(ch, []))
        for twin in twins:
            sources += index_of.get(twin, [])
        if not sources:
            sys.exit(f"make_ocr_models: {ch!r} is missing from the Paddle dictionary")
        paddle_classes[cls] = sources
    gathered = sorted(i for s in paddle_classes.values() for i in s)
    assert len(gathered) == len(set(gathered))
    column = {p: n for n, p in enumerate(gathered)}
    fold = np.zeros((len(gathered), OTHER_CLASS), np.float32)
    for cls, sources in paddle_classes.items():
        for s in sources:
            fold[column[s], cls] = 1.0
    return np.array(gathered, np.int64), fold


def recognition_model(paddle, keys):
    assert paddle.opset_import[0].version == 9
    px = paddle.graph.input[0].name
    probs = paddle.graph.output[0].name
    classes = paddle.graph.output[0].type.tensor_type.shape.dim[2].dim_value
    assert classes == len(keys) + 2, (classes, len(keys))
    gathered, fold = class_map(keys)
    inits = [
        const("black_limit", np.array(BLACK_LIMIT, np.float32)),
        const("two", np.array(2.0, np.float32)),
        const("one", np.array(1.0, np.float32)),
        const("zero", np.array(0.0, np.float32)),
        const("floor", np.array(PROBABILITY_FLOOR, np.float32)),
        const("gathered", gathered),
        const("fold", fold),
        const("one_column", np.ones((1, 1, 1, 1), np.float32)),
        const("flat", np.array([-1], np.int64)),
        const("index_0", np.array([0], np.int64)),
        const("index_1", np.array([1], np.int64)),
        const("index_3", np.array([3], np.int64)),
        const("three", np.array([3], np.int64)),
        const("eight", np.array([8], np.int64)),
        const("class_count", np.array([CLASS_COUNT], np.int64)),
        const("blank_step", np.eye(1, CLASS_COUNT, dtype=np.float32).reshape(CLASS_COUNT)),
    ]
    p = PREFIX
    pre = [
        # A column belongs to its line when it, or any column to its right, holds a non-black
        # pixel: a right-looking max over the widest batch. The rest is padding: mid-grey (0).
        helper.make_node("ReduceMax", ["line_images"], [p + "column_max"], axes=[1, 2], keepdims=1),
        helper.make_node("Greater", [p + "column_max", p + "black_limit"], [p + "lit"]),
        helper.make_node("Cast", [p + "lit"], [p + "lit_f"], to=TensorProto.FLOAT),
        helper.make_node(
            "MaxPool", [p + "lit_f"], [p + "in_line"],
            kernel_shape=[1, MAX_BATCH_WIDTH], strides=[1, 1], pads=[0, 0, 0, MAX_BATCH_WIDTH - 1]),
        helper.make_node("Mul", ["line_images", p + "in_line"], [p + "grey_padded"]),
        # Columns kept for Paddle: those of the batch's longest line plus a margin (at least the
        # margin when the batch is blank): a left-looking max over the anchored line mask.
        helper.make_node("ReduceMax", [p + "in_line"], [p + "batch_in_line"], axes=[0], keepdims=1),
        helper.make_node("Slice", [p + "batch_in_line"], [p + "after_first"], axes=[3], starts=[1], ends=[2**62]),
        helper.make_node("Concat", [p + "one_column", p + "after_first"], [p + "anchored"], axis=3),
        helper.make_node(
            "MaxPool", [p + "anchored"], [p + "kept"],
            kernel_shape=[1, CROP_MARGIN + 1], strides=[1, 1], pads=[0, CROP_MARGIN, 0, 0]),
        helper.make_node("Reshape", [p + "kept", p + "flat"], [p + "kept_flat"]),
        helper.make_node("NonZero", [p + "kept_flat"], [p + "kept_index_2d"]),
        helper.make_node("Reshape", [p + "kept_index_2d", p + "flat"], [p + "kept_index"]),
        helper.make_node("Gather", [p + "grey_padded", p + "kept_index"], [p + "cropped"], axis=3),
        # Paddle's range is twice ours, on three equal channels.
        helper.make_node("Mul", [p + "cropped", p + "two"], [p + "scaled"]),
        helper.make_node("Concat", [p + "scaled"] * 3, [px], axis=1),
    ]
    post = [
        helper.make_node("Gather", [probs, p + "gathered"], [p + "selected"], axis=2),
        helper.make_node("MatMul", [p + "selected", p + "fold"], [p + "known"]),
        helper.make_node("ReduceSum", [p + "selected"], [p + "known_sum"], axes=[2], keepdims=1),
        helper.make_node("Sub", [p + "one", p + "known_sum"], [p + "other_raw"]),
        helper.make_node("Max", [p + "other_raw", p + "zero"], [p + "other"]),
        helper.make_node("Concat", [p + "known", p + "other"], [p + "cropped_probs"], axis=2),
        # Blank steps for the cropped-off columns, so that the output has the step count Paddle
        # gives the full width: (width + 3) / 8.
        helper.make_node("Shape", ["line_images"], [p + "input_shape"]),
        helper.make_node("Gather", [p + "input_shape", p + "index_0"], [p + "batch"]),
        helper.make_node("Gather", [p + "input_shape", p + "index_3"], [p + "width"]),
        helper.make_node("Add", [p + "width", p + "three"], [p + "width_3"]),
        helper.make_node("Div", [p + "width_3", p + "eight"], [p + "full_steps"]),
        helper.make_node("Shape", [probs], [p + "probs_shape"]),
        helper.make_node("Gather", [p + "probs_shape", p + "index_1"], [p + "cropped_steps"]),
        helper.make_node("Sub", [p + "full_steps", p + "cropped_steps"], [p + "missing_raw"]),
        helper.make_node("Cast", [p + "missing_raw"], [p + "missing_f"], to=TensorProto.FLOAT),
        helper.make_node("Max", [p + "missing_f", p + "zero"], [p + "missing_clamped"]),
        helper.make_node("Cast", [p + "missing_clamped"], [p + "missing"], to=TensorProto.INT64),
        helper.make_node("Concat", [p + "batch", p + "missing", p + "class_count"], [p + "blank_shape"], axis=0),
        helper.make_node("ConstantOfShape", [p + "blank_shape"], [p + "no_steps"],
                         value=helper.make_tensor("zero", TensorProto.FLOAT, [1], [0.0])),
        helper.make_node("Add", [p + "no_steps", p + "blank_step"], [p + "blank_steps"]),
        helper.make_node("Concat", [p + "cropped_probs", p + "blank_steps"], [p + "all"], axis=1),
        helper.make_node("Max", [p + "all", p + "floor"], [p + "floored"]),
        helper.make_node("Log", [p + "floored"], [p + "log"]),
        helper.make_node("Transpose", [p + "log"], ["log_probs"], perm=[1, 0, 2]),
    ]
    return wrap(
        paddle, pre, post, inits,
        [helper.make_tensor_value_info("line_images", TensorProto.FLOAT, ["batch", 1, LINE_HEIGHT, "width"])],
        [helper.make_tensor_value_info("log_probs", TensorProto.FLOAT, ["steps", "batch", CLASS_COUNT])],
        "text-recognition")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    det = onnx.load(os.path.join(args.source, "ch_PP-OCRv4_det_infer.onnx"))
    rec = onnx.load(os.path.join(args.source, "ch_PP-OCRv4_rec_infer.onnx"))
    with open(os.path.join(args.source, "ppocr_keys_v1.txt"), encoding="utf-8") as f:
        keys = f.read().split("\n")
    if keys and keys[-1] == "":
        keys.pop()
    os.makedirs(args.out, exist_ok=True)
    for name, model in (("text-detection.onnx", detection_model(det)),
                        ("text-recognition.onnx", recognition_model(rec, keys))):
        path = os.path.join(args.out, name)
        onnx.save(model, path + ".tmp")
        os.replace(path + ".tmp", path)
        print(f"make_ocr_models: wrote {path}")


if __name__ == "__main__":
    main()
