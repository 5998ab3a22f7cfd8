# make run   set up what is missing, build, start Velmorane
# make test  set up, build, run every test suite
.PHONY: setup frontend build run test clean

JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=

setup:
	@scripts/setup

# The front end is built first: its dist folder is packed into the executable.
frontend: setup
	@if [ -f frontend/package.json ]; then cd frontend && npm run build; fi

$(BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: frontend $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/src/app/velmorane

# The suites build their own sanitizer trees; the plain tree is for running.
test: frontend
	@scripts/test-all

clean:
	rm -rf build build-asan build-tsan
