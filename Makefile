# make run   installs what is missing, builds, starts Quarvane and prints its address
# make test  installs what is missing, builds with sanitizers, runs every test
JOBS ?= $(shell nproc)
# Each browser test file runs the program, a JVM and Chromium at once: half the cores run them,
# never fewer than 2 nor more than 4 (on two cores the waits of one file leave room for another).
NODE_JOBS ?= $(shell n=$$(( $$(nproc) / 2 )); [ $$n -lt 2 ] && n=2; [ $$n -gt 4 ] && n=4; echo $$n)
BUILD ?= build
TEST_BUILD ?= build-test
# ccache keys on paths relative to the checkout, so a clone elsewhere hits the same cache.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
export CCACHE_MAXSIZE ?= 20G

.PHONY: run test build setup bench clean install-desktop uninstall-desktop

setup:
	@bash scripts/setup

build: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TESTS=OFF >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target quarvane

# Servers, worlds and backups never live in a build or source folder (`make clean` removes the
# build folders): the data folder is QUARVANE_DATA_DIR when set, else the XDG data folder.
DATA_DIR ?= $(or $(QUARVANE_DATA_DIR),$(or $(filter /%,$(XDG_DATA_HOME)),$(HOME)/.local/share)/quarvane)

run: build
	@mkdir -p "$(DATA_DIR)" && QUARVANE_DATA_DIR="$(DATA_DIR)" ./$(BUILD)/quarvane -nogui $(ARGS)

# The tests run with a temporary folder of their own, which they must leave empty: every test
# removes what it made, also when it fails.
test: setup
	@cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_TESTS=ON >/dev/null
	@cmake --build $(TEST_BUILD) -j $(JOBS)
	@bash scripts/in-own-tmp sh -c 'cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600'
	@QV_BINARY_DIR=$(abspath $(TEST_BUILD)) bash scripts/in-own-tmp node --test --test-concurrency=$(NODE_JOBS) tests/ui/ tests/e2e/

# Adds the built program to this user's application menu (and takes it out again).
install-desktop: build
	@bash scripts/desktop-entry install $(abspath $(BUILD))/quarvane

uninstall-desktop:
	@bash scripts/desktop-entry uninstall

bench: setup
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=ON >/dev/null
	@cmake --build build-bench -j $(JOBS)

clean:
	rm -rf $(BUILD) $(TEST_BUILD) build-bench
