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

clean:
	rm -rf build
