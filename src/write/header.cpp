// The header writer: turns a member descriptor into its header block in the
// format chosen for writing, with whatever must precede it (long-name
// members, pax records), and the end-of-archive and padding writers.
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/diag.h"
#include "lib/progress.h"
#include "src/core/numbers.h"
#include "src/core/options.h"
#include "src/io/buffer.h"
#include "src/names/names.h"
#include "src/pax/xheader.h"
#include "src/read/list.h"
#include "src/write/create.h"
#include "util/modechange.h"
#include "util/quotearg.h"

namespace {

// Largest values of 7 and 11 octal digits: beyond them a posix header keeps
// the value in an extended record and the field gets 0.
constexpr std::uintmax_t MAX_OCTAL_7 = 07777777;
constexpr std::uintmax_t MAX_OCTAL_11 = 077777777777;

constexpr std::size_t NAME_FIELD_SIZE = 100;
constexpr std::size_t PREFIX_FIELD_SIZE = 155;
// 155 prefix bytes, the implied slash and 100 name bytes: the longest name that any split can
// hold.
constexpr std::size_t USTAR_NAME_MAX = 256;
constexpr std::size_t UNAME_FIELD_SIZE = 32;

// Returns the buffer's next free block zeroed, so fields a format leaves unset read as NUL. The
// block is not claimed here: until set_next_block_after is called, the next request for a block
// gets the same one.
block *fresh_block() {
  block *b = find_next_block();
  std::memset(b->buffer, 0, BLOCKSIZE);
  return b;
}

// The name fits the name field: copy it (oldzyn keeps a terminating NUL in
// the field's last byte).
block *write_short_name(const tar_stat *st) {
  block *header = fresh_block();
  tar_name_copy_str(header->header.name, st->file_name.c_str(), NAME_FIELD_SIZE);
  return header;
}

// Reached when archive_format has a value the switches do not handle. Being noreturn, it lets the
// functions that call it end without a return value.
[[noreturn]] void bad_format() { std::abort(); }

// Ustar keeps up to 155 leading bytes of a long name in the prefix field;
// the slash between prefix and name is implied.
block *write_ustar_long_name(const char *name) {
  std::size_t length = std::strlen(name);
  if (length > USTAR_NAME_MAX) {
    error_msg(0, "%s: file name is too long (max %d); not dumped", quotearg_colon(name),
              static_cast<int>(USTAR_NAME_MAX));
    return nullptr;
  }
  std::size_t i;
  // The scan starts at the last index that may hold the splitting slash and walks back. For a name
  // over 156 bytes that is index 155, which gives a full prefix. For a shorter one it is the last
  // byte, or the one before a trailing slash, since splitting at the trailing slash would leave
  // the name field empty.
  if (length > PREFIX_FIELD_SIZE + 1)
    i = PREFIX_FIELD_SIZE;
  else if (name[length - 1] == '/')
    i = length - 2;
  else
    i = length - 1;
  while (i > 0 && name[i] != '/') i--;
  // The slash found is the last usable one, so rest is as short as it can be and an earlier slash
  // would not help. A 256-byte name with a slash at 155 leaves 256 - 155 - 1 = 100 bytes and fits;
  // a 120-byte name whose last slash is at 10 leaves 109 and is refused. Index 0 means no slash,
  // or only a leading one, which an empty prefix could not preserve.
  std::size_t rest = i == 0 ? 0 : length - i - 1;
  if (i == 0 || rest > NAME_FIELD_SIZE || rest == 0) {
    error_msg(0, "%s: file name is too long (cannot be split); not dumped",
              quotearg_colon(name));
    return nullptr;
  }
  block *header = fresh_block();
  // Neither copy adds a NUL: the zeroed block ends shorter values, and a value that fills its
  // field has no terminator.
  std::memcpy(header->header.prefix, name, i);
  std::memcpy(header->header.name, name + i + 1, rest);
  return header;
}

block *write_long_name(tar_stat *st) {
  switch (archive_format) {
    case FORMAT_V7:
      error_msg(0, "%s: file name is too long (max %d); not dumped",
                quotearg_colon(st->file_name.c_str()), static_cast<int>(NAME_FIELD_SIZE - 1));
      return nullptr;
    case FORMAT_OLDZYN:
    case FORMAT_ZYN:
      // The long-name member must be complete before the real header asks for its block, because
      // both take the next free one.
      write_zyn_long_link(st, st->file_name.c_str(), LONGNAME_TYPE);
      return write_short_name(st);
    case FORMAT_USTAR:
      return write_ustar_long_name(st->file_name.c_str());
    case FORMAT_POSIX:
      // Only collects a record in the descriptor; finish_header writes it out ahead of this header
      // through write_extended.
      xheader_store("path", st, nullptr);
      return write_short_name(st);
    default:
      bad_format();
  }
}

block *write_header_name(tar_stat *st) {
  // A name that is not plain ASCII gets a path record even when it would fit the field.
  if (archive_format == FORMAT_POSIX && !string_ascii_p(st->file_name.c_str())) {
    xheader_store("path", st, nullptr);
    return write_short_name(st);
  }
  if (st->file_name.size() > name_field_size()) return write_long_name(st);
  return write_short_name(st);
}

void copy_owner_name(const std::string &name, char *field) {
  string_to_chars(name.c_str(), field, UNAME_FIELD_SIZE);
}

}  // namespace

// The longest name or link target that goes straight into the header. A 100-byte name fits in the
// zyn format but needs a long-name member in oldzyn.
std::size_t name_field_size() {
  return archive_format == FORMAT_OLDZYN ? NAME_FIELD_SIZE - 1 : NAME_FIELD_SIZE;
}

// Starts the header of a member that carries metadata for another one. The caller still has to set
// the type flag and finish the block, since the checksum is not stored here.
block *start_private_header(const char *name, std::size_t size, time_t t) {
  block *header = fresh_block();
  tar_name_copy_str(header->header.name, name, NAME_FIELD_SIZE);
  off_to_chars(static_cast<off_t>(size), header->header.size, sizeof header->header.size);
  time_to_chars(t, header->header.mtime, sizeof header->header.mtime);
  mode_to_chars(S_IFREG | 0644, header->header.mode, sizeof header->header.mode);
  uid_to_chars(getuid(), header->header.uid, sizeof header->header.uid);
  gid_to_chars(getgid(), header->header.gid, sizeof header->header.gid);
  major_to_chars(0, header->header.devmajor, sizeof header->header.devmajor);
  minor_to_chars(0, header->header.devminor, sizeof header->header.devminor);
  std::memcpy(header->header.magic, TMAGIC, TMAGLEN);
  std::memcpy(header->header.version, TVERSION, TVERSLEN);
  return header;
}

void write_zyn_long_link(tar_stat *st, const char *name, char type) {
  // The terminating NUL is counted as data, so a 120-byte name gives a member of 121 bytes.
  std::size_t size = std::strlen(name) + 1;
  block *header = start_private_header("././@LongLink", size, time(nullptr));
  // Fixed text replaces the values just filled in, so the mode, ids and time do not depend on who
  // runs the program or when. Each literal's own NUL fills the last byte of its field.
  std::memcpy(header->header.mode, "0000000", 8);
  std::memcpy(header->header.uid, "0000000", 8);
  std::memcpy(header->header.gid, "0000000", 8);
  std::memcpy(header->header.mtime, "00000000000", 12);
  std::memset(header->header.devmajor, 0, sizeof header->header.devmajor);
  std::memset(header->header.devminor, 0, sizeof header->header.devminor);
  std::string root_user, root_group;
  uid_to_uname(0, &root_user);
  gid_to_gname(0, &root_group);
  copy_owner_name(root_user, header->header.uname);
  copy_owner_name(root_group, header->header.gname);
  // The eight bytes run across both magic and version, replacing the ustar pair set by
  // start_private_header.
  std::memcpy(header->buffer + offsetof(ustar_header, magic), OLDZYN_MAGIC, 8);
  // The type has to be in place before finish_header, which reads it to leave this member out of
  // the listing and the file count; the ordinal of -1 is therefore not used.
  header->header.typeflag = type;
  finish_header(st, header, -1);

  // The name and its NUL as data, as many record-sized copies as needed.
  const char *p = name;
  while (size > 0) {
    block *data = find_next_block();
    std::size_t chunk = available_space_after(data);
    if (chunk > size) chunk = size;
    // Rounds up to whole blocks. With 512-byte blocks and enough room, 601 bytes take 2 blocks and
    // the remaining 423 bytes are zeroed, so no old buffer contents reach the archive.
    std::size_t blocks = (chunk + BLOCKSIZE - 1) / BLOCKSIZE;
    std::memcpy(block_bytes(data), p, chunk);
    std::memset(block_bytes(data) + chunk, 0, blocks * BLOCKSIZE - chunk);
    set_next_block_after(data + blocks - 1);
    p += chunk;
    size -= chunk;
  }
}

// Call this before start_header, as dump_hard_link does: in the zyn formats it writes a whole
// member that must precede the real header. In posix, true means only that the record is queued.
// False means the target cannot be stored, and the message has already been given.
bool write_long_link(tar_stat *st) {
  switch (archive_format) {
    case FORMAT_V7:
    case FORMAT_USTAR:
      error_msg(0, "%s: link name is too long; not dumped",
                quotearg_colon(st->link_name.c_str()));
      return false;
    case FORMAT_OLDZYN:
    case FORMAT_ZYN:
      write_zyn_long_link(st, st->link_name.c_str(), LONGLINK_TYPE);
      return true;
    case FORMAT_POSIX:
      xheader_store("linkpath", st, nullptr);
      return true;
    default:
      bad_format();
  }
}

// Fills in the fields common to all members and returns the block still open: the caller may
// change the type flag, add a link name, and must then call finish_header. Null means the member
// cannot be stored. The header block is then still unclaimed, though a long-name member may
// already have been written.
block *start_header(tar_stat *st) {
  block *header = write_header_name(st);
  if (!header) return nullptr;

  // --owner, --group and --mode change the descriptor itself, so the
  // extended header and the listing show the values stored.
  if (owner_option != static_cast<uid_t>(-1)) st->stat.st_uid = owner_option;
  // As with the owner, -1 cast to the id type means the option was not given.
  if (group_option != static_cast<gid_t>(-1)) st->stat.st_gid = group_option;
  // Only the permission bits change and the file type is kept: 0100644 with u+x becomes 0100744.
  if (mode_option_given)
    st->stat.st_mode = (st->stat.st_mode & S_IFMT) |
                       (mode_adjust(st->stat.st_mode, S_ISDIR(st->stat.st_mode), initial_umask,
                                    mode_option, nullptr) &
                        07777);

  // V7 and ustar headers get the permission bits alone; the other formats also store the file type
  // bits.
  mode_t mode = (archive_format == FORMAT_V7 || archive_format == FORMAT_USTAR)
                    ? (st->stat.st_mode & 07777)
                    : st->stat.st_mode;
  if (!mode_to_chars(mode, header->header.mode, sizeof header->header.mode)) return nullptr;

  uid_t uid = st->stat.st_uid;
  // The field holds up to 2097151, so uid 3000000 goes into a record. Only the local copy becomes
  // 0, because the descriptor's real id is still needed for the user name lookup below.
  if (archive_format == FORMAT_POSIX && uid > MAX_OCTAL_7) {
    xheader_store("uid", st, nullptr);
    uid = 0;
  }
  if (!uid_to_chars(uid, header->header.uid, sizeof header->header.uid)) return nullptr;

  gid_t gid = st->stat.st_gid;
  if (archive_format == FORMAT_POSIX && gid > MAX_OCTAL_7) {
    xheader_store("gid", st, nullptr);
    gid = 0;
  }
  if (!gid_to_chars(gid, header->header.gid, sizeof header->header.gid)) return nullptr;

  off_t size = st->stat.st_size;
  // The limit is 8589934591, one byte short of 8 GiB.
  if (archive_format == FORMAT_POSIX && static_cast<std::uintmax_t>(size) > MAX_OCTAL_11) {
    xheader_store("size", st, nullptr);
    size = 0;
  }
  if (!off_to_chars(size, header->header.size, sizeof header->header.size)) return nullptr;

  // --clamp-mtime keeps the times that are already old enough.
  bool replace_mtime =
      set_mtime_option && !(clamp_mtime_option && tar_timespec_cmp(st->mtime, mtime_option) <= 0);
  struct timespec mtime = replace_mtime ? mtime_option : st->mtime;
  if (archive_format == FORMAT_POSIX) {
    // The unsigned cast turns a time before 1970 into a huge value, so negative times take the
    // record path as well.
    bool too_big = static_cast<std::uintmax_t>(mtime.tv_sec) > MAX_OCTAL_11;
    // A fraction of a second also needs a record, but the field then keeps its whole seconds: 1.5
    // is stored as 1 in the header and in full in the record.
    if (too_big || mtime.tv_nsec != 0) xheader_store("mtime", st, &mtime);
    if (too_big) mtime.tv_sec = 0;
  }
  if (!time_to_chars(mtime.tv_sec, header->header.mtime, sizeof header->header.mtime))
    return nullptr;

  if (S_ISCHR(st->stat.st_mode) || S_ISBLK(st->stat.st_mode)) {
    major_t devmajor = major(st->stat.st_rdev);
    minor_t devminor = minor(st->stat.st_rdev);
    if (archive_format == FORMAT_POSIX && devmajor > MAX_OCTAL_7) {
      xheader_store("devmajor", st, nullptr);
      devmajor = 0;
    }
    if (archive_format == FORMAT_POSIX && devminor > MAX_OCTAL_7) {
      xheader_store("devminor", st, nullptr);
      devminor = 0;
    }
    if (!major_to_chars(devmajor, header->header.devmajor, sizeof header->header.devmajor) ||
        !minor_to_chars(devminor, header->header.devminor, sizeof header->header.devminor))
      return nullptr;
  } else if (archive_format != FORMAT_ZYN && archive_format != FORMAT_OLDZYN) {
    // For members that are not devices these formats store an explicit zero, while the zyn formats
    // leave both fields as NULs.
    if (!major_to_chars(0, header->header.devmajor, sizeof header->header.devmajor) ||
        !minor_to_chars(0, header->header.devminor, sizeof header->header.devminor))
      return nullptr;
  }

  // Records have to be collected before finish_header, because write_extended closes the set and
  // writes it.
  if (archive_format == FORMAT_POSIX) {
    xheader_store("atime", st, nullptr);
    xheader_store("ctime", st, nullptr);
    xheader_store_meta(st);
  } else if (incremental_option &&
             (archive_format == FORMAT_OLDZYN || archive_format == FORMAT_ZYN)) {
    time_to_chars(st->atime.tv_sec, header->oldzyn_header.atime,
                  sizeof header->oldzyn_header.atime);
    time_to_chars(st->ctime.tv_sec, header->oldzyn_header.ctime,
                  sizeof header->oldzyn_header.ctime);
  }

  // A regular file is the default; callers storing something else overwrite it, as dump_hard_link
  // does with LNKTYPE.
  header->header.typeflag = archive_format == FORMAT_V7 ? AREGTYPE : REGTYPE;

  switch (archive_format) {
    case FORMAT_V7:
      break;
    case FORMAT_OLDZYN:
    case FORMAT_ZYN:
      std::memcpy(header->buffer + offsetof(ustar_header, magic), OLDZYN_MAGIC, 8);
      break;
    case FORMAT_USTAR:
    case FORMAT_POSIX:
      std::memcpy(header->header.magic, TMAGIC, TMAGLEN);
      std::memcpy(header->header.version, TVERSION, TVERSLEN);
      break;
    default:
      bad_format();
  }

  if (archive_format != FORMAT_V7 && !numeric_owner_option) {
    // The lookup uses the ids after --owner and --group were applied, so the names match the
    // numbers stored.
    uid_to_uname(st->stat.st_uid, &st->uname);
    gid_to_gname(st->stat.st_gid, &st->gname);
    if (archive_format == FORMAT_POSIX) {
      if (st->uname.size() > UNAME_FIELD_SIZE || !string_ascii_p(st->uname.c_str()))
        xheader_store("uname", st, nullptr);
      if (st->gname.size() > UNAME_FIELD_SIZE || !string_ascii_p(st->gname.c_str()))
        xheader_store("gname", st, nullptr);
    }
    copy_owner_name(st->uname, header->header.uname);
    copy_owner_name(st->gname, header->header.gname);
  }
  return header;
}

// The checksum covers the whole header block, so this must be the last step: a field changed
// afterwards would make the checksum wrong.
void simple_finish_header(block *header) {
  header_checksum_store(header);
  set_next_block_after(header);
}

void xheader_write(char type, const char *name, time_t t, xheader *xhdr) {
  if (type == XGLOBAL_TYPE) {
    if (globexthdr_mtime_option) t = globexthdr_mtime;
  } else {
    if (exthdr_mtime_option) t = exthdr_mtime;
  }
  // The size goes into the header ahead of the data, so the records must be in their final form
  // first.
  if (!xhdr->has_buffer) xheader_finish(xhdr);
  std::size_t size = xhdr->size;
  block *header = start_private_header(name, size, t);
  header->header.typeflag = type;
  simple_finish_header(header);

  const char *p = xhdr->buffer.data();
  while (size > 0) {
    block *blk = find_next_block();
    // 700 bytes of records take two 512-byte blocks: a full one, then 188 bytes followed by 324
    // zeros.
    std::size_t len = size < BLOCKSIZE ? size : BLOCKSIZE;
    std::memcpy(blk->buffer, p, len);
    if (len < BLOCKSIZE) std::memset(blk->buffer + len, 0, BLOCKSIZE - len);
    p += len;
    size -= len;
    set_next_block_after(blk);
  }
  // The loop above reads from this buffer, so it is released only once the last block has been
  // copied.
  xheader_destroy(xhdr);
  if (type == XGLOBAL_TYPE) global_header_count++;
}

// Writes nothing when xheader_finish_global reports false.
void xheader_write_global(xheader *xhdr) {
  if (!xheader_finish_global(xhdr)) return;
  std::string name = xheader_ghdr_name();
  xheader_write(XGLOBAL_TYPE, name.c_str(), time(nullptr), xhdr);
}

// Writes the collected records as a member of their own, ahead of the header. Callers must carry
// on with the returned pointer, since the header may have moved. It comes back unchanged when
// there are no records or they were already finished.
block *write_extended(bool global, tar_stat *st, block *header) {
  xheader *xhdr = &st->ext_header;
  if (!xhdr->has_builder || xhdr->has_buffer) return header;

  xheader_finish(xhdr);
  // The header block is the buffer's next free block, which the extended
  // header member is about to take: keep a copy.
  block saved;
  std::memcpy(&saved, header, BLOCKSIZE);

  std::string name;
  time_t t;
  char type;
  if (global) {
    name = xheader_ghdr_name();
    t = time(nullptr);
    type = XGLOBAL_TYPE;
  } else {
    name = xheader_xhdr_name(st);
    t = st->stat.st_mtime;
    type = XHDR_TYPE;
  }
  // The records carry the real time; the extended member's own field only
  // has to hold something valid, so a time it cannot hold (negative, or
  // beyond 11 octal digits) is clamped instead of failing the member.
  if (t < 0)
    t = 0;
  else if (static_cast<std::uintmax_t>(t) > MAX_OCTAL_11)
    t = static_cast<time_t>(MAX_OCTAL_11);
  xheader_write(type, name.c_str(), t, xhdr);

  // The extended member has used up the old position, so the saved header goes into whichever
  // block is now free.
  block *moved = find_next_block();
  std::memcpy(moved, &saved, BLOCKSIZE);
  return moved;
}

// Last step for each header: counts and lists it, writes pending records before it, then stores
// the checksum and claims the block. The type flag must be final on entry. Members that only carry
// metadata are neither counted nor listed.
void finish_header(tar_stat *st, block *header, off_t block_ordinal) {
  char type = header->header.typeflag;
  bool member = type != LONGLINK_TYPE && type != LONGNAME_TYPE && type != XHDR_TYPE &&
                type != XGLOBAL_TYPE;
  if (member) progress_files++;
  if (verbose_option && member) {
    // Set before print_header so that the listing interprets the block in the format being
    // written.
    current_format = archive_format;
    print_header(st, header, block_ordinal);
  }
  header = write_extended(false, st, header);
  simple_finish_header(header);
}

// Writes one zero block, then zeroes all the space available from the next one on, so the end
// marker also fills out the record.
void write_eot() {
  block *b = fresh_block();
  set_next_block_after(b);
  b = find_next_block();
  std::memset(block_bytes(b), 0, available_space_after(b));
  set_next_block_after(b);
}

// Fills the rest of a member's data with zeros so that the next header falls where the declared
// size puts it. Whole blocks are written: 700 bytes left take two of 512, the count going from 700
// to 188 to -324, which ends the loop. Zero or less writes nothing.
void pad_archive(off_t size_left) {
  while (size_left > 0) {
    mv_size_left(size_left);
    block *b = fresh_block();
    set_next_block_after(b);
    size_left -= static_cast<off_t>(BLOCKSIZE);
  }
}
