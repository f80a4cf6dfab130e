// The sparse map codecs: 'S' header entries, the 1.0 text map and the
// checks a decoded map must pass.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "src/core/numbers.h"
#include "src/sparse/sparse.h"

namespace {

using map_t = std::vector<sp_array>;

// The sizes are compared first, so the loop can't index past the end of m. Order counts: the same
// pairs in another order do not match.
bool same(const map_t &m, std::initializer_list<std::pair<off_t, off_t>> want) {
  if (m.size() != want.size()) return false;
  std::size_t i = 0;
  for (auto [o, n] : want) {
    if (m[i].offset != o || m[i].numbytes != n) return false;
    i++;
  }
  return true;
}

// Entries as the own format writes them, base-256 where octal is too short.
sparse_entry entry(off_t offset, off_t numbytes) {
  // The encoders take their format from the global archive_format, so it is switched for the two
  // calls and put back before returning; otherwise later tests in this process would run under
  // FORMAT_ZYN.
  archive_format_t saved = archive_format;
  archive_format = FORMAT_ZYN;
  sparse_entry e;
  off_to_chars(offset, e.offset, sizeof e.offset);
  size_to_chars(static_cast<std::size_t>(numbytes), e.numbytes, sizeof e.numbytes);
  archive_format = saved;
  return e;
}

// Decode text fed in pieces of the given length.
sparse_map_status feed(const std::string &text, std::size_t piece, map_t *map,
                       std::size_t *total_used) {
  // One decoder lives across the pieces, because a number cut at the end of one piece has to
  // continue in the next call.
  sparse_text_decoder d;
  *total_used = 0;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    std::size_t n = std::min(piece, text.size() - at);
    std::size_t used = 0;
    sparse_map_status s = sparse_text_decode(&d, text.data() + at, n, map, &used);
    *total_used += used;
    // The first status other than SPARSE_MAP_MORE ends the feeding, so total_used tells how far
    // into the text the decoder got before it finished or failed.
    if (s != SPARSE_MAP_MORE) return s;
  }
  // Reached when the text runs out while the decoder still wants input, and also for an empty
  // text.
  return SPARSE_MAP_MORE;
}

TEST(SparseMap, ExtensionBlocksAddTheirEntriesUntilOneIsRefused) {
  sparse_ext_header ext;
  std::memset(&ext, 0, sizeof ext);
  ext.sp[0] = entry(0, 512);
  ext.sp[1] = entry(4096, 10);
  ext.isextended = 1;
  map_t map;
  bool more = false;
  EXPECT_EQ(sparse_add_ext_block(ext, 10000, SPARSE_MAP_OK, &map, &more), SPARSE_MAP_END);
  EXPECT_TRUE(more);
  EXPECT_TRUE(same(map, {{0, 512}, {4096, 10}}));
  // After a refused entry the block adds nothing, but still tells whether
  // another follows, so that the walk consumes the whole chain.
  ext.isextended = 0;
  more = true;
  EXPECT_EQ(sparse_add_ext_block(ext, 10000, SPARSE_MAP_INVALID, &map, &more),
            SPARSE_MAP_INVALID);
  EXPECT_FALSE(more);
  EXPECT_EQ(map.size(), 2u);
  // An entry past the real size is refused.
  ext.sp[2] = entry(9000, 2000);
  ext.sp[3] = entry(0, 0);
  map.clear();
  EXPECT_EQ(sparse_add_ext_block(ext, 10000, SPARSE_MAP_OK, &map, &more), SPARSE_MAP_INVALID);
}

TEST(SparseMap, HeaderEntriesStopAtTheFirstUnusedOne) {
  // The third slot is value-initialised to zero bytes and ends the list, so the used slot at 8192
  // behind it must not reach the map.
  sparse_entry e[4] = {entry(0, 512), entry(4096, 10), {}, entry(8192, 1)};
  map_t map;
  EXPECT_EQ(sparse_add_header_entries(e, 4, 10000, &map), SPARSE_MAP_END);
  EXPECT_TRUE(same(map, {{0, 512}, {4096, 10}}));
  map.clear();
  // Both slots are used here, so the status is SPARSE_MAP_OK and not SPARSE_MAP_END.
  EXPECT_EQ(sparse_add_header_entries(e, 2, 10000, &map), SPARSE_MAP_OK);
}

TEST(SparseMap, HeaderEntriesBeyondTheRealSizeAreRefused) {
  // An entry may end exactly at the real size: 1000 + 0 is accepted for a size of 1000, while 1001
  // + 0 is refused although it holds no data.
  struct { off_t offset, numbytes, real; sparse_map_status want; } cases[] = {
      {0, 1000, 1000, SPARSE_MAP_OK},
      {0, 1001, 1000, SPARSE_MAP_INVALID},
      {1000, 0, 1000, SPARSE_MAP_OK},
      {1001, 0, 1000, SPARSE_MAP_INVALID},
      // offset + numbytes overflows the type.
      {INT64_MAX - 10, 100, INT64_MAX, SPARSE_MAP_INVALID},
  };
  for (auto c : cases) {
    sparse_entry e = entry(c.offset, c.numbytes);
    map_t map;
    EXPECT_EQ(sparse_add_header_entries(&e, 1, c.real, &map), c.want) << c.offset;
  }
}

TEST(SparseMap, TextMapAcrossBlockBoundaries) {
  std::string text = "3\n0\n512\n4096\n100\n1048576\n0\n";
  // The text is 27 bytes long. Pieces of 1 cut between any two characters, 7 cuts inside some
  // lines, and 512 delivers everything in one call.
  for (std::size_t piece : {1u, 2u, 7u, 512u}) {
    map_t map;
    std::size_t used;
    // The ten NULs stand for block padding. That used equals text.size() shows the decoder
    // stopping right after the last newline and taking none of them.
    ASSERT_EQ(feed(text + std::string(10, '\0'), piece, &map, &used), SPARSE_MAP_OK) << piece;
    EXPECT_EQ(used, text.size());
    EXPECT_TRUE(same(map, {{0, 512}, {4096, 100}, {1048576, 0}}));
  }
}

TEST(SparseMap, TextMapErrors) {
  // Nineteen digits are the most a number may have. 9223372036854775808 has nineteen but is one
  // above INT64_MAX, so it is malformed, while twenty digits overflow even when they are zeros.
  // The last row announces two entries and gives one, so the decoder still waits.
  struct { const char *text; sparse_map_status want; } cases[] = {
      {"0\n", SPARSE_MAP_OK},
      {"1\n0000000000000000000\n5\n", SPARSE_MAP_OK},        // 19 digits
      {"1\n00000000000000000000\n5\n", SPARSE_MAP_OVERFLOW},  // 20
      {"1\n9223372036854775807\n5\n", SPARSE_MAP_OK},
      {"1\n9223372036854775808\n5\n", SPARSE_MAP_MALFORMED},
      {"1\n-1\n5\n", SPARSE_MAP_MALFORMED},
      {"1\n\n5\n", SPARSE_MAP_MALFORMED},
      {"x\n", SPARSE_MAP_MALFORMED},
      {"2\n0\n5\n", SPARSE_MAP_MORE},
  };
  for (auto c : cases) {
    map_t map;
    std::size_t used;
    EXPECT_EQ(feed(c.text, 512, &map, &used), c.want) << c.text;
  }
}

TEST(SparseMap, HugeCountAllocatesNothingUpFront) {
  map_t map;
  std::size_t used;
  // One entry follows a count of about 1.8e16. The small capacity checked below shows that the
  // announced count is not used to reserve memory.
  EXPECT_EQ(feed("18446744073709551\n0\n1\n", 512, &map, &used), SPARSE_MAP_MORE);
  EXPECT_EQ(map.size(), 1u);
  EXPECT_LT(map.capacity(), 16u);
}

TEST(SparseMap, Validity) {
  struct { map_t map; off_t real, data; bool want; } cases[] = {
      {{{0, 512}, {4096, 512}, {10000, 0}}, 10000, 1024, true},
      // Written in the order stored, the later region over the earlier.
      {{{4096, 512}, {0, 512}}, 10000, 1024, true},        // out of order
      {{{0, 1024}, {512, 512}}, 10000, 1536, true},        // overlapping
      {{{0, 1024}, {512, 512}}, 10000, 1024, false},       // overlapping, too little data
      {{{-1, 512}}, 10000, 512, false},                    // before the start
      {{{0, 512}, {9800, 512}}, 10000, 1024, false},       // beyond the real size
      {{{0, 512}, {4096, 512}}, 10000, 512, false},        // more data than stored
      {{{0, 1}, {512, 1}, {1024, 1}}, 10000, 3, false},    // three blocks, one stored
      {{{0, 1}, {512, 1}, {1024, 1}}, 10000, 1025, true},  // the last block partly used
      {{{0, 600}}, 10000, 600, true},
      {{{0, 600}}, 10000, 513, false},
      {{{0, -1}}, 10000, 512, false},
      {{}, 0, 0, true},
  };
  for (const auto &c : cases) EXPECT_EQ(sparse_map_valid(c.map, c.real, c.data), c.want);
}

TEST(SparseMap, EncodedTextDecodesBack) {
  // The last entry ends at INT64_MAX - 1 + 1 = INT64_MAX, the largest end that still fits a 64-bit
  // offset.
  map_t map = {{0, 512}, {1 << 20, 7}, {INT64_MAX - 1, 1}};
  std::string text = sparse_text_encode(map);
  EXPECT_EQ(text.size() % BLOCKSIZE, 0u);
  EXPECT_EQ(text.substr(0, 8), "3\n0\n512\n");
  map_t back;
  std::size_t used;
  ASSERT_EQ(feed(text, BLOCKSIZE, &back, &used), SPARSE_MAP_OK);
  EXPECT_TRUE(same(back, {{0, 512}, {1 << 20, 7}, {INT64_MAX - 1, 1}}));
}

}  // namespace
