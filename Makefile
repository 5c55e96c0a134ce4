# The front door: `make run` builds and starts the oracle, `make test` builds and runs the
# whole suite. Both configure the build on first use.
.PHONY: run test build bench test-windows build-windows clean

# WERROR=ON turns compiler warnings into errors (CI does).
WERROR ?= OFF

run: build
	./build/native/omenix

build:
	cmake --preset default -DOMENIX_WARNINGS_AS_ERRORS=$(WERROR)
	cmake --build --preset default

test: build
	ctest --preset default

# Timing, memory and system-call figures of the real program, beside their targets.
bench: build
	cmake --build --preset default --target omenix_bench
	./build/native/omenix_bench

# The Windows build: cross-compiled with MinGW-w64, its tests run under Wine. The
# compiler and Wine come from the distribution's archive when they are missing.
build-windows:
	cmake --preset windows -DOMENIX_WARNINGS_AS_ERRORS=$(WERROR)
	cmake --build --preset windows

test-windows: windows-tools build-windows
	ctest --preset windows

.PHONY: windows-tools
windows-tools:
	@missing=""; \
	command -v x86_64-w64-mingw32-g++-posix >/dev/null || missing="g++-mingw-w64-x86-64-posix"; \
	command -v wine >/dev/null || [ -x /usr/lib/wine/wine64 ] || missing="$$missing wine64"; \
	[ -z "$$missing" ] && exit 0; \
	if [ "$$(id -u)" = 0 ]; then sudo=""; \
	elif command -v sudo >/dev/null; then sudo=sudo; \
	else echo "Missing packages:$$missing; install them as root." >&2; exit 1; fi; \
	echo "Installing$$missing"; \
	$$sudo apt-get update && \
	$$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y $$missing

# --- Packages: build/native/packages/omenix_<version>_<arch>.deb and, from the Windows
# build, build/windows/packages/omenix-<version>-win64.zip. Each is left out, with a
# message, where its tools are missing. `make package-test` runs only the installation
# and package tests (`make test` and `make test-windows` run them too).
.PHONY: package package-test
have_deb_tools = command -v dpkg-deb >/dev/null && command -v dpkg-shlibdeps >/dev/null
have_mingw = command -v x86_64-w64-mingw32-g++-posix >/dev/null

package: build
	@if $(have_deb_tools); then cmake --build --preset default --target package; \
	else echo "dpkg-deb or dpkg-shlibdeps missing (package dpkg-dev): no .deb"; fi
	@if $(have_mingw); then $(MAKE) --no-print-directory build-windows && \
	  cmake --build --preset windows --target package; \
	else echo "MinGW-w64 missing (make windows-tools installs it): no Windows .zip"; fi

package-test: build
	ctest --preset default -L package
	@if $(have_mingw); then $(MAKE) --no-print-directory build-windows && \
	  ctest --preset windows -L package; \
	else echo "MinGW-w64 missing (make windows-tools installs it): Windows package not tested"; fi

# --- Checks beyond the suite: the whole suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer (build/sanitize), a redirected session under Valgrind, and
# the stream code under libFuzzer (build/fuzz, clang) for FUZZ_SECONDS per target, each
# ending with its executions and coverage. New inputs go to build/fuzz/corpus; the seeds
# in tests/fuzz/corpus stay as they are.
.PHONY: test-sanitize valgrind fuzz
FUZZ_SECONDS ?= 60
fuzz_targets = read_lines_fuzzer write_text_fuzzer

test-sanitize:
	cmake --preset sanitize -DOMENIX_WARNINGS_AS_ERRORS=$(WERROR)
	cmake --build --preset sanitize
	ctest --preset sanitize

valgrind: build
	tests/valgrind_session.sh build/native/omenix

fuzz:
	cmake --preset fuzz -DOMENIX_WARNINGS_AS_ERRORS=$(WERROR)
	cmake --build --preset fuzz
	@for target in $(fuzz_targets); do \
	  mkdir -p build/fuzz/corpus/$$target; \
	  echo "--- $$target for $(FUZZ_SECONDS) s (log: build/fuzz/$$target.log)"; \
	  if ! build/fuzz/tests/fuzz/$$target -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
	      -max_len=2048 -artifact_prefix=build/fuzz/ -print_final_stats=1 \
	      build/fuzz/corpus/$$target tests/fuzz/corpus/$$target \
	      >build/fuzz/$$target.log 2>&1; then \
	    tail -n 60 build/fuzz/$$target.log; echo "$$target FAILED"; exit 1; \
	  fi; \
	  grep -E '^#[0-9]+[[:space:]]+DONE|^stat::(number_of_executed_units|average_exec_per_sec)' \
	    build/fuzz/$$target.log; \
	done

clean:
	rm -rf build
