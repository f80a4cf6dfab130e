// The shared vocabulary of the archiver: the 512-byte block and its header
// views, type flags, magic strings, archive formats and the member
// descriptor that the reader fills and the writer consumes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

constexpr std::size_t BLOCKSIZE = 512;

// The longest name or link target taken from an archive, whatever carries
// it (a long-name member, a pax record, a dumpdir entry): no file system
// takes a longer one, and keeping it would only cost memory.
constexpr std::size_t NAME_LENGTH_LIMIT = std::size_t(1) << 20;

// Every text and number field is raw bytes at a fixed offset; the views
// below must address exactly those offsets (checked at compile time).
struct ustar_header {
  char name[100];      //   0
  char mode[8];        // 100
  char uid[8];         // 108
  char gid[8];         // 116
  char size[12];       // 124
  char mtime[12];      // 136
  char chksum[8];      // 148
  char typeflag;       // 156
  char linkname[100];  // 157
  char magic[6];       // 257
  char version[2];     // 263
  char uname[32];      // 265
  char gname[32];      // 297
  char devmajor[8];    // 329
  char devminor[8];    // 337
  char prefix[155];    // 345
                       // 500
};

struct sparse_entry {
  char offset[12];
  char numbytes[12];
};

// Where two names are given, the second is the long one used in
// descriptions of the layout; both address the same bytes.
struct sparse_ext_header {
  union { sparse_entry sp[21]; sparse_entry sparse[21]; };  //   0
  union { char isextended; char is_extended; };             // 504
                                                            // 505
};

constexpr int SPARSES_IN_OLDZYN_HEADER = 4;
constexpr int SPARSES_IN_SPARSE_HEADER = 21;
constexpr int SPARSES_IN_STAR_HEADER = 4;
constexpr int SPARSES_IN_STAR_EXT_HEADER = 21;

struct oldzyn_header {
  char unused_pad1[345];          //   0
  char atime[12];                 // 345
  char ctime[12];                 // 357
  union { char offset[12]; char volume_offset[12]; };         // 369
  union { char longnames[4]; char reserved_longnames[4]; };   // 381
  char unused_pad2;                                           // 385
  union {
    sparse_entry sp[SPARSES_IN_OLDZYN_HEADER];
    sparse_entry sparse[SPARSES_IN_OLDZYN_HEADER];
  };                                                          // 386
  union { char isextended; char is_extended; };               // 482
  union { char realsize[12]; char real_size[12]; };           // 483
                                                              // 495
};

struct star_header {
  char name[100];      //   0
  char mode[8];        // 100
  char uid[8];         // 108
  char gid[8];         // 116
  char size[12];       // 124
  char mtime[12];      // 136
  char chksum[8];      // 148
  char typeflag;       // 156
  char linkname[100];  // 157
  char magic[6];       // 257
  char version[2];     // 263
  char uname[32];      // 265
  char gname[32];      // 297
  char devmajor[8];    // 329
  char devminor[8];    // 337
  char prefix[131];    // 345
  char atime[12];      // 476
  char ctime[12];      // 488
                       // 500
};

struct star_in_header {
  char fill[345];      //   0  everything before the prefix
  char prefix[1];      // 345
  char fill2[9];       // 346
  union { char isextended; char is_extended; };  // 355
  union {
    sparse_entry sp[SPARSES_IN_STAR_HEADER];
    sparse_entry sparse[SPARSES_IN_STAR_HEADER];
  };                                             // 356
  union { char realsize[12]; char real_size[12]; };  // 452
  char offset[12];     // 464
  char atime[12];      // 476
  char ctime[12];      // 488
  char mfill[8];       // 500
  char xmagic[4];      // 508
};
using star_sparse_header = star_in_header;

struct star_ext_header {
  union {
    sparse_entry sp[SPARSES_IN_STAR_EXT_HEADER];
    sparse_entry sparse[SPARSES_IN_STAR_EXT_HEADER];
  };                                             // 0
  union { char isextended; char is_extended; };  // 504
};

union block {
  char buffer[BLOCKSIZE];
  ustar_header header;
  // The elaborated forms keep each member from hiding its type's name.
  struct oldzyn_header oldzyn_header;
  struct star_header star_header;
  struct star_in_header star_in_header;
  struct star_in_header star_sparse_header;
  struct sparse_ext_header sparse_header;
  struct star_ext_header star_ext_header;
};

static_assert(sizeof(block) == BLOCKSIZE);

// The bytes of a block and of the blocks after it in the same buffer. An
// offset past the first block must be taken from here: `buffer` is the
// array of one block, and going beyond it is undefined.
inline char *block_bytes(block *b) { return reinterpret_cast<char *>(b); }
inline const char *block_bytes(const block *b) { return reinterpret_cast<const char *>(b); }
static_assert(offsetof(ustar_header, name) == 0);
static_assert(offsetof(ustar_header, mode) == 100);
static_assert(offsetof(ustar_header, uid) == 108);
static_assert(offsetof(ustar_header, gid) == 116);
static_assert(offsetof(ustar_header, size) == 124);
static_assert(offsetof(ustar_header, mtime) == 136);
static_assert(offsetof(ustar_header, chksum) == 148);
static_assert(offsetof(ustar_header, typeflag) == 156);
static_assert(offsetof(ustar_header, linkname) == 157);
static_assert(offsetof(ustar_header, magic) == 257);
static_assert(offsetof(ustar_header, version) == 263);
static_assert(offsetof(ustar_header, uname) == 265);
static_assert(offsetof(ustar_header, gname) == 297);
static_assert(offsetof(ustar_header, devmajor) == 329);
static_assert(offsetof(ustar_header, devminor) == 337);
static_assert(offsetof(ustar_header, prefix) == 345);
static_assert(sizeof(ustar_header) == 500);
static_assert(sizeof(sparse_entry) == 24);
static_assert(offsetof(oldzyn_header, atime) == 345);
static_assert(offsetof(oldzyn_header, ctime) == 357);
static_assert(offsetof(oldzyn_header, offset) == 369);
static_assert(offsetof(oldzyn_header, longnames) == 381);
static_assert(offsetof(oldzyn_header, sp) == 386);
static_assert(offsetof(oldzyn_header, isextended) == 482);
static_assert(offsetof(oldzyn_header, realsize) == 483);
static_assert(sizeof(oldzyn_header) == 495);
static_assert(offsetof(oldzyn_header, volume_offset) == 369);
static_assert(offsetof(oldzyn_header, is_extended) == 482);
static_assert(offsetof(oldzyn_header, real_size) == 483);
static_assert(offsetof(sparse_entry, numbytes) == 12);
static_assert(offsetof(sparse_ext_header, isextended) == 504);
static_assert(sizeof(sparse_ext_header) == 505);
static_assert(offsetof(star_header, prefix) == 345);
static_assert(offsetof(star_header, atime) == 476);
static_assert(offsetof(star_header, ctime) == 488);
static_assert(sizeof(star_header) == 500);
static_assert(offsetof(star_in_header, prefix) == 345);
static_assert(offsetof(star_in_header, isextended) == 355);
static_assert(offsetof(star_in_header, sp) == 356);
static_assert(offsetof(star_in_header, realsize) == 452);
static_assert(offsetof(star_in_header, offset) == 464);
static_assert(offsetof(star_in_header, atime) == 476);
static_assert(offsetof(star_in_header, ctime) == 488);
static_assert(offsetof(star_in_header, xmagic) == 508);
static_assert(sizeof(star_in_header) == BLOCKSIZE);
static_assert(offsetof(star_ext_header, isextended) == 504);
static_assert(offsetof(block, header.typeflag) == 156);

// Magic strings (bytes 257..264).
inline constexpr char TMAGIC[] = "ustar";    // followed by NUL
inline constexpr std::size_t TMAGLEN = 6;
inline constexpr char TVERSION[] = "00";    // no NUL
inline constexpr std::size_t TVERSLEN = 2;
inline constexpr char OLDZYN_MAGIC[] = "ustar  ";  // 7 chars and a NUL

// Type flags.
constexpr char REGTYPE = '0';
constexpr char AREGTYPE = '\0';
constexpr char LNKTYPE = '1';
constexpr char SYMTYPE = '2';
constexpr char CHRTYPE = '3';
constexpr char BLKTYPE = '4';
constexpr char DIRTYPE = '5';
constexpr char FIFOTYPE = '6';
constexpr char CONTTYPE = '7';
constexpr char XHDR_TYPE = 'x';
constexpr char XGLOBAL_TYPE = 'g';
constexpr char SOLARIS_XHDR_TYPE = 'X';
constexpr char DUMPDIR_TYPE = 'D';
constexpr char LONGLINK_TYPE = 'K';
constexpr char LONGNAME_TYPE = 'L';
constexpr char MULTIVOL_TYPE = 'M';
constexpr char SPARSE_TYPE = 'S';
constexpr char VOLHDR_TYPE = 'V';

// Mode bits as stored in headers.
constexpr unsigned TSUID = 04000;
constexpr unsigned TSGID = 02000;
constexpr unsigned TSVTX = 01000;
constexpr unsigned TUREAD = 00400;
constexpr unsigned TUWRITE = 00200;
constexpr unsigned TUEXEC = 00100;
constexpr unsigned TGREAD = 00040;
constexpr unsigned TGWRITE = 00020;
constexpr unsigned TGEXEC = 00010;
constexpr unsigned TOREAD = 00004;
constexpr unsigned TOWRITE = 00002;
constexpr unsigned TOEXEC = 00001;

enum archive_format_t {
  FORMAT_DEFAULT = 0,
  FORMAT_V7 = 1,
  FORMAT_OLDZYN = 2,
  FORMAT_USTAR = 3,
  FORMAT_POSIX = 4,
  FORMAT_STAR = 5,
  FORMAT_ZYN = 6,
};

// The name of a format as --format and TAR_FORMAT know it; "unknown?" for
// formats without one.
const char *archive_format_string(archive_format_t fmt);

// How a file's data went into the archive (file dumping and the sparse
// engine).
enum dump_status {
  DUMP_STATUS_OK = 0,               // the member is complete
  DUMP_STATUS_SHORT = 1,            // completed with zeros
  DUMP_STATUS_FAIL = 2,             // nothing written
  DUMP_STATUS_NOT_IMPLEMENTED = 3,  // the format cannot store it as sparse
};

// One data region of a sparse file.
struct sp_array {
  off_t offset = 0;
  off_t numbytes = 0;
};

// The extended-header accumulator every member carries (the pax layer works
// on it): collects a member's extended-header records while its header is
// built, or holds the raw data of an 'x'/'g' member after it was read.
//   empty    -> nothing in builder or buffer
//   building -> has_builder, records appended to builder
//   finished -> has_buffer, further stores are ignored
struct xheader {
  bool has_builder = false;
  std::string builder;      // records appended so far
  std::size_t size = 0;     // building: text so far; read: data size + 512
  bool has_buffer = false;
  std::string buffer;       // finished text, or header block + data + NUL
  std::size_t string_length = 0;  // value assembled piecewise
};

// One extended attribute: its full name (with the namespace) and raw value.
struct xattr_entry {
  std::string name;
  std::string value;
};

// A file's extended attributes in archive order, its POSIX ACLs in their
// text form ("user::rw-,user:name:r--:1000,...") and its file flags as names
// ("schg,nodump"). bad_xattrs: why each attribute record that did not
// decode was dropped, for the warnings that name the member.
struct file_meta_data {
  std::vector<xattr_entry> xattrs;
  std::string acl_access;
  std::string acl_default;
  std::string fflags;
  std::vector<std::string> bad_xattrs;
  bool empty() const {
    return xattrs.empty() && acl_access.empty() && acl_default.empty() && fflags.empty() &&
           bad_xattrs.empty();
  }
};

// The same, held only by the few members that have any: every member
// descriptor carries one, and one that is empty costs a pointer to make,
// move and destroy. get() reads (an empty record when there is none),
// set() makes it for writing.
class file_meta {
 public:
  file_meta() = default;
  file_meta(const file_meta &o) : d_(o.d_ ? std::make_unique<file_meta_data>(*o.d_) : nullptr) {}
  file_meta &operator=(const file_meta &o) {
    if (this != &o) d_ = o.d_ ? std::make_unique<file_meta_data>(*o.d_) : nullptr;
    return *this;
  }
  file_meta(file_meta &&) noexcept = default;
  file_meta &operator=(file_meta &&) noexcept = default;

  bool empty() const { return !d_ || d_->empty(); }
  const file_meta_data &get() const { return d_ ? *d_ : none_; }
  file_meta_data &set() {
    if (!d_) d_ = std::make_unique<file_meta_data>();
    return *d_;
  }

 private:
  std::unique_ptr<file_meta_data> d_;
  static inline const file_meta_data none_{};
};

// The member being read or written. Strings are owned; an empty string
// stands for "none".
struct tar_stat {
  std::string stored_name;   // the name exactly as stored
  std::string file_name;     // the name used on the file system
  bool trailing_slash = false;
  std::string link_name;
  std::string uname;
  std::string gname;
  struct stat stat {};
  struct timespec atime {};
  struct timespec mtime {};
  struct timespec ctime {};
  off_t stored_size = 0;     // data bytes the member occupies in the archive
  bool sparse = false;
  int sparse_version_major = 0;
  int sparse_version_minor = 0;
  std::vector<sp_array> sparse_map;  // size() is the count in use
  bool sparse_records = false;  // extended-header records described a map
  bool sparse_map_bad = false;  // the real size they give could not be decoded
  xheader ext_header;
  bool dumpdir_member = false;
  bool data_consumed = false;
  std::string dumpdir;       // directory dump, NUL-separated entries
  bool has_dumpdir = false;
  file_meta meta;  // attributes, ACLs, file flags
};

void tar_stat_init(tar_stat *st);
void tar_stat_destroy(tar_stat *st);

// Size of a dumpdir's contents in the stored format: entries of a letter,
// a name and a NUL, and the one more NUL that ends them.
std::size_t dumpdir_size(const char *contents);

// Three-way comparison; nanoseconds count only in the posix format.
int tar_timespec_cmp(struct timespec a, struct timespec b);

// Recognise the format of a header block (extended_header_seen: an 'x'
// header was read for this member). mode_high_bits: the bits above 07777
// of the decoded mode field (mode_from_header hands them back); without
// it the mode field is decoded here, silently.
archive_format_t detect_header_format(const block *header, bool extended_header_seen,
                                      unsigned mode_high_bits);
archive_format_t detect_header_format(const block *header, bool extended_header_seen);

extern tar_stat current_stat_info;
extern block *current_header;
extern archive_format_t current_format;   // format of the member being read
extern archive_format_t archive_format;   // format chosen for writing
