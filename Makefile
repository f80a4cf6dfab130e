# The two everyday commands: `make` builds build/tar and build/deck (the
# remote tape server) with their manual pages; `make check` installs the
# test tools that are missing, builds and runs every test through CTest.
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
TSAN_BUILD ?= build-tsan
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
BUILD_TYPE ?= Release
# Where `make install` puts everything: PREFIX/bin/tar, PREFIX/libexec/deck
# (the path tar starts the remote server by, compiled in, so changing
# PREFIX rebuilds that one file), the pages under PREFIX/share/man. DESTDIR
# is put before every installed path and not compiled in (staged installs
# for packages). PROGRAM_PREFIX and PROGRAM_SUFFIX change the installed
# names (PROGRAM_PREFIX=z: ztar, zdeck, ztar.1, zdeck.8).
PREFIX     ?= /usr/local
DESTDIR    ?=
PROGRAM_PREFIX ?=
PROGRAM_SUFFIX ?=
# TESTS=OFF builds the programs only, without GoogleTest.
TESTS      ?= ON
CONFIGURE   = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
              -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DTAR_PROGRAM_PREFIX=$(PROGRAM_PREFIX) \
              -DTAR_PROGRAM_SUFFIX=$(PROGRAM_SUFFIX) -DTAR_TESTS=$(TESTS)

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
	$(CONFIGURE)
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
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
