# Top-level entry points. `make test` works on a fresh Debian machine:
# it installs the missing packages, checks the source format, builds, and runs every test twice
# (plain build, then unit tests again under ASan+UBSan). The plain build holds the benchmarks
# too: `make test` runs each once in its short mode (CTest label "bench", bench/run_short.sh);
# `make bench` makes the full runs with figures in a Release build.

JOBS        ?= $(shell nproc)
BUILD       ?= build
ASAN_BUILD  ?= build-asan
BENCH_BUILD ?= build-bench
FUZZ_BUILD  ?= build-fuzz
FUZZ_SECONDS ?= 60
CTEST_ARGS  ?=

PACKAGES := $(shell sed -e 's/\#.*//' -e '/^[[:space:]]*$$/d' .ci/debian-packages)

.PHONY: all deps build test test-plain test-asan bench fuzz demo deb crash-sweep power-sweep boot-check format-check clean

all: build

deps:
	@missing=""; \
	for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  export DEBIAN_FRONTEND=noninteractive; \
	  apt-get update -qq && apt-get install -y -qq --no-install-recommends $$missing; \
	fi

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARQ_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS)

test-plain: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) $(CTEST_ARGS)

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTARQ_SANITIZE=ON -DTARQ_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -L unit $(CTEST_ARGS)

test: format-check test-plain test-asan

bench: deps
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DTARQ_TESTS=OFF -DTARQ_BENCH=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	@set -e; for b in $$(cat $(BENCH_BUILD)/benchmarks.txt); do \
	  echo "== $$b"; $$(find $(BENCH_BUILD)/bench -name $$b -type f -executable | head -1); \
	done

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARQ_FUZZ=ON -DTARQ_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@set -e; for entry in $$(cat $(FUZZ_BUILD)/fuzz_targets.txt); do \
	  name=$${entry%%:*}; corpus=$${entry#*:}; \
	  bin=$$(find $(FUZZ_BUILD)/tests -name $$name -type f -executable | head -1); \
	  work=$(FUZZ_BUILD)/corpus-work/$$name; mkdir -p $$work; \
	  echo "== $$name ($(FUZZ_SECONDS)s)"; \
	  $$bin -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 $$work $$corpus; \
	done

# The main job: a real update in the appliance sandbox (SCENARIO=list names
# the stories), then a short stream session through smbd and smbclient (the
# stream tool where smbd cannot run).
SCENARIO ?= success
demo: deps
	@echo "building the updater, the demo driver and the stream tool (log: $(BUILD)/demo-build.log) ..."
	@mkdir -p $(BUILD)
	@{ cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARQ_BENCH=ON && \
	   cmake --build $(BUILD) -j $(JOBS) --target updater-demo tarq-patch smbstream tarqvfs_stream tarqvfs_stream_smbd417; } \
	   > $(BUILD)/demo-build.log 2>&1 || { tail -40 $(BUILD)/demo-build.log; exit 1; }
	@$(BUILD)/demo/updater-demo $(SCENARIO)
	@[ "$(SCENARIO)" = list ] || sh demo/stream_session.sh $(BUILD)

# The Debian package of the stream module for this machine's smbd:
# $(BUILD)/tarqvfs-stream_<version>_amd64.deb (version: top entry of
# module/smbd417/package/changelog).
deb: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARQ_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS) --target tarqvfs_stream_smbd417
	sh module/smbd417/package/build_deb.sh $(BUILD)/module/smbd417/vfs/tarqvfs_stream.so $(BUILD)

# The crash-point sweep: the normal update killed at every external step it
# makes and then retried; rewrites docs/crash-sweep.md. `make test` runs a
# subset of the points (CTest entry updater_crash_sweep.ci).
crash-sweep: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARQ_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS) --target updater_crash_sweep
	$(BUILD)/tests/updater/crash/updater_crash_sweep --all --jobs $(JOBS) --table docs/crash-sweep.md

# The power-cut sweep: the normal update recorded on write-recording disks,
# the disk states a power cut can leave rebuilt, checked, booted (in QEMU, as
# left and after e2fsck -p) and retried; rewrites docs/power-cut.md and draws
# docs/power-cut.svg. `make test` runs a few states (CTest entry
# updater_power_sweep.ci).
power-sweep: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARQ_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS) --target updater_power_sweep
	$(BUILD)/tests/updater/power/updater_power_sweep --all --jobs $(JOBS) --table docs/power-cut.md --svg docs/power-cut.svg

# Every boot story: the appliance updated in the sandbox, its boot disk then
# started in QEMU (tests/updater/boot/), and the disk's own fallbacks
# (tests/sandbox/boot_disk_test.cpp). `make test` runs the stories named Ci*.
boot-check: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARQ_BENCH=OFF
	cmake --build $(BUILD) -j $(JOBS) --target updater_boot_stories sandbox_boot_disk_test tarq-boot-check
	$(BUILD)/tests/sandbox/sandbox_boot_disk_test
	$(BUILD)/tests/updater/boot/updater_boot_stories

# The sources against .clang-format (clang-format --dry-run -Werror); changes
# nothing. FILES= limits the check to some files.
format-check: deps
	sh tools/check-format.sh $(FILES)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD)
