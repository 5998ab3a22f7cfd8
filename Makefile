# make run   set up what is missing, build, start Velmorane
# make test  set up, build, run every test suite
# make account-double  build and start the account service double
.PHONY: setup frontend build run test clean account-double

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

account-double: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target velmorane-account-double
	$(BUILD)/tests/accountservice/velmorane-account-double $(ARGS)

# The suites build their own sanitizer trees; the plain tree is for running.
test: frontend
	@scripts/test-all

clean:
	rm -rf build build-asan build-tsan
