// The record buffer, opening and closing, compression detection and the
// filter processes, driven through their own interfaces against real
// files, pipes and the real compression programs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/deckio.h"
#include "lib/diag.h"
#include "src/core/options.h"
#include "src/io/buffer.h"
#include "src/io/compress.h"
#include "src/core/numbers.h"
#include "util/human.h"
#include "tests/unit/row_text.h"

namespace {

std::string read_file(const std::string &path) {
  std::string out;
  FILE *fp = std::fopen(path.c_str(), "rb");
  if (!fp) return out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
  std::fclose(fp);
  return out;
}

void write_file(const std::string &path, const std::string &data) {
  FILE *fp = std::fopen(path.c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), fp), data.size());
  std::fclose(fp);
}

// A header block for a regular file, with a correct checksum.
std::string header_block(const char *name, std::size_t size) {
  std::string b(BLOCKSIZE, '\0');
  std::snprintf(&b[0], 100, "%s", name);
  std::snprintf(&b[100], 8, "%07o", 0644);
  std::snprintf(&b[108], 8, "%07o", 0);
  std::snprintf(&b[116], 8, "%07o", 0);
  std::snprintf(&b[124], 12, "%011zo", size);
  std::snprintf(&b[136], 12, "%011o", 0);
  b[156] = '0';
  std::memcpy(&b[257], "ustar", 6);
  std::memcpy(&b[263], "00", 2);
  std::memset(&b[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  std::snprintf(&b[148], 8, "%06o", sum);
  b[155] = ' ';
  return b;
}

// A plain archive: one member whose data blocks are filled with their own
// block number, the end-of-archive blocks, padded to whole records.
std::string plain_tar(std::size_t data_blocks, std::size_t rsize = 10240) {
  std::string t = header_block("member", data_blocks * BLOCKSIZE);
  for (std::size_t i = 0; i < data_blocks; i++) t += std::string(BLOCKSIZE, char('A' + i % 26));
  t += std::string(2 * BLOCKSIZE, '\0');
  if (t.size() % rsize) t += std::string(rsize - t.size() % rsize, '\0');
  return t;
}

// Every block the buffer hands out, in order, until the end.
std::string read_all_blocks() {
  std::string got;
  while (block *b = find_next_block()) {
    got.append(b->buffer, BLOCKSIZE);
    set_next_block_after(b);
  }
  return got;
}

int run_shell(const std::string &cmd) { return std::system(cmd.c_str()); }

class BufferTest : public ::testing::Test {
 protected:
  std::string dir;

  void SetUp() override {
    char tmpl[] = "/tmp/buffer_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    record_size = 10240;
    blocking_factor = 20;
    archive_name_array.clear();
    archive_name_cursor = 0;
    read_full_records_option = false;
    use_compress_program_option = nullptr;
    verbose_option = 0;
    verify_option = false;
    multi_volume_option = false;
    seek_option = -1;
    force_local_option = false;
    backup_option = false;
    subcommand_option = SUBCOMMAND_LIST;
    index_file_name = nullptr;
    volume_label_option = nullptr;
    tape_length_option = 0;
    totals_option = false;
    stdlis = stdout;
    exit_status = 0;
    hit_eof = false;
    time_to_start_writing = false;
    write_archive_to_stdout = false;
    records_read = records_written = records_skipped = 0;
    record_start_block = 0;
    bytes_written = prev_written = 0;
    duration = 0;
  }

  void TearDown() override { run_shell("rm -rf '" + dir + "'"); }

  std::string path(const char *name) { return dir + "/" + name; }

  void use_archive(const std::string &name) { archive_name_array = {name}; }
};

TEST_F(BufferTest, WritesWholeRecordsWithTheBlocksInOrder) {
  for (int bf : {1, 4, 20}) {
    SCOPED_TRACE(bf);
    blocking_factor = bf;
    record_size = bf * BLOCKSIZE;
    std::string name = path("w.tar");
    use_archive(name);
    open_archive(ACCESS_MODE_WRITE);
    std::string expect;
    for (int i = 0; i < 45; i++) {
      block *b = find_next_block();
      ASSERT_NE(b, nullptr);
      std::memset(b->buffer, 'a' + i % 26, BLOCKSIZE);
      expect.append(b->buffer, BLOCKSIZE);
      set_next_block_after(b);
      EXPECT_EQ(current_block_ordinal(), i + 1);
    }
    // The rest of the last record, as the end-of-archive writer leaves it.
    block *b = find_next_block();
    std::size_t rest = available_space_after(b);
    std::memset(b->buffer, 0, rest);
    expect.append(rest, '\0');
    set_next_block_after(b + rest / BLOCKSIZE - 1);
    close_archive();
    std::string got = read_file(name);
    EXPECT_EQ(got.size() % record_size, 0u);
    EXPECT_EQ(got, expect);
    EXPECT_EQ(records_written, static_cast<off_t>(got.size() / record_size));
  }
}

TEST_F(BufferTest, ReadsRegularFilesOfEveryLength) {
  // Whole records, a short last record of whole blocks, and a trailing
  // fragment that is dropped silently.
  struct {
    std::size_t bytes;
    std::size_t blocks_seen;
  } cases[] = {{10240, 20}, {20480, 40}, {10240 + 1536, 23}, {10240 + 1600, 23}, {700, 1}};
  for (auto c : cases) {
    SCOPED_TRACE(c.bytes);
    std::string data(c.bytes, '\0');
    std::string hdr = header_block("m", 0);
    data.replace(0, BLOCKSIZE, hdr);
    for (std::size_t i = BLOCKSIZE; i < c.bytes; i++) data[i] = char(i / BLOCKSIZE);
    std::string name = path("r.tar");
    write_file(name, data);
    use_archive(name);
    hit_eof = false;
    open_archive(ACCESS_MODE_READ);
    std::string got = read_all_blocks();
    EXPECT_TRUE(hit_eof);
    EXPECT_EQ(got, data.substr(0, c.blocks_seen * BLOCKSIZE));
    EXPECT_EQ(exit_status, 0);
    close_archive();
  }
}

TEST_F(BufferTest, EmptyArchiveIsNotATarArchive) {
  std::string name = path("empty.tar");
  write_file(name, "");
  use_archive(name);
  testing::internal::CaptureStderr();
  open_archive(ACCESS_MODE_READ);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "tar: This does not look like a tar archive\n");
  EXPECT_EQ(exit_status, 2);
  EXPECT_EQ(find_next_block(), nullptr);
  close_archive();
}

// A writer that puts data into a pipe in small pieces, as a slow producer
// does; returns the read end.
int slow_pipe(const std::string &data, std::size_t piece) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    for (std::size_t off = 0; off < data.size(); off += piece) {
      std::size_t n = std::min(piece, data.size() - off);
      if (write(fds[1], data.data() + off, n) != static_cast<ssize_t>(n)) _exit(1);
      usleep(200);
    }
    _exit(0);
  }
  close(fds[1]);
  return fds[0];
}

TEST_F(BufferTest, ShortReadsFromAPipeAreCompletedWithB) {
  std::string data = plain_tar(30);
  for (std::size_t piece : {100, 512, 3000}) {
    SCOPED_TRACE(piece);
    int fd = slow_pipe(data, piece);
    ASSERT_GE(fd, 0);
    std::string fifo = "/dev/fd/" + std::to_string(fd);
    use_archive(fifo);
    read_full_records_option = true;
    hit_eof = false;
    open_archive(ACCESS_MODE_READ);
    std::string got = read_all_blocks();
    EXPECT_EQ(got, data);
    EXPECT_EQ(records_read, static_cast<off_t>(data.size() / record_size) + 1);
    close_archive();
    while (wait(nullptr) > 0) {
    }
  }
}

TEST_F(BufferTest, ShortReadsOfWholeBlocksAreRecordsWithoutB) {
  // A producer that writes whole blocks at a time: each read is a record
  // of fewer blocks, accepted as it is.
  std::string data = plain_tar(30);
  int fd = slow_pipe(data, 1024);
  std::string fifo = "/dev/fd/" + std::to_string(fd);
  use_archive(fifo);
  open_archive(ACCESS_MODE_READ);
  EXPECT_EQ(read_all_blocks(), data);
  close_archive();
  while (wait(nullptr) > 0) {
  }
}

TEST_F(BufferTest, UnalignedPipeDataWithoutBIsFatal) {
  std::string data = plain_tar(30);
  EXPECT_EXIT(
      {
        int fd = slow_pipe(data, 700);
        use_archive("/dev/fd/" + std::to_string(fd));
        open_archive(ACCESS_MODE_READ);
        read_all_blocks();
        std::exit(0);
      },
      testing::ExitedWithCode(2), "tar: Unaligned block \\([0-9]+ bytes\\) in archive");
}

TEST_F(BufferTest, SeekSkipsWholeRecordsOnly) {
  std::string data = plain_tar(200);  // 203 blocks, padded to 11 records
  std::string name = path("s.tar");
  write_file(name, data);
  use_archive(name);
  open_archive(ACCESS_MODE_READ);
  ASSERT_TRUE(seekable_archive);
  block *b = find_next_block();
  set_next_block_after(b);  // the header: 19 blocks left in this record
  // Fits in the current record: nothing to seek.
  EXPECT_EQ(seek_archive(19 * BLOCKSIZE), 0);
  // 19 blocks of this record plus 2 records and a bit: two records seek.
  off_t skipped = seek_archive((19 + 40 + 5) * BLOCKSIZE);
  EXPECT_EQ(skipped, 19 + 40);
  b = find_next_block();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(current_block_ordinal(), 60);
  EXPECT_EQ(std::string(b->buffer, BLOCKSIZE), data.substr(60 * BLOCKSIZE, BLOCKSIZE));
  close_archive();
}

TEST_F(BufferTest, SeekNeverPassesTheEndOfTheFile) {
  // The header claims far more data than the file holds: the seek stops
  // inside the file and reading the rest finds the end.
  std::string data = header_block("m", 100 * 10240);
  data += std::string(3 * 10240 - BLOCKSIZE, 'x');
  std::string name = path("t.tar");
  write_file(name, data);
  use_archive(name);
  open_archive(ACCESS_MODE_READ);
  set_next_block_after(find_next_block());
  off_t remaining = 100 * 10240;
  off_t skipped = seek_archive(remaining);
  ASSERT_GE(skipped, 0);
  EXPECT_LE(skipped, 59);
  remaining -= skipped * BLOCKSIZE;
  std::size_t blocks_read = 0;
  while (remaining > 0 && find_next_block()) {
    set_next_block_after(current_block);
    blocks_read++;
    remaining -= BLOCKSIZE;
  }
  EXPECT_GT(remaining, 0);
  EXPECT_TRUE(hit_eof);
  EXPECT_EQ(static_cast<std::size_t>(skipped) + blocks_read, 59u);
  close_archive();
}

// The first bytes of each compressor, alone in a file shorter than a block.
struct magic_case {
  const char *bytes;
  std::size_t len;
  compress_type type;
};

TEST_F(BufferTest, MagicTableRecognisesEveryRow) {
  magic_case cases[] = {
      {"\037\235\220", 3, ct_compress}, {"\037\213\010", 3, ct_gzip},
      {"BZh91AY", 7, ct_bzip2},         {"LZIP\001", 5, ct_lzip},
      {"\377LZMA\0\1", 7, ct_lzma},     {"\211LZO\0", 5, ct_lzop},
      {"\3757zXZ\0\0", 7, ct_xz},       {"\050\265\057\375\044", 5, ct_zstd},
      {"\004\042\115\030\144", 5, ct_lz4}, {"\050\265\057", 3, ct_none},
      {"\037\236", 2, ct_none},
      {"BZ", 2, ct_none},               {"hello", 5, ct_none},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.type);
    // Both alone and followed by more than a record of data.
    for (std::size_t pad : {std::size_t(0), std::size_t(20000)}) {
      std::string data(c.bytes, c.len);
      data += std::string(pad, '\x55');
      std::string name = path("m.bin");
      write_file(name, data);
      record_index = 0;
      init_buffer();
      archive = open(name.c_str(), O_RDONLY);
      ASSERT_GE(archive, 0);
      hit_eof = false;
      bool shortfile;
      EXPECT_EQ(check_compressed_archive(&shortfile), c.type);
      EXPECT_EQ(shortfile, pad == 0);
      close(archive);
    }
  }
  std::string name = path("plain.tar");
  write_file(name, plain_tar(1));
  archive = open(name.c_str(), O_RDONLY);
  hit_eof = false;
  bool shortfile;
  EXPECT_EQ(check_compressed_archive(&shortfile), ct_tar);
  EXPECT_FALSE(shortfile);
  close(archive);
}

TEST(CompressionSuffix, EveryRowAndExactMatchOnly) {
  struct {
    const char *name;
    const char *program;
  } cases[] = {
      {"a.gz", "gzip"},      {"a.tgz", "gzip"},     {"a.taz", "gzip"},   {"a.Z", "compress"},
      {"a.taZ", "compress"}, {"a.bz2", "bzip2"},    {"a.tbz", "bzip2"},  {"a.tbz2", "bzip2"},
      {"a.tz2", "bzip2"},    {"a.lz", "lzip"},      {"a.lzma", "lzma"},  {"a.tlz", "lzma"},
      {"a.lzo", "lzop"},     {"a.xz", "xz"},        {"a.tar.gz", "gzip"}, {"x.TGZ", nullptr},
      {"a.tar", nullptr},    {"gz", nullptr},       {"a.gz.tar", nullptr}, {"a.z", nullptr},
      {"a.", nullptr},       {"dir.gz/a", nullptr}, {"a.gzip", nullptr}, {"a.xz2", nullptr},
      {"a.zst", "zstd"},     {"a.tzst", "zstd"},    {"a.lz4", "lz4"},    {"a.ZST", nullptr},
      {"a.zstd", nullptr},   {"a.tlz4", nullptr},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    const char *got = find_compression_program(c.name, nullptr);
    if (c.program) {
      EXPECT_STREQ(got, c.program);
    } else {
      EXPECT_EQ(got, nullptr);
    }
    EXPECT_STREQ(find_compression_program(c.name, "dflt"), c.program ? c.program : "dflt");
  }
}

struct compressor_case {
  const char *command;  // shell command compressing stdin to stdout
  const char *suffix;   // archive name suffix; "" for none
};

class CompressedRead : public BufferTest,
                       public ::testing::WithParamInterface<compressor_case> {};

// Made by the real program, the archive is recognised without any option
// (by its first bytes, or by its suffix for raw lzma, which has no magic
// of its own), and reading through the filter gives back the plain tar.
TEST_P(CompressedRead, DetectedAndDecompressedWithoutOption) {
  compressor_case c = GetParam();
  std::string plain = path("plain.tar");
  std::string data = plain_tar(57);
  write_file(plain, data);
  std::string name = path((std::string("arch") + c.suffix).c_str());
  ASSERT_EQ(run_shell(std::string(c.command) + " < '" + plain + "' > '" + name + "'"), 0);
  use_archive(name);
  open_archive(ACCESS_MODE_READ);
  EXPECT_NE(use_compress_program_option, nullptr);
  EXPECT_FALSE(seekable_archive);
  EXPECT_EQ(read_all_blocks(), data);
  close_archive();
  EXPECT_EQ(exit_status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, CompressedRead,
    ::testing::Values(compressor_case{"gzip -c", ".tar"}, compressor_case{"bzip2 -c", ""},
                      compressor_case{"xz -c", ".bin"}, compressor_case{"lzip -c", ""},
                      compressor_case{"lzop -c", ""}, compressor_case{"compress -c", ""},
                      compressor_case{"zstd -q -c", ""}, compressor_case{"lz4 -q -c", ".bin"},
                      compressor_case{"xz --format=lzma -c", ".tar.lzma"},
                      compressor_case{"xz --format=lzma -c", ".tlz"}),
    [](const auto &i) { return case_name(i.index, i.param.command); });

TEST_F(BufferTest, TinyCompressedArchiveIsRecognised) {
  // gzip of an empty archive is far shorter than one block.
  std::string plain = path("plain.tar");
  write_file(plain, std::string(10240, '\0'));
  std::string name = path("tiny");
  ASSERT_EQ(run_shell("gzip -c < '" + plain + "' > '" + name + "'"), 0);
  use_archive(name);
  open_archive(ACCESS_MODE_READ);
  EXPECT_STREQ(use_compress_program_option, "gzip");
  EXPECT_EQ(read_all_blocks(), std::string(10240, '\0'));
  close_archive();
  EXPECT_EQ(exit_status, 0);
}

// Standard input cannot be read twice: the decompressor gets the record
// read to recognise it, then the rest, and the plain archive comes back
// whole, for every format with a magic number.
TEST_F(BufferTest, CompressedStdinWithoutOptionIsDecompressed) {
  std::string plain = path("plain.tar");
  std::string data = plain_tar(45);
  write_file(plain, data);
  const char *cases[] = {"gzip", "bzip2", "xz", "compress", "lzip", "lzop", "zstd", "lz4"};
  for (const char *c : cases) {
    SCOPED_TRACE(c);
    std::string name = path("c.bin");
    ASSERT_EQ(run_shell(std::string(c) + " -c < '" + plain + "' > '" + name + "'"), 0);
    // Through a pipe, as a shell pipeline gives it.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t writer = fork();
    if (writer == 0) {
      close(p[0]);
      int fd = open(name.c_str(), O_RDONLY);
      if (fd < 0 || dup2(fd, 0) != 0 || dup2(p[1], 1) != 1) _exit(1);
      execlp("cat", "cat", static_cast<char *>(nullptr));
      _exit(1);
    }
    close(p[1]);
    int saved_stdin = dup(0);
    dup2(p[0], 0);
    close(p[0]);
    use_compress_program_option = nullptr;
    use_archive("-");
    open_archive(ACCESS_MODE_READ);
    EXPECT_STREQ(use_compress_program_option, c);
    std::string got = read_all_blocks();
    close_archive();
    dup2(saved_stdin, 0);
    close(saved_stdin);
    int status;
    waitpid(writer, &status, 0);
    EXPECT_TRUE(got == data) << got.size() << " bytes instead of " << data.size();
    EXPECT_EQ(exit_status, 0);
  }
}

// Volumes cannot be decompressed one by one: there the refusal stays.
TEST_F(BufferTest, CompressedStdinOfAMultiVolumeArchiveIsFatal) {
  std::string plain = path("plain.tar");
  write_file(plain, plain_tar(3));
  struct {
    const char *command;
    const char *option;
  } cases[] = {{"gzip", "-z"}, {"bzip2", "-j"}, {"xz", "-J"},         {"compress", "-Z"},
               {"lzip", "--lzip"}, {"lzop", "--lzop"}};
  for (auto c : cases) {
    SCOPED_TRACE(c.command);
    std::string name = path("c.bin");
    ASSERT_EQ(run_shell(std::string(c.command) + " -c < '" + plain + "' > '" + name + "'"), 0);
    EXPECT_EXIT(
        {
          int fd = open(name.c_str(), O_RDONLY);
          dup2(fd, 0);
          use_archive("-");
          multi_volume_option = true;
          open_archive(ACCESS_MODE_READ);
          std::exit(0);
        },
        testing::ExitedWithCode(2),
        std::string("tar: Archive is compressed. Use ") + c.option + " option");
  }
}

TEST_F(BufferTest, CompressedStdinWithOptionGoesThroughAFeeder) {
  std::string plain = path("plain.tar");
  std::string data = plain_tar(33);
  write_file(plain, data);
  std::string name = path("c.gz");
  ASSERT_EQ(run_shell("gzip -c < '" + plain + "' > '" + name + "'"), 0);
  int saved_stdin = dup(0);
  int fd = open(name.c_str(), O_RDONLY);
  dup2(fd, 0);
  close(fd);
  use_archive("-");
  use_compress_program_option = "gzip";
  open_archive(ACCESS_MODE_READ);
  std::string got = read_all_blocks();
  close_archive();
  dup2(saved_stdin, 0);
  close(saved_stdin);
  EXPECT_EQ(got, data);
  EXPECT_EQ(exit_status, 0);
}

TEST_F(BufferTest, CompressedWriteToRegularFileAndToAFifo) {
  for (bool fifo : {false, true}) {
    SCOPED_TRACE(fifo);
    std::string name = path(fifo ? "out.fifo" : "out.tar.gz");
    std::string copy = path("copy.gz");
    pid_t reader = 0;
    if (fifo) {
      ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
      reader = fork();
      if (reader == 0) _exit(run_shell("cat '" + name + "' > '" + copy + "'") == 0 ? 0 : 1);
    }
    use_archive(name);
    use_compress_program_option = "gzip";
    open_archive(ACCESS_MODE_WRITE);
    std::string expect;
    for (int i = 0; i < 70; i++) {
      block *b = find_next_block();
      std::memset(b->buffer, 'A' + i % 26, BLOCKSIZE);
      expect.append(b->buffer, BLOCKSIZE);
      set_next_block_after(b);
    }
    block *b = find_next_block();
    std::size_t rest = available_space_after(b);
    std::memset(b->buffer, 0, rest);
    expect.append(rest, '\0');
    set_next_block_after(b + rest / BLOCKSIZE - 1);
    close_archive();
    EXPECT_EQ(exit_status, 0);
    std::string gz = name;
    if (fifo) {
      int st;
      ASSERT_EQ(waitpid(reader, &st, 0), reader);
      ASSERT_EQ(st, 0);
      gz = copy;
      // The reblocker pads the compressed stream to whole records.
      EXPECT_EQ(read_file(copy).size() % record_size, 0u);
    }
    std::string out = path("out.plain");
    // gzip warns about the zero padding after the stream; the data counts.
    run_shell("gzip -dc < '" + gz + "' > '" + out + "' 2>/dev/null");
    EXPECT_EQ(read_file(out), expect);
    unlink(name.c_str());
  }
}

TEST_F(BufferTest, FilterThatFailsIsReportedAtClose) {
  std::string name = path("x.tar");
  write_file(name, plain_tar(2));
  // "false" exits 1 without reading; a program that does not exist cannot
  // be executed at all.
  struct {
    const char *program;
    const char *pattern;
  } cases[] = {
      {"false", "tar: Child returned status 1"},
      {"/nonexistent/zipper", "tar \\(child\\): /nonexistent/zipper: Cannot exec: No such file"
                              "[^\n]*\n.*tar: Child returned status 2"},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EXIT(
        {
          use_archive(name);
          use_compress_program_option = c.program;
          open_archive(ACCESS_MODE_READ);
          read_all_blocks();
          close_archive();
          std::exit(0);
        },
        testing::ExitedWithCode(2), c.pattern);
  }
}

TEST_F(BufferTest, MissingCompressorWhenWritingNeverSucceeds) {
  std::string name = path("x.tar.gz");
  EXPECT_EXIT(
      {
        use_archive(name);
        use_compress_program_option = "/nonexistent/zipper";
        open_archive(ACCESS_MODE_WRITE);
        for (int i = 0; i < 100; i++) set_next_block_after(find_next_block());
        close_archive();
        std::exit(0);
      },
      testing::ExitedWithCode(2), "tar \\(child\\): /nonexistent/zipper: Cannot exec");
}

TEST_F(BufferTest, NullDeviceCountsWritesWithoutWriting) {
  use_archive("/dev/null");
  open_archive(ACCESS_MODE_WRITE);
  EXPECT_TRUE(dev_null_output);
  EXPECT_EQ(ar_dev, 0u);
  for (int i = 0; i < 60; i++) set_next_block_after(find_next_block());
  close_archive();
  EXPECT_EQ(records_written, 3);
  EXPECT_EQ(bytes_written, 3 * 10240.0);
}

TEST_F(BufferTest, ArchiveIdentityIsKnownForRegularFiles) {
  std::string name = path("id.tar");
  use_archive(name);
  open_archive(ACCESS_MODE_WRITE);
  struct stat st;
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  EXPECT_TRUE(sys_file_is_archive(&st));
  struct stat other;
  ASSERT_EQ(stat(dir.c_str(), &other), 0);
  EXPECT_FALSE(sys_file_is_archive(&other));
  EXPECT_FALSE(dev_null_output);
  close_archive();
}

TEST(RemoteName, Rule) {
  struct {
    const char *name;
    bool remote;
  } cases[] = {
      {"host:/dev/tape", true}, {"user@host:file", true}, {"/dev/st0", false},
      {"./a:b", false},         {":x", false},            {"plain", false},
      {"a/b:c", false},         {"h:", true},
  };
  force_local_option = false;
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(deck_is_remote(c.name, false), c.remote);
    if (c.remote) {
      EXPECT_EQ(deck_dev_name__, std::strchr(c.name, ':'));
    } else {
      EXPECT_EQ(deck_dev_name__, nullptr);
    }
  }
  EXPECT_FALSE(deck_is_remote("host:/dev/tape", true));
}

TEST_F(BufferTest, RemoteNameIsNeverTakenForALocalFile) {
  // It goes to the remote client; here its remote shell cannot be run,
  // so the open fails.
  EXPECT_EXIT(
      {
        rsh_command_option = strdup(path("nosuch-rsh").c_str());
        use_archive("localhost:" + path("r.tar"));
        open_archive(ACCESS_MODE_WRITE);
        std::exit(0);
      },
      testing::ExitedWithCode(2), "Cannot open");
  // With --force-local it is just a local name with a colon in it.
  std::string local = dir + "/h:x.tar";
  force_local_option = true;
  use_archive(local);
  open_archive(ACCESS_MODE_WRITE);
  close_archive();
  struct stat st;
  EXPECT_EQ(stat(local.c_str(), &st), 0);
}

TEST_F(BufferTest, TurningRoundAfterAShortLastRecordKeepsEarlierMembers) {
  // An archive of one full record and a last record of three blocks (made
  // with a smaller blocking factor), appended to: the new block must go
  // where the end-of-archive marker was, nothing earlier overwritten.
  std::string data(10240, 'A');
  data += std::string(BLOCKSIZE, 'B');
  data += std::string(2 * BLOCKSIZE, '\0');
  std::string name = path("app.tar");
  write_file(name, data);
  use_archive(name);
  open_archive(ACCESS_MODE_UPDATE);
  set_next_block_after(current_block + 19);  // the first record
  block *b = find_next_block();              // the short record
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(available_space_after(b), 3 * BLOCKSIZE);
  set_next_block_after(b);
  output_start = current_block;
  time_to_start_writing = true;
  std::memset(current_block->buffer, 'C', BLOCKSIZE);
  set_next_block_after(current_block);
  std::memset(current_block->buffer, 0, available_space_after(current_block));
  current_block = record_end;
  close_archive();
  std::string got = read_file(name);
  ASSERT_EQ(got.size(), 2 * 10240u);
  EXPECT_EQ(got.substr(0, 10240), std::string(10240, 'A'));
  EXPECT_EQ(got.substr(10240, BLOCKSIZE), std::string(BLOCKSIZE, 'B'));
  EXPECT_EQ(got.substr(10240 + BLOCKSIZE, BLOCKSIZE), std::string(BLOCKSIZE, 'C'));
}

TEST_F(BufferTest, TotalsLines) {
  struct {
    subcommand sub;
    off_t read;
    double written;
    const char *expect;
  } cases[] = {
      {SUBCOMMAND_LIST, 1, 0, "Total bytes read: 10240 (10KiB, ?/s)\n"},
      {SUBCOMMAND_EXTRACT, 3, 0, "Total bytes read: 30720 (30KiB, ?/s)\n"},
      {SUBCOMMAND_CREATE, 0, 10240, "Total bytes written: 10240 (10KiB, ?/s)\n"},
      {SUBCOMMAND_APPEND, 0, 1024, "Total bytes written: 1024 (1.0KiB, ?/s)\n"},
      {SUBCOMMAND_DELETE, 5, 20480,
       "Total bytes read: 51200 (50KiB, ?/s)\nTotal bytes written: 20480 (20KiB, ?/s)\n"
       "Total bytes deleted: 10240\n"},
      {SUBCOMMAND_TEST_LABEL, 1, 0, ""},
  };
  for (auto c : cases) {
    subcommand_option = c.sub;
    records_read = c.read;
    records_skipped = c.sub == SUBCOMMAND_DELETE ? 2 : 0;
    bytes_written = c.written;
    prev_written = 0;
    duration = 0;
    testing::internal::CaptureStderr();
    print_total_stats();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expect);
  }
  // With a duration the rate is shown.
  subcommand_option = SUBCOMMAND_CREATE;
  bytes_written = 10240;
  duration = 2;
  testing::internal::CaptureStderr();
  print_total_stats();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Total bytes written: 10240 (10KiB, 5.0KiB/s)\n");
}

TEST(HumanReadable, Table) {
  struct {
    long double n;
    const char *text;
  } cases[] = {
      {0, "0B"},           {1, "1B"},           {1023, "1023B"},     {1024, "1.0KiB"},
      {1025, "1.1KiB"},    {10239, "10KiB"},    {10240, "10KiB"},    {10241, "11KiB"},
      {1048575, "1.0MiB"}, {1048576, "1.0MiB"}, {1572864, "1.5MiB"}, {1073741824, "1.0GiB"},
      {1023.5, "1.0KiB"},   {9.96L * 1024, "10KiB"}, {1099511627776.0L, "1.0TiB"},
  };
  for (auto c : cases) {
    SCOPED_TRACE(static_cast<double>(c.n));
    EXPECT_EQ(human_readable(c.n), c.text);
  }
}

TEST_F(BufferTest, ReadErrorInFirstRecordIsFatal) {
  // Reading a directory fails with EISDIR on the very first record.
  EXPECT_EXIT(
      {
        use_archive(dir);
        open_archive(ACCESS_MODE_READ);
        std::exit(0);
      },
      testing::ExitedWithCode(2), "Cannot read: Is a directory\n.*At beginning of tape, quitting now");
}

TEST_F(BufferTest, OpenFailures) {
  EXPECT_EXIT(
      {
        use_archive(path("missing/x.tar"));
        open_archive(ACCESS_MODE_READ);
        std::exit(0);
      },
      testing::ExitedWithCode(2), "x.tar: Cannot open: No such file or directory");
  EXPECT_EXIT(
      {
        archive_name_array.clear();
        open_archive(ACCESS_MODE_READ);
        std::exit(0);
      },
      testing::ExitedWithCode(2), "No archive name given");
  EXPECT_EXIT(
      {
        use_archive("-");
        verify_option = true;
        open_archive(ACCESS_MODE_WRITE);
        std::exit(0);
      },
      testing::ExitedWithCode(2), "Cannot verify stdin/stdout archive");
  std::string gz = path("u.tar");
  write_file(gz, std::string("\037\213\010", 3) + std::string(600, '\1'));
  EXPECT_EXIT(
      {
        use_archive(gz);
        open_archive(ACCESS_MODE_UPDATE);
        std::exit(0);
      },
      testing::ExitedWithCode(2), "Cannot update compressed archives");
}

TEST(SysTruncate, CutsAtTheCurrentOffset) {
  char tmpl[] = "/tmp/trunc.XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "0123456789", 10), 10);
  lseek(fd, 4, SEEK_SET);
  EXPECT_EQ(sys_truncate(fd), 0);
  struct stat st;
  fstat(fd, &st);
  EXPECT_EQ(st.st_size, 4);
  close(fd);
  unlink(tmpl);
}

}  // namespace

namespace {

// A terminal in raw mode is a character device whose reads return what
// has arrived: records of 4 blocks written to its other side read as
// short records of whole blocks.
TEST_F(BufferTest, ShortRecordsFromADeviceWarnOnceWithVerbose) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  std::string slave = ptsname(master);
  int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  struct termios tio;
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  cfmakeraw(&tio);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);

  // The first record is always completed (its first bytes are probed for
  // compression), later ones are taken as they come.
  std::string data = plain_tar(37);
  data.resize(40 * BLOCKSIZE);
  pid_t writer = fork();
  if (writer == 0) {
    for (std::size_t off = 0; off < data.size(); off += 4 * BLOCKSIZE) {
      if (write(master, data.data() + off, 4 * BLOCKSIZE) != 4 * BLOCKSIZE) _exit(1);
      usleep(20000);
    }
    _exit(0);
  }
  verbose_option = 1;
  use_archive("/dev/fd/" + std::to_string(fd));
  testing::internal::CaptureStderr();
  open_archive(ACCESS_MODE_READ);
  std::string got;
  for (int i = 0; i < 40; i++) {
    block *b = find_next_block();
    ASSERT_NE(b, nullptr);
    got.append(b->buffer, BLOCKSIZE);
    set_next_block_after(b);
  }
  std::string err = testing::internal::GetCapturedStderr();
  int st;
  waitpid(writer, &st, 0);
  EXPECT_EQ(err, "tar: Record size = 4 blocks\n");
  EXPECT_EQ(got, data);
  EXPECT_EQ(records_read, 6);
  close_archive();
  close(master);
  close(fd);
}

}  // namespace

namespace {

// A regular file is read several records at a time; the records handed
// out, their numbers, the seeks over member data and the counts must be
// those of reading one record per call.
TEST_F(BufferTest, ReadAheadIsInvisible) {
  std::string data = plain_tar(600);  // 603 blocks: 31 records
  data += std::string(300, '\7');     // and a trailing fragment
  std::string name = path("ra.tar");
  write_file(name, data);
  for (off_t first_stop : {1, 150, 399}) {
    SCOPED_TRACE(first_stop);
    std::vector<off_t> outcome[2];
    for (int ra = 0; ra < 2; ra++) {
      use_archive(name);
      open_archive(ACCESS_MODE_READ);
      ASSERT_TRUE(read_ahead_active());
      if (!ra) stop_read_ahead();
      std::vector<off_t> &out = outcome[ra];
      off_t ordinal = 0;
      auto take = [&](off_t upto) {
        while (ordinal < upto) {
          block *b = find_next_block();
          ASSERT_NE(b, nullptr);
          ASSERT_EQ(current_block_ordinal(), ordinal);
          ASSERT_EQ(std::string(b->buffer, BLOCKSIZE),
                    data.substr(ordinal * BLOCKSIZE, BLOCKSIZE));
          set_next_block_after(b);
          ordinal++;
        }
      };
      take(first_stop);
      // Skip 100 blocks by seeking, as far as whole records allow.
      off_t skipped = seek_archive(100 * BLOCKSIZE);
      ASSERT_GE(skipped, 0);
      out.push_back(skipped);
      ordinal += skipped;
      EXPECT_EQ(current_block_ordinal(), ordinal);
      take(ordinal + 100 - skipped);
      // A seek far past the end stops inside the file.
      off_t far = seek_archive(1000 * 10240);
      ASSERT_GE(far, 0);
      out.push_back(far);
      ordinal += far;
      ASSERT_LE(ordinal, 620);
      take(620);
      EXPECT_EQ(find_next_block(), nullptr);
      out.push_back(records_read);
      close_archive();
      EXPECT_FALSE(read_ahead_active());
    }
    EXPECT_EQ(outcome[0], outcome[1]);
  }
}

TEST_F(BufferTest, NoReadAheadWhereRecordsMustBeReadSingly) {
  std::string name = path("p.tar");
  write_file(name, plain_tar(3));
  use_archive(name);
  open_archive(ACCESS_MODE_UPDATE);
  EXPECT_FALSE(read_ahead_active());
  close_archive();
}

TEST_F(BufferTest, ReadAheadFromADecompressorCompletesWholeRecords) {
  // A "decompressor" that hands the archive on in pieces of 3000 bytes,
  // one at a time: the reads of its pipe end anywhere in a record.
  std::string data = plain_tar(300);
  std::string name = path("p.tar");
  write_file(name, data);
  std::string prog = path("pieces");
  write_file(prog,
             "#!/bin/sh\n[ \"$1\" = -d ] || exit 1\nexec python3 -c 'import sys, time\n"
             "d = sys.stdin.buffer.read()\nfor i in range(0, len(d), 3000):\n"
             "    sys.stdout.buffer.write(d[i:i + 3000]); sys.stdout.buffer.flush(); "
             "time.sleep(0.001)'\n");
  ASSERT_EQ(chmod(prog.c_str(), 0755), 0);
  use_archive(name);
  use_compress_program_option = prog.c_str();
  open_archive(ACCESS_MODE_READ);
  ASSERT_TRUE(read_ahead_active());
  EXPECT_EQ(read_all_blocks(), data);
  // Counted as when each record is read by itself (the last read, which
  // finds the end, counts too).
  EXPECT_EQ(records_read, static_cast<off_t>(data.size() / record_size) + 1);
  close_archive();
  EXPECT_EQ(exit_status, 0);
}

}  // namespace

namespace {

// Writes as the file dumper does: asks for a block, fills as much as the
// buffer offers (at most what is left), marks it used. The data is a
// pattern of the absolute byte position, so misplaced bytes show.
struct batch_run {
  std::string bytes;
  off_t records = 0;
  double written = 0;
  std::vector<off_t> ordinals;
};

void fill_blocks(std::size_t nblocks, std::size_t &pos, std::vector<off_t> *ordinals) {
  while (nblocks > 0) {
    block *b = find_next_block();
    ASSERT_NE(b, nullptr);
    if (ordinals) ordinals->push_back(current_block_ordinal());
    std::size_t avail = available_space_after(b) / BLOCKSIZE;
    ASSERT_GE(avail, 1u);
    std::size_t n = avail < nblocks ? avail : nblocks;
    for (std::size_t i = 0; i < n * BLOCKSIZE; i++)
      b->buffer[i] = static_cast<char>((pos + i) * 7 + (pos + i) / 251);
    pos += n * BLOCKSIZE;
    // Marked by its last byte, as the extractor does: any pointer into the
    // last block used will do.
    set_next_block_after(reinterpret_cast<block *>(b->buffer + n * BLOCKSIZE - 1));
    nblocks -= n;
  }
}

// The end-of-archive writer's part: two zero blocks, the rest of the
// record zeroed.
void finish_like_eot() {
  block *b = find_next_block();
  std::memset(b->buffer, 0, BLOCKSIZE);
  set_next_block_after(b);
  b = find_next_block();
  std::memset(b->buffer, 0, available_space_after(b));
  set_next_block_after(b);
}

}  // namespace

// Batched writing to a regular file gives the bytes, counts and block
// numbers of writing one record per call, for fills ending on both sides
// of record and batch boundaries.
TEST_F(BufferTest, WriteBatchIsInvisible) {
  std::string name = path("wb.tar");
  for (int bf : {1, 4, 20, 64}) {
    blocking_factor = bf;
    record_size = static_cast<std::size_t>(bf) * BLOCKSIZE;
    std::size_t batch = 160 * 1024 / record_size;  // records per batch
    std::vector<std::size_t> fills;
    for (std::size_t recs : {std::size_t(1), batch - 1, batch, batch + 1, 2 * batch, 3 * batch + 2})
      for (long delta : {-3L, -2L, -1L, 0L, 1L})
        if (static_cast<long>(recs) * bf + delta >= 0)
          fills.push_back(static_cast<std::size_t>(static_cast<long>(recs) * bf + delta));
    for (std::size_t fill : fills) {
      SCOPED_TRACE("bf " + std::to_string(bf) + " blocks " + std::to_string(fill));
      batch_run out[2];
      for (int batched = 0; batched < 2; batched++) {
        use_archive(name);
        records_written = 0;
        bytes_written = 0;
        record_start_block = 0;
        open_archive(ACCESS_MODE_WRITE);
        ASSERT_EQ(write_batch_active(), bf < 320);
        if (!batched) stop_write_batch();
        ASSERT_EQ(write_batch_active(), batched && bf < 320);
        std::size_t pos = 0;
        // A header-like single block, then the data in the writer's chunks.
        fill_blocks(1, pos, &out[batched].ordinals);
        fill_blocks(fill, pos, &out[batched].ordinals);
        finish_like_eot();
        close_archive();
        EXPECT_FALSE(write_batch_active());
        out[batched].bytes = read_file(name);
        out[batched].records = records_written;
        out[batched].written = bytes_written;
      }
      EXPECT_EQ(out[0].bytes.size() % record_size, 0u);
      EXPECT_EQ(out[0].bytes.size(), ((fill + 3 + bf - 1) / bf) * record_size);
      EXPECT_TRUE(out[0].bytes == out[1].bytes);
      EXPECT_EQ(out[0].records, out[1].records);
      EXPECT_EQ(out[0].records, static_cast<off_t>(out[0].bytes.size() / record_size));
      EXPECT_EQ(out[0].written, out[1].written);
      // The batched writer is offered more room, so asks less often; the
      // blocks it was handed must still carry the numbers of their place.
      EXPECT_EQ(out[0].ordinals.front(), out[1].ordinals.front());
      EXPECT_GE(out[0].ordinals.size(), out[1].ordinals.size());
    }
  }
}

TEST_F(BufferTest, NoWriteBatchWhereRecordsMustBeWrittenSingly) {
  std::string name = path("s.tar");
  // The null device, a tape length and a pipe keep one write per record;
  // the pipe to a compressor takes batches, like a regular file.
  for (int c = 0; c < 3; c++) {
    SCOPED_TRACE(c);
    use_archive(c == 0 ? std::string("/dev/null") : name);
    tape_length_option = c == 1 ? 100 * 1024 : 0;
    use_compress_program_option = c == 2 ? "gzip" : nullptr;
    open_archive(ACCESS_MODE_WRITE);
    EXPECT_EQ(write_batch_active(), c == 2);
    if (c != 2) {
      EXPECT_EQ(available_space_after(find_next_block()), record_size);
    }
    close_archive();
  }
  tape_length_option = 0;
  use_compress_program_option = nullptr;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int saved = dup(STDOUT_FILENO);
  dup2(fds[1], STDOUT_FILENO);
  use_archive("-");
  open_archive(ACCESS_MODE_WRITE);
  bool active = write_batch_active();
  drop_write_batch();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fds[0]);
  close(fds[1]);
  EXPECT_FALSE(active);
  archive = -1;
  record_start = record_end = current_block = nullptr;
}

namespace {

// Write blocks through the buffer under a file size limit until the
// write error ends the process; with or without batching.
void write_under_limit(const std::string &name, rlim_t limit, bool batched, std::size_t blocks) {
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit rl = {limit, limit};
  setrlimit(RLIMIT_FSIZE, &rl);
  totals_option = true;
  subcommand_option = SUBCOMMAND_CREATE;
  archive_name_array = {name};
  open_archive(ACCESS_MODE_WRITE);
  if (!batched) stop_write_batch();
  std::size_t pos = 0;
  fill_blocks(blocks, pos, nullptr);
  finish_like_eot();
  close_archive();
  std::exit(0);
}

}  // namespace

// A write error in the middle of a batch says what a write per record
// says, counts the same bytes for --totals, and leaves the same file.
TEST_F(BufferTest, WriteErrorInABatchIsReportedAsForOneRecord) {
  std::string name = path("e.tar");
  struct {
    rlim_t limit;
    const char *message;
  } cases[] = {
      {3 * 10240 + 1000, "Total bytes written: 30720 .*e.tar: Wrote only 1000 of 10240 bytes\n"},
      {5 * 10240, "Total bytes written: 51200 .*e.tar: Cannot write: File too large\n"},
      {17 * 10240 + 512, "Total bytes written: 174080 .*e.tar: Wrote only 512 of 10240 bytes\n"},
  };
  std::string files[2];
  for (auto &c : cases) {
    SCOPED_TRACE(c.limit);
    for (int batched = 0; batched < 2; batched++) {
      std::remove(name.c_str());
      EXPECT_EXIT(write_under_limit(name, c.limit, batched, 40 * 20), testing::ExitedWithCode(2),
                  std::string(c.message) + "tar.*: Error is not recoverable: exiting now\n");
      files[batched] = read_file(name);
    }
    EXPECT_EQ(files[0].size(), c.limit);
    EXPECT_TRUE(files[0] == files[1]);
  }
}

// A fatal error while records are held: the complete ones reach the file,
// the one in progress does not, as with one write per record.
TEST_F(BufferTest, FatalErrorKeepsTheCompleteRecords) {
  std::string name = path("f.tar");
  std::string files[2];
  for (std::size_t blocks : {5, 20 * 7 + 3, 20 * 16, 20 * 16 + 1, 20 * 19 + 1}) {
    SCOPED_TRACE(blocks);
    for (int batched = 0; batched < 2; batched++) {
      std::remove(name.c_str());
      EXPECT_EXIT(
          {
            use_archive(name);
            open_archive(ACCESS_MODE_WRITE);
            if (!batched) stop_write_batch();
            std::size_t pos = 0;
            fill_blocks(blocks, pos, nullptr);
            fatal_msg(0, "stopped here");
          },
          testing::ExitedWithCode(2), "stopped here\n.*Error is not recoverable");
      files[batched] = read_file(name);
    }
    // A record just filled goes out when the next block is asked for.
    EXPECT_EQ(files[0].size(), (blocks - 1) / 20 * 10240);
    EXPECT_TRUE(files[0] == files[1]);
  }
}
