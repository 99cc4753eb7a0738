#!/usr/bin/python3
"""Generates the small ONNX models the tests and benchmarks run: make_test_models.py OUTDIR.

Every model is tiny and its outputs are known in advance (constants, or a fixed linear function
of the input), so that tests can assert exact results. Each builder below writes one file; the
file name, input layout, outputs and metadata of each are stated at its builder.

Needs Debian's python3-onnx and python3-numpy (run with /usr/bin/python3).
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8  # understood by every ONNX Runtime from 1.16 on

F32 = TensorProto.FLOAT
F16 = TensorProto.FLOAT16


# ---------------------------------------------------------------------------------------------
# Helpers shared by all builders
# ---------------------------------------------------------------------------------------------

def value_info(name, elem_type, shape):
    """A graph input or output; a dimension given as text is symbolic (dynamic)."""
    return helper.make_tensor_value_info(name, elem_type, shape)


def const_node(output, array):
    """A Constant node holding `array` (its dtype decides the element type)."""
    return helper.make_node("Constant", [], [output], value=numpy_helper.from_array(np.asarray(array), output + "_value"))


def save(outdir, file_name, nodes, inputs, outputs, metadata=None, initializers=()):
    graph = helper.make_graph(nodes, os.path.splitext(file_name)[0], inputs, outputs, initializer=list(initializers))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="tillbrook-tests")
    model.ir_version = IR_VERSION
    for key, value in (metadata or {}).items():
        entry = model.metadata_props.add()
        entry.key = key
        entry.value = value
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(outdir, file_name))


def names_text(names):
    """The exporter's form of class names: {0: 'apple', 1: 'pear'}."""
    return "{" + ", ".join(f"{i}: '{n}'" for i, n in enumerate(names)) + "}"


# ---------------------------------------------------------------------------------------------
# Backend models: input geometry, element types, metadata, run paths
# ---------------------------------------------------------------------------------------------

# Output of the linear models: y = 2 * x + 1 (exact in float32 and float16 for the test values).
def _linear(elem_type, np_type):
    return [
        const_node("two", np.array(2, dtype=np_type)),
        const_node("one", np.array(1, dtype=np_type)),
        helper.make_node("Mul", ["images", "two"], ["doubled"]),
        helper.make_node("Add", ["doubled", "one"], ["linear"]),
        helper.make_node("Identity", ["images"], ["copy"]),
    ]


def fixed_f32(outdir):
    """fixed-f32.onnx: images Float32 [1, 3, 4, 6] -> linear = 2x + 1 [1, 3, 4, 6], copy = x.
    Metadata: task=detect, author, version, names {0: 'apple', 1: 'pear'}, kpt_shape [17, 3]."""
    save(outdir, "fixed-f32.onnx", _linear(F32, np.float32),
         [value_info("images", F32, [1, 3, 4, 6])],
         [value_info("linear", F32, [1, 3, 4, 6]), value_info("copy", F32, [1, 3, 4, 6])],
         {"task": "detect", "author": "tillbrook tests", "version": "8.0.1",
          "names": names_text(["apple", "pear"]), "kpt_shape": "[17, 3]"})


def fixed_f16(outdir):
    """fixed-f16.onnx: images Float16 [1, 3, 2, 2] -> linear = 2x + 1, copy = x, both Float16.
    Metadata: task=classify only."""
    save(outdir, "fixed-f16.onnx", _linear(F16, np.float16),
         [value_info("images", F16, [1, 3, 2, 2])],
         [value_info("linear", F16, [1, 3, 2, 2]), value_info("copy", F16, [1, 3, 2, 2])],
         {"task": "classify"})


def f16_in_f32_out(outdir):
    """f16-in-f32-out.onnx: images Float16 [1, 3, 2, 2] -> widened Float32 = Cast(x). task=classify."""
    save(outdir, "f16-in-f32-out.onnx",
         [helper.make_node("Cast", ["images"], ["widened"], to=F32)],
         [value_info("images", F16, [1, 3, 2, 2])],
         [value_info("widened", F32, [1, 3, 2, 2])],
         {"task": "classify"})


def dynamic_bhw(outdir):
    """dynamic-bhw.onnx: images Float32 [batch, 3, height, width] -> copy = x. No metadata."""
    save(outdir, "dynamic-bhw.onnx", [helper.make_node("Identity", ["images"], ["copy"])],
         [value_info("images", F32, ["batch", 3, "height", "width"])],
         [value_info("copy", F32, ["batch", 3, "height", "width"])])


def dynamic_batch(outdir):
    """dynamic-batch.onnx: images Float32 [batch, 3, 8, 8] -> copy = x. Metadata: task=segment."""
    save(outdir, "dynamic-batch.onnx", [helper.make_node("Identity", ["images"], ["copy"])],
         [value_info("images", F32, ["batch", 3, 8, 8])],
         [value_info("copy", F32, ["batch", 3, 8, 8])],
         {"task": "segment"})


def two_inputs(outdir):
    """two-inputs.onnx: images Float32 [1, 3, 8, 8] and extra Float32 [1, 3, 8, 8] (unused)
    -> copy = images. Metadata: task=pose."""
    save(outdir, "two-inputs.onnx", [helper.make_node("Identity", ["images"], ["copy"])],
         [value_info("images", F32, [1, 3, 8, 8]), value_info("extra", F32, [1, 3, 8, 8])],
         [value_info("copy", F32, [1, 3, 8, 8])],
         {"task": "pose"})


def no_outputs_model(outdir):
    """no-outputs.onnx: images Float32 [1, 3, 2, 2] -> hidden = relu(x), and no graph outputs.
    Metadata: task=classify. The ONNX checker insists on outputs, so this one is written unchecked."""
    graph = helper.make_graph([helper.make_node("Relu", ["images"], ["hidden"])], "no-outputs",
                              [value_info("images", F32, [1, 3, 2, 2])], [])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="tillbrook-tests")
    model.ir_version = IR_VERSION
    entry = model.metadata_props.add()
    entry.key, entry.value = "task", "classify"
    onnx.save(model, os.path.join(outdir, "no-outputs.onnx"))


def rank3_input(outdir):
    """rank3-input.onnx: images Float32 [1, 3, 8] (too few dimensions) -> copy. task=classify."""
    save(outdir, "rank3-input.onnx", [helper.make_node("Identity", ["images"], ["copy"])],
         [value_info("images", F32, [1, 3, 8])], [value_info("copy", F32, [1, 3, 8])],
         {"task": "classify"})


def int64_input(outdir):
    """int64-input.onnx: images Int64 [1, 3, 2, 2] -> copy. task=classify (an input type `run` refuses)."""
    save(outdir, "int64-input.onnx", [helper.make_node("Identity", ["images"], ["copy"])],
         [value_info("images", TensorProto.INT64, [1, 3, 2, 2])],
         [value_info("copy", TensorProto.INT64, [1, 3, 2, 2])],
         {"task": "classify"})


def float8_input(outdir):
    """float8-input.onnx: images Float8E4M3FN [1, 3, 2, 2], unused -> scores Float32 [1, 2] constant
    (an element type without a name). Element type 17 is written as a number because this onnx
    release predates it, so the file is written unchecked."""
    graph = helper.make_graph([const_node("scores", np.array([[0.25, 0.75]], dtype=np.float32))], "float8-input",
                              [value_info("images", F32, [1, 3, 2, 2])], [value_info("scores", F32, [1, 2])])
    graph.input[0].type.tensor_type.elem_type = 17  # FLOAT8E4M3FN
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="tillbrook-tests")
    model.ir_version = 9  # float8 types arrived with IR version 9
    entry = model.metadata_props.add()
    entry.key, entry.value = "task", "classify"
    onnx.save(model, os.path.join(outdir, "float8-input.onnx"))


def task_word(outdir, file_name, task):
    """A fixed Float32 [1, 3, 2, 2] identity model whose metadata holds only task=`task`."""
    save(outdir, file_name, [helper.make_node("Identity", ["images"], ["copy"])],
         [value_info("images", F32, [1, 3, 2, 2])], [value_info("copy", F32, [1, 3, 2, 2])],
         {"task": task})


def unknown_task(outdir):
    """task-unknown.onnx: task=ab"c\\d (quote and backslash, to show the escaping)."""
    task_word(outdir, "task-unknown.onnx", 'ab"c\\d')


def no_task(outdir):
    """no-task.onnx: Float32 [1, 3, 2, 2] identity; metadata has author and version but no task."""
    save(outdir, "no-task.onnx", [helper.make_node("Identity", ["images"], ["copy"])],
         [value_info("images", F32, [1, 3, 2, 2])], [value_info("copy", F32, [1, 3, 2, 2])],
         {"author": "tillbrook tests", "version": "1"})


def no_metadata(outdir):
    """no-metadata.onnx: Float32 [1, 3, 2, 2] identity without any custom metadata."""
    save(outdir, "no-metadata.onnx", [helper.make_node("Identity", ["images"], ["copy"])],
         [value_info("images", F32, [1, 3, 2, 2])], [value_info("copy", F32, [1, 3, 2, 2])])


# ---------------------------------------------------------------------------------------------
# YOLOv8 task layouts with constant outputs (the input is ignored)
# ---------------------------------------------------------------------------------------------

CLASSIFY_SCORES = np.array([[0.05, 0.6, 0.1, 0.2, 0.05]], dtype=np.float32)


def classify_model(outdir):
    """classify.onnx: images Float32 [1, 3, 16, 16] -> scores [1, 5] = CLASSIFY_SCORES.
    Metadata: task=classify, names apple, banana, cherry, durian, elderberry; author, version."""
    save(outdir, "classify.onnx", [const_node("scores", CLASSIFY_SCORES)],
         [value_info("images", F32, [1, 3, 16, 16])], [value_info("scores", F32, [1, 5])],
         {"task": "classify", "names": names_text(["apple", "banana", "cherry", "durian", "elderberry"]),
          "author": "tillbrook tests", "version": "8.1.0"})


# Detect: [1, 4 + nc, anchors] with nc = 2 and 3 anchors; rows cx, cy, w, h, score0, score1.
DETECT_OUTPUT = np.array([[
    [8.0, 20.0, 24.0],   # centre x
    [8.0, 20.0, 10.0],   # centre y
    [8.0, 6.0, 4.0],     # width
    [8.0, 6.0, 4.0],     # height
    [0.9, 0.1, 0.2],     # class 0
    [0.05, 0.8, 0.25],   # class 1
]], dtype=np.float32)


def detect_model(outdir):
    """detect.onnx: images Float32 [1, 3, 32, 32] -> output0 [1, 6, 3] = DETECT_OUTPUT.
    Metadata: task=detect, names cat, dog."""
    save(outdir, "detect.onnx", [const_node("output0", DETECT_OUTPUT)],
         [value_info("images", F32, [1, 3, 32, 32])], [value_info("output0", F32, [1, 6, 3])],
         {"task": "detect", "names": names_text(["cat", "dog"])})


def detect_no_names(outdir):
    """detect-no-names.onnx: as detect.onnx without names (nc comes from the shape: 6 - 4 = 2)."""
    save(outdir, "detect-no-names.onnx", [const_node("output0", DETECT_OUTPUT)],
         [value_info("images", F32, [1, 3, 32, 32])], [value_info("output0", F32, [1, 6, 3])],
         {"task": "detect"})


def detect_dynamic_channels(outdir):
    """detect-dynamic-channels.onnx: task=detect, no names; images Float32 [1, channels, 32, 32] ->
    output0 = mean over the width, [1, channels, 32]: dimension 1 of the output is dynamic."""
    save(outdir, "detect-dynamic-channels.onnx",
         [helper.make_node("ReduceMean", ["images"], ["output0"], axes=[3], keepdims=0)],
         [value_info("images", F32, [1, "channels", 32, 32])], [value_info("output0", F32, [1, "channels", 32])],
         {"task": "detect"})


# Pose: [1, 4 + nc + 3 * nk, anchors] with nc = 1, nk = 2 and 2 anchors.
POSE_OUTPUT = np.array([[
    [10.0, 20.0], [10.0, 20.0], [8.0, 4.0], [8.0, 4.0],   # box
    [0.9, 0.2],                                            # class 0
    [8.0, 18.0], [9.0, 19.0], [0.9, 0.3],                  # keypoint 0: x, y, confidence
    [12.0, 22.0], [11.0, 21.0], [0.4, 0.8],                # keypoint 1
]], dtype=np.float32)


def pose_model(outdir):
    """pose.onnx: images Float32 [1, 3, 32, 32] -> output0 [1, 11, 2] = POSE_OUTPUT.
    Metadata: task=pose, kpt_shape [2, 3], no names (nc = 11 - 3 * 2 - 4 = 1)."""
    save(outdir, "pose.onnx", [const_node("output0", POSE_OUTPUT)],
         [value_info("images", F32, [1, 3, 32, 32])], [value_info("output0", F32, [1, 11, 2])],
         {"task": "pose", "kpt_shape": "[2, 3]"})


def pose_no_kpt_shape(outdir):
    """pose-no-kpt-shape.onnx: as pose.onnx without kpt_shape and names (nk and nc absent)."""
    save(outdir, "pose-no-kpt-shape.onnx", [const_node("output0", POSE_OUTPUT)],
         [value_info("images", F32, [1, 3, 32, 32])], [value_info("output0", F32, [1, 11, 2])],
         {"task": "pose"})


# Segment: output0 [1, 4 + nc + nm, anchors] with nc = 2, nm = 2, 2 anchors; output1 [1, nm, 4, 4].
SEGMENT_OUTPUT0 = np.array([[
    [8.0, 24.0], [8.0, 24.0], [8.0, 8.0], [8.0, 8.0],      # box
    [0.9, 0.1], [0.1, 0.7],                                # classes
    [1.0, 0.0], [0.0, 1.0],                                # mask coefficients
]], dtype=np.float32)
SEGMENT_OUTPUT1 = np.stack([
    np.array([[4.0] * 2 + [-4.0] * 2] * 2 + [[-4.0] * 4] * 2, dtype=np.float32),   # top-left quarter
    np.array([[-4.0] * 4] * 2 + [[-4.0] * 2 + [4.0] * 2] * 2, dtype=np.float32),   # bottom-right quarter
])[np.newaxis]


def segment_model(outdir):
    """segment.onnx: images Float32 [1, 3, 32, 32] -> output0 [1, 8, 2] = SEGMENT_OUTPUT0,
    output1 [1, 2, 4, 4] = SEGMENT_OUTPUT1. Metadata: task=segment, no names (nc = 8 - 2 - 4 = 2)."""
    save(outdir, "segment.onnx", [const_node("output0", SEGMENT_OUTPUT0), const_node("output1", SEGMENT_OUTPUT1)],
         [value_info("images", F32, [1, 3, 32, 32])],
         [value_info("output0", F32, [1, 8, 2]), value_info("output1", F32, [1, 2, 4, 4])],
         {"task": "segment"})


# ---------------------------------------------------------------------------------------------
# Benchmark model
# ---------------------------------------------------------------------------------------------

PRODUCE_NAMES = ["apple", "banana", "carrot", "cucumber", "eggplant", "garlic", "grape", "lemon",
                 "onion", "orange", "peach", "pear", "pepper", "potato", "tomato"]


def classifier_224(outdir):
    """classifier-224.onnx: images Float32 [1, 3, 224, 224] -> probabilities [1, 15] (softmax).
    Five stride-2 3x3 convolutions (3-32-64-128-256-512) with ReLU, global average pooling and a
    512x15 fully connected layer: about 1.58 M parameters, seeded weights. task=classify, 15 names."""
    rng = np.random.default_rng(20241216)
    widths = [3, 32, 64, 128, 256, 512]
    nodes, inits = [], []
    x = "images"
    for i in range(5):
        w = (rng.standard_normal((widths[i + 1], widths[i], 3, 3)) * np.sqrt(2.0 / (widths[i] * 9))).astype(np.float32)
        b = np.zeros(widths[i + 1], dtype=np.float32)
        inits += [numpy_helper.from_array(w, f"conv{i}.weight"), numpy_helper.from_array(b, f"conv{i}.bias")]
        nodes.append(helper.make_node("Conv", [x, f"conv{i}.weight", f"conv{i}.bias"], [f"conv{i}"],
                                      kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1]))
        nodes.append(helper.make_node("Relu", [f"conv{i}"], [f"relu{i}"]))
        x = f"relu{i}"
    nodes.append(helper.make_node("GlobalAveragePool", [x], ["pooled"]))
    nodes.append(helper.make_node("Flatten", ["pooled"], ["flat"], axis=1))
    fc_w = (rng.standard_normal((512, 15)) * 0.05).astype(np.float32)
    fc_b = np.zeros(15, dtype=np.float32)
    inits += [numpy_helper.from_array(fc_w, "fc.weight"), numpy_helper.from_array(fc_b, "fc.bias")]
    nodes.append(helper.make_node("Gemm", ["flat", "fc.weight", "fc.bias"], ["logits"]))
    nodes.append(helper.make_node("Softmax", ["logits"], ["probabilities"], axis=1))
    save(outdir, "classifier-224.onnx", nodes,
         [value_info("images", F32, [1, 3, 224, 224])], [value_info("probabilities", F32, [1, 15])],
         {"task": "classify", "names": names_text(PRODUCE_NAMES), "author": "tillbrook bench", "version": "1"},
         inits)


BACKEND_MODELS = [
    fixed_f32, fixed_f16, f16_in_f32_out, dynamic_bhw, dynamic_batch, two_inputs, no_outputs_model,
    rank3_input, int64_input, float8_input, unknown_task, no_task, no_metadata,
    classify_model, detect_model, detect_no_names, detect_dynamic_channels, pose_model, pose_no_kpt_shape,
    segment_model, classifier_224,
]

# ---------------------------------------------------------------------------------------------
# Models of other areas: add builder functions (each takes OUTDIR and writes one or more files)
# below this line and list them in OTHER_MODELS.
# ---------------------------------------------------------------------------------------------

def yolo_classify_3(outdir):
    """classify-3.onnx: images Float32 [1, 3, 16, 16] -> scores [1, 3] = [0.02, 0.973, 0.007].
    Metadata: task=classify, names apple, banana, cherry (a reply of three lines, best 0.97%)."""
    save(outdir, "classify-3.onnx", [const_node("scores", np.array([[0.02, 0.973, 0.007]], dtype=np.float32))],
         [value_info("images", F32, [1, 3, 16, 16])], [value_info("scores", F32, [1, 3])],
         {"task": "classify", "names": names_text(["apple", "banana", "cherry"])})


def yolo_classify_no_names(outdir):
    """classify-no-names.onnx: images Float32 [batch, 3, 16, 16] -> scores [batch, 4] = x-independent
    [0.1, 0.4, 0.3, 0.2] per image. Metadata: task=classify only (names become "Unknown", nc 4)."""
    scores = np.array([[0.1, 0.4, 0.3, 0.2]], dtype=np.float32)
    nodes = [
        # Zero times the first input value of each image plus the constant row: [batch, 4].
        helper.make_node("ReduceMean", ["images"], ["mean"], axes=[1, 2, 3], keepdims=0),
        helper.make_node("Unsqueeze", ["mean", "axis1"], ["column"]),
        helper.make_node("Mul", ["column", "zero"], ["zeros"]),
        helper.make_node("Add", ["zeros", "row"], ["scores"]),
    ]
    inits = [numpy_helper.from_array(np.array([1], dtype=np.int64), "axis1"),
             numpy_helper.from_array(np.zeros((1, 1), dtype=np.float32), "zero"),
             numpy_helper.from_array(scores, "row")]
    save(outdir, "classify-no-names.onnx", nodes,
         [value_info("images", F32, ["batch", 3, 16, 16])], [value_info("scores", F32, ["batch", 4])],
         {"task": "classify"}, inits)


OTHER_MODELS = [
    yolo_classify_3, yolo_classify_no_names,
]


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_test_models.py OUTDIR")
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    for build in BACKEND_MODELS + OTHER_MODELS:
        build(outdir)


if __name__ == "__main__":
    main()
