# The two everyday commands: `make` builds build/tar (and build/deck once it
# exists); `make check` installs the test tools that are missing, builds and
# runs every test through CTest.
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
TSAN_BUILD ?= build-tsan
FUZZ_SECONDS ?= 60
PREFIX     ?= /usr/local
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)

# Debian packages the test suites use: pytest for the command-line tests,
# bsdtar and busybox as independent readers and writers, the real
# compressors (with their parallel variants), sshd for the remote tests,
# clang with libFuzzer for the fuzz targets, strace for the system-call
# checks, the attribute, ACL, capability and file-flag tools for the
# metadata tests (setfattr, setfacl, setcap, chattr, mkfs.ext4), and
# help2man for the manual pages.
TEST_PACKAGES = python3-pytest libarchive-tools busybox gzip bzip2 xz-utils lzip lzop ncompress \
                zstd lz4 pigz isal lbzip2 pbzip2 plzip \
                openssh-server openssh-client clang libclang-rt-14-dev libfuzzer-14-dev \
                strace help2man groff-base \
                attr acl libcap2-bin e2fsprogs \
                googletest libgtest-dev cmake ninja-build g++

.PHONY: all check check-asan check-tsan fuzz install deps clean

all:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

deps:
	@sh util/install-test-deps.sh $(TEST_PACKAGES)

# The tools go in before the build is configured: configuration looks for
# the Python that has pytest.
check: deps
	$(MAKE) all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

check-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAR_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

# The worker pools under ThreadSanitizer: every suite, pools on and off.
check-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAR_TSAN=ON
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && ctest --output-on-failure -j $(JOBS)

# The libFuzzer targets of tests/fuzz need clang whatever compiler the main
# build uses, so they have their own build folder. Each target runs for
# FUZZ_SECONDS; a finding fails the run and leaves its input in the work
# folder that tests/fuzz/run.sh names.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DTAR_FUZZ=ON -DTAR_TESTS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	sh tests/fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
