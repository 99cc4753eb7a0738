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
