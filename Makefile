# The two everyday commands: `make run` and `make test`. Both set up the machine first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release

DEFAULT_MODEL ?= models/produce-cls.onnx
OCR_DIR ?= generated/ocr

.PHONY: run test setup build bench clean

setup:
	bash scripts/setup

build: setup
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	exec $(BUILD_DIR)/tillbrook --model $(DEFAULT_MODEL) --dmodel $(OCR_DIR)/text-detection.onnx --rmodel $(OCR_DIR)/text-recognition.onnx

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR)

# The default produce model (models/README.md): retrain it, and measure it through the running service.
PRODUCE_DATA ?= ../shared/data/produce
.PHONY: train-produce eval-produce

train-produce:
	nice -n 5 /usr/bin/python3 tools/train_produce_model.py --data $(PRODUCE_DATA) --out $(DEFAULT_MODEL)

eval-produce: build
	/usr/bin/python3 tools/eval_produce.py --binary $(BUILD_DIR)/tillbrook --model $(DEFAULT_MODEL) --data $(PRODUCE_DATA)/val --reference

# Reliability: fuzzing (clang, build-fuzz/), the suite under sanitizers, and the load/fault runs.
FUZZ_SECONDS ?= 60
SANITIZER_SUPP = $(CURDIR)/scripts/sanitizers
.PHONY: fuzz test-sanitize test-load

fuzz: setup
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz

test-sanitize: setup
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTILLBROOK_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions=$(SANITIZER_SUPP)/lsan.supp \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --test-dir build-asan --output-on-failure -j $(JOBS)
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTILLBROOK_TSAN=ON
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS=suppressions=$(SANITIZER_SUPP)/tsan.supp:halt_on_error=1 \
	ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)'

TSAN_TESTS ?= Http|Multipart|Router|Session|Environment|Pool|Recogni|Concurren|Upload|Api|Meter|LoadSmoke|IdleTrim

test-load: build
	/usr/bin/python3 tests/load/run.py --binary $(BUILD_DIR)/tillbrook --model $(DEFAULT_MODEL) \
	  --dmodel $(OCR_DIR)/text-detection.onnx --rmodel $(OCR_DIR)/text-recognition.onnx
