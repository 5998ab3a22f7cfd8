# make run   set up what is missing, build, start Velmorane
# make test  set up, build, run every test suite
.PHONY: setup build run test test-cpp test-asan test-tsan clean

JOBS ?= $(shell nproc)
# Cache hits across clones in other folders (CI builds a fresh clone).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
BUILD ?= build
CMAKE_FLAGS ?=

setup:
	@scripts/setup

$(BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

# The front end is built first: its dist folder is packed into the executable.
build: setup $(BUILD)/build.ninja
	@if [ -f frontend/package.json ]; then cd frontend && npm run build; fi
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/src/app/velmorane

test: build
	@scripts/test-all $(BUILD)

clean:
	rm -rf build build-asan build-tsan
