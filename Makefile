# make run   set up what is missing, build, start Velmorane
# make test  set up, build, run every test suite
.PHONY: setup build run test test-cpp test-asan test-tsan clean

JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=

setup:
	@scripts/setup

$(BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/src/app/velmorane

test: build
	@scripts/test-all $(BUILD)

clean:
	rm -rf build build-asan build-tsan
