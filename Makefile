# The front door: `make run` builds and starts the oracle, `make test` builds and runs the
# whole suite. Both configure the build on first use.
.PHONY: run test build test-windows build-windows clean

run: build
	./build/native/omenix

build:
	cmake --preset default
	cmake --build --preset default

test: build
	ctest --preset default

clean:
	rm -rf build
