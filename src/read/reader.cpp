// The header reader and the member loop shared by listing, extraction and
// comparison.
#include "src/read/reader.h"

#include <sys/sysmacros.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "lib/diag.h"
#include "lib/progress.h"
#include "lib/misc.h"
#include "lib/safer_name.h"
#include "src/core/options.h"
#include "src/io/buffer.h"
#include "src/names/names.h"
#include "src/pax/xheader.h"
#include "src/read/list.h"
#include "src/sparse/sparse.h"
#include "util/quotearg.h"

// Turns the archive's block stream into members and hands the wanted ones to a callback.
// read_header checks a block, gathers the long names and extended records before it, and returns a
// real header still unconsumed. decode_header then fills in the remaining fields, and the callback
// or skip_member must step past header and data before the next read_header. The loop in read_and
// works on current_header and current_stat_info. The block counts below belong to the last real
// header, and report_bad_header uses them.
std::size_t recent_long_name_blocks = 0;
std::size_t recent_long_link_blocks = 0;
std::unique_ptr<block> recent_global_header;

namespace {

// The longest long name or long link name read, stored with its NUL.
constexpr off_t LONG_NAME_LIMIT = static_cast<off_t>(NAME_LENGTH_LIMIT);

// A text field that need not end in NUL.
std::string field_string(const char *field, std::size_t size) {
  // A field filled to its last byte has no NUL, so the size bounds the scan.
  return std::string(field, strnlen(field, size));
}

// Read a long-name or long-link member's data and return the name it
// holds: the text up to its first NUL, and never past the declared size
// even when the padding is not NUL. *blocks receives the blocks the member
// occupied, header included. The data is gathered into one buffer, grown
// with the data actually read (a size field that claims more than the
// archive holds cannot make us allocate it), at most doubling and never
// beyond the declared size, so that it ends no larger than the name: with
// the name's one copy made from it, memory stays within twice the name.
std::string read_long_member(block *header, off_t size, std::size_t *blocks) {
  // The caller refuses sizes over the limit; a negative one is refused
  // here as it always was.
  if (size < 0) xalloc_die();
  std::size_t want = static_cast<std::size_t>(size);
  // read_header leaves the header unconsumed, so it is stepped over here and counted as the first
  // of consumed_blocks.
  set_next_block_after(header);
  std::size_t consumed_blocks = 1;
  std::vector<char> data;
  // Data fills whole blocks: with 512-byte blocks, a size of 513 consumes 1024 bytes, and a size
  // of 0 skips the loop.
  off_t to_consume = (size + static_cast<off_t>(BLOCKSIZE) - 1) / static_cast<off_t>(BLOCKSIZE) *
                     static_cast<off_t>(BLOCKSIZE);
  while (to_consume > 0) {
    block *b = find_next_block();
    if (!b) {
      error_msg(0, "Unexpected EOF in archive");
      // What was gathered before the end is still returned as the name.
      break;
    }
    std::size_t avail = available_space_after(b);
    // The buffered run may reach into the next member, whose blocks must stay unread.
    if (static_cast<off_t>(avail) > to_consume) avail = static_cast<std::size_t>(to_consume);
    // Padding is consumed but not kept. For a size of 600 read one 512-byte block at a time, keep
    // is 512 and then 88, while avail is 512 both times.
    std::size_t keep = want - data.size() < avail ? want - data.size() : avail;
    if (data.size() + keep > data.capacity()) {
      // vector::reserve takes exactly what it is asked for.
      std::size_t cap = data.capacity() * 2;
      // For a size of 2000 read in 512-byte steps, the capacity goes 512, 1024, then 2048 cut to
      // 2000, which also holds the last 464 bytes.
      if (cap < data.size() + keep) cap = data.size() + keep;
      if (cap > want) cap = want;
      data.reserve(cap);
    }
    const char *bytes = block_bytes(b);
    data.insert(data.end(), bytes, bytes + keep);
    to_consume -= static_cast<off_t>(avail);
    consumed_blocks += (avail + BLOCKSIZE - 1) / BLOCKSIZE;
    // The call takes the last block used, not the first free one: 1024 bytes from b end in b + 1.
    set_next_block_after(b + (avail - 1) / BLOCKSIZE);
  }
  *blocks = consumed_blocks;
  const char *text = data.data();
  // With no data the vector may give a null pointer, which must not reach strnlen; the name is
  // then empty.
  return std::string(text, text ? strnlen(text, data.size()) : 0);
}

// Stops at one character so that the root keeps its name: "dir//" becomes "dir" with
// trailing_slash set, while "/" stays as it is with the flag clear.
void strip_trailing_slashes(tar_stat *info) {
  std::size_t n = info->file_name.size();
  while (n > 1 && info->file_name[n - 1] == '/') n--;
  info->trailing_slash = n != info->file_name.size();
  info->file_name.resize(n);
}

// A negative tv_nsec stands for no date given, as no real time stamp has one.
bool newer_option_initialized() { return newer_mtime_option.tv_nsec >= 0; }

}  // namespace

// Each pass handles one header. Special members are consumed whole and the loop goes on; a real
// header, a bad or zero block, or the end returns. The long names are locals, so they reach only
// the real header that follows in the same call, and of several of one type the last one read
// wins.
enum read_header read_header(block **return_block, tar_stat *info, read_header_mode mode) {
  std::string next_long_name, next_long_link;
  bool have_long_name = false, have_long_link = false;
  std::size_t next_long_name_blocks = 0, next_long_link_blocks = 0;

  for (;;) {
    block *header = find_next_block();
    *return_block = header;
    if (!header) return HDR_END_OF_FILE;

    // A zero or bad block is returned unconsumed as well, so the caller must step past it or meet
    // it again.
    enum read_header status = tar_checksum(header, false);
    if (status != HDR_SUCCESS) return status;

    char typeflag = header->header.typeflag;
    // A hard link is taken to have no data, whatever its size field says, so skipping it moves
    // past the header alone.
    if (typeflag == LNKTYPE)
      info->stat.st_size = 0;
    else
      info->stat.st_size = off_from_header(header->header.size, sizeof header->header.size);

    if (typeflag == LONGNAME_TYPE || typeflag == LONGLINK_TYPE || typeflag == XHDR_TYPE ||
        typeflag == SOLARIS_XHDR_TYPE || typeflag == XGLOBAL_TYPE) {
      // Returned before anything is consumed, so the caller can handle the raw header and its data
      // itself.
      if (mode == READ_X_RAW) return HDR_SUCCESS_EXTENDED;
      off_t size = info->stat.st_size;
      // The extra byte is for the NUL stored with the name: a name of exactly the limit still
      // passes.
      if ((typeflag == LONGNAME_TYPE || typeflag == LONGLINK_TYPE) &&
          size > LONG_NAME_LIMIT + 1) {
        // No file system takes such a name; keeping it would only cost
        // memory. The member that follows keeps the name of its own header.
        error_msg(0,
                  typeflag == LONGNAME_TYPE
                      ? "Long name member of %jd bytes exceeds the limit of 1 MiB; skipped"
                      : "Long link name member of %jd bytes exceeds the limit of 1 MiB; skipped",
                  static_cast<std::intmax_t>(size));
        // skip_file counts data only, so the header has to be marked used first.
        set_next_block_after(header);
        skip_file(size);
        continue;
      }
      if (typeflag == LONGNAME_TYPE) {
        next_long_name = read_long_member(header, size, &next_long_name_blocks);
        have_long_name = true;
      } else if (typeflag == LONGLINK_TYPE) {
        next_long_link = read_long_member(header, size, &next_long_link_blocks);
        have_long_link = true;
      } else if (typeflag == XGLOBAL_TYPE) {
        if (!recent_global_header) recent_global_header = std::make_unique<block>();
        // Copied before xheader_read moves on, since reading further may replace the record that
        // holds the header.
        std::memcpy(recent_global_header->buffer, header->buffer, BLOCKSIZE);
        // Global records go through a separate xheader, so records already gathered for the coming
        // member in info->ext_header are not mixed with them.
        xheader tmp;
        xheader_read(&tmp, header, size);
        xheader_decode_global(&tmp);
        xheader_destroy(&tmp);
        if (mode == READ_X_GLOBAL) return HDR_SUCCESS_EXTENDED;
      } else {
        // The records are only gathered here; read_and and decode_header have them decoded once
        // the real header is known.
        xheader_read(&info->ext_header, header, size);
      }
      continue;
    }

    // A real header.
    std::string name;
    // A long name replaces the header's own name and prefix entirely.
    if (have_long_name) {
      recent_long_name_blocks = next_long_name_blocks;
      name = std::move(next_long_name);
    } else {
      // The prefix counts only under the ustar magic, as other layouts use those bytes
      // differently. Prefix "a/b" and name "c" give "a/b/c".
      if (header->header.prefix[0] && std::memcmp(header->header.magic, TMAGIC, TMAGLEN) == 0) {
        name = field_string(header->header.prefix, sizeof header->header.prefix);
        name += '/';
        name += field_string(header->header.name, sizeof header->header.name);
      } else {
        name = field_string(header->header.name, sizeof header->header.name);
      }
      // Cleared so that report_bad_header does not subtract the blocks of an earlier member's long
      // name.
      recent_long_name_blocks = 0;
    }
    // stored_name keeps the name as read, trailing slashes included; only file_name is stripped
    // here and transformed later.
    info->stored_name = name;
    info->file_name = std::move(name);
    strip_trailing_slashes(info);

    if (have_long_link) {
      recent_long_link_blocks = next_long_link_blocks;
      info->link_name = std::move(next_long_link);
    } else {
      info->link_name = field_string(header->header.linkname, sizeof header->header.linkname);
      recent_long_link_blocks = 0;
    }
    return HDR_SUCCESS;
  }
}

// Relies on read_header having set the size and names in st. The order matters: plain header
// fields first, then extended records that may override them, then the sparse fixup, and the name
// transformations last.
void decode_header(block *header, tar_stat *st, archive_format_t *format_pointer,
                   bool do_user_group) {
  unsigned hbits = 0;
  // hbits carries what the mode field reveals about the format on to detect_header_format.
  mode_t mode = mode_from_header(header->header.mode, sizeof header->header.mode, &hbits);
  bool extended = st->ext_header.has_buffer || st->ext_header.size != 0;
  archive_format_t format = detect_header_format(header, extended, hbits);
  *format_pointer = format;

  st->stat.st_mode = mode;
  st->mtime.tv_sec = time_from_header(header->header.mtime, sizeof header->header.mtime);
  st->mtime.tv_nsec = 0;
  st->uname = field_string(header->header.uname, sizeof header->header.uname);
  st->gname = field_string(header->header.gname, sizeof header->header.gname);

  // These times are read from this format only for incremental work; otherwise they fall to the
  // start time below, like those of formats without such fields.
  if (format == FORMAT_OLDZYN && incremental_option) {
    st->atime.tv_sec = time_from_header(header->oldzyn_header.atime,
                                        sizeof header->oldzyn_header.atime);
    st->ctime.tv_sec = time_from_header(header->oldzyn_header.ctime,
                                        sizeof header->oldzyn_header.ctime);
    st->atime.tv_nsec = st->ctime.tv_nsec = 0;
  } else if (format == FORMAT_STAR) {
    st->atime.tv_sec = time_from_header(header->star_header.atime,
                                        sizeof header->star_header.atime);
    st->ctime.tv_sec = time_from_header(header->star_header.ctime,
                                        sizeof header->star_header.ctime);
    st->atime.tv_nsec = st->ctime.tv_nsec = 0;
  } else {
    st->atime = st->ctime = start_time;
  }

  // This format has no owner names or device numbers to use, so the numeric ids are taken even
  // when do_user_group is false.
  if (format == FORMAT_V7) {
    st->stat.st_uid = uid_from_header(header->header.uid, sizeof header->header.uid);
    st->stat.st_gid = gid_from_header(header->header.gid, sizeof header->header.gid);
    st->stat.st_rdev = 0;
  } else {
    if (do_user_group) {
      // The name wins only if it is present, known on this system and not overruled by the numeric
      // option. An unknown name with a stored uid of 1000 yields 1000.
      if (numeric_owner_option || st->uname.empty() ||
          !uname_to_uid(st->uname.c_str(), &st->stat.st_uid))
        st->stat.st_uid = uid_from_header(header->header.uid, sizeof header->header.uid);
      if (numeric_owner_option || st->gname.empty() ||
          !gname_to_gid(st->gname.c_str(), &st->stat.st_gid))
        st->stat.st_gid = gid_from_header(header->header.gid, sizeof header->header.gid);
    } else {
      // Keep the stored ids at hand (silently: the listing decodes and
      // reports the fields itself), so that extended-header ids can
      // override them.
      std::uintmax_t u = from_header(header->header.uid, sizeof header->header.uid, nullptr, 0,
                                     UINTMAX_MAX, false, true);
      std::uintmax_t g = from_header(header->header.gid, sizeof header->header.gid, nullptr, 0,
                                     UINTMAX_MAX, false, true);
      st->stat.st_uid = static_cast<uid_t>(u);
      st->stat.st_gid = static_cast<gid_t>(g);
    }
    if (header->header.typeflag == CHRTYPE || header->header.typeflag == BLKTYPE)
      st->stat.st_rdev =
          makedev(major_from_header(header->header.devmajor, sizeof header->header.devmajor),
                  minor_from_header(header->header.devminor, sizeof header->header.devminor));
    else
      st->stat.st_rdev = 0;
  }

  // Saved before the extended records and the sparse fixup can change st_size, since the blocks in
  // the archive follow the stored size.
  st->stored_size = st->stat.st_size;
  xheader_decode(st);

  if (sparse_member_p(header, format, st)) {
    // For 'S' members this makes st_size the expanded size: 1024 stored bytes may stand for a file
    // of 1 MiB. From here on st_size no longer tells how much data to skip.
    sparse_fixup_header(header, format, st);
    st->sparse = true;
  } else {
    st->sparse = false;
    st->dumpdir_member =
        ((current_format == FORMAT_OLDZYN || current_format == FORMAT_ZYN) &&
         header->header.typeflag == DUMPDIR_TYPE) ||
        st->has_dumpdir;
  }

  // Done after xheader_decode so that names given by extended records are transformed too.
  transform_member_name(&st->file_name, XFORM_MEMBER_NAME);
  switch (header->header.typeflag) {
    // The kind decides the treatment: a hard link target names another member and is sanitised and
    // stripped like one, a symbolic link target gets the user's transformations only.
    case LNKTYPE: transform_member_name(&st->link_name, XFORM_HARDLINK_TARGET); break;
    case SYMTYPE: transform_member_name(&st->link_name, XFORM_SYMLINK_TARGET); break;
    default: break;
  }
}

namespace {

// What reading does after the user's transformations: member names and
// hard link targets are made safe and stripped of leading components.
void sanitise_read_name(int kind, std::string *name, void *) {
  const char *s = safer_name_suffix(name->c_str(), (kind & XFORM_HARDLINK_TARGET) != 0,
                                    absolute_names_option);
  if (strip_name_components) {
    long len = stripped_prefix_len(s, strip_name_components);
    // A negative length leaves an empty name.
    s = len < 0 ? "" : s + len;
  }
  if (s != name->c_str()) {
    // s may point into *name, so the new text is built before the old is replaced.
    std::string result(s);
    *name = std::move(result);
  }
}

}  // namespace

bool transform_member_name(std::string *name, int type) {
  // Symbolic link targets are neither sanitised nor stripped: the
  // extractor guards them instead.
  return transform_name_fp(name, type,
                           (type & XFORM_SYMLINK_TARGET) ? nullptr : sanitise_read_name, nullptr);
}

// Inside the switch, continue goes to the loop condition and on to the next member, while break
// reaches the break after the switch and ends the run. A new case has to pick between the two with
// care.
void read_and(void (*do_something)()) {
  enum read_header status = HDR_UNREAD;
  enum read_header prev_status;

  name_gather();
  open_archive(ACCESS_MODE_READ);
  do {
    // Kept so that report_bad_header can tell a first bad block from one in a run.
    prev_status = status;
    tar_stat_destroy(&current_stat_info);
    status = read_header(&current_header, &current_stat_info, READ_AUTO);
    switch (status) {
      case HDR_UNREAD:
      case HDR_SUCCESS_EXTENDED:
        break;  // not returned in this mode

      case HDR_SUCCESS: {
        // The member is selected and excluded by its real name, which an
        // extended header may give.
        xheader_decode_name(&current_stat_info);
        bool skip = !name_match(current_stat_info.file_name.c_str());
        // decode_header has not run yet, so the time comes straight from the header, in whole
        // seconds. A member exactly as old as the limit is kept; against a limit of 1000.5, one
        // stored as 1000 is skipped.
        if (!skip && newer_option_initialized()) {
          current_stat_info.mtime.tv_sec =
              time_from_header(current_header->header.mtime, sizeof current_header->header.mtime);
          current_stat_info.mtime.tv_nsec = 0;
          skip = tar_timespec_cmp(current_stat_info.mtime, newer_mtime_option) < 0;
        }
        if (!skip) skip = excluded_name(current_stat_info.file_name.c_str());
        if (skip) {
          char typeflag = current_header->header.typeflag;
          // Volume labels and continued parts of a split member go to the callback even when no
          // name selects them.
          if (typeflag != VOLHDR_TYPE && typeflag != MULTIVOL_TYPE) {
            if (typeflag == DIRTYPE && show_omitted_dirs_option)
              warn_msg(0, "%s: Omitting", quotearg_colon(current_stat_info.file_name.c_str()));
            // skip_member needs the sparse flag and the final sizes set here; owner names need no
            // lookup for a member that is dropped.
            decode_header(current_header, &current_stat_info, &current_format, false);
            skip_member();
            continue;
          }
        }
        // The callback has to consume the header and its data, or the next read_header would start
        // in the wrong place.
        do_something();
        progress_files++;
        continue;
      }

      case HDR_ZERO_BLOCK:
        progress_clear_for(stdlis);
        if (block_number_option)
          std::fprintf(stdlis, "block %jd: ** Block of NULs **\n",
                       static_cast<std::intmax_t>(current_block_ordinal()));
        set_next_block_after(current_header);
        if (!ignore_zeros_option) {
          // Two zero blocks in a row mark the end of the archive. Anything else after the first
          // brings a warning, but the loop ends either way.
          status = read_header(&current_header, &current_stat_info, READ_AUTO);
          if (status == HDR_ZERO_BLOCK) break;
          WARNOPT(WARN_ALONE_ZERO_BLOCK, 0, "A lone zero block at %jd",
                  static_cast<std::intmax_t>(current_block_ordinal()));
          break;
        }
        // Ignored zero blocks leave no trace in the status: if nothing but zeros came before a bad
        // block, it is still reported as not being a tar archive.
        status = prev_status;
        continue;

      case HDR_END_OF_FILE:
        progress_clear_for(stdlis);
        if (block_number_option)
          std::fprintf(stdlis, "block %jd: ** End of File **\n",
                       static_cast<std::intmax_t>(current_block_ordinal()));
        break;

      case HDR_FAILURE:
        // Without this step the next pass would find the same bad block again.
        set_next_block_after(current_header);
        report_bad_header(prev_status);
        continue;
    }
    break;
  } while (!all_names_found(&current_stat_info));

  close_archive();
  names_notfound();
}

void report_bad_header(enum read_header prev_status) {
  switch (prev_status) {
    case HDR_UNREAD:
      error_msg(0, "This does not look like a tar archive");
      // An archive that starts with a bad block gets both messages.
      [[fallthrough]];
    case HDR_SUCCESS:
    case HDR_ZERO_BLOCK:
      progress_clear_for(stdlis);
      if (block_number_option) {
        off_t ordinal = current_block_ordinal();
        // Both counts include the header blocks of the long members: at ordinal 20, with a long
        // name of 3 blocks and no long link, 17 is printed.
        ordinal -= static_cast<off_t>(recent_long_name_blocks);
        ordinal -= static_cast<off_t>(recent_long_link_blocks);
        std::fprintf(stdlis, "block %jd: ", static_cast<std::intmax_t>(ordinal));
      }
      error_msg(0, "Skipping to next header");
      break;
    default:
      break;  // in the middle of a run of bad blocks
  }
}

// Call it only after decode_header, which settles the sparse flag and the size used here.
void skip_member() {
  if (current_stat_info.data_consumed) return;
  // Taken while the header is still in the buffer; once its block is marked used, the record may
  // be replaced.
  char save_typeflag = current_header->header.typeflag;
  set_next_block_after(current_header);
  mv_begin(&current_stat_info);
  if (current_stat_info.sparse) {
    off_t left;
    // st_size is the expanded size for sparse members, so the amount left to skip comes from the
    // sparse code.
    sparse_skip_file(&current_stat_info, &left);
    skip_file(left);
  } else if (save_typeflag != DIRTYPE) {
    skip_file(current_stat_info.stat.st_size);
  }
  mv_end();
  // A second call for the same member must not eat the next one's blocks.
  current_stat_info.data_consumed = true;
}

void skip_file(off_t size) {
  if (seekable_archive && size > 0) {
    // Seeking may cover only part of the data, and the loop below reads the rest: of 10000 bytes,
    // 10 blocks of 512 sought leave 4880. A negative result turns seeking off for later calls too.
    off_t nblk = seek_archive(size);
    if (nblk >= 0)
      size -= nblk * static_cast<off_t>(BLOCKSIZE);
    else
      seekable_archive = false;
  }

  // The multi-volume count is brought up to date before each block is fetched, since fetching may
  // move to another volume.
  mv_size_left(size);
  while (size > 0) {
    block *x = find_next_block();
    if (!x) fatal_msg(0, "Unexpected EOF in archive");
    // Consume as much of the current record as the data covers.
    std::size_t avail = available_space_after(x);
    off_t take = static_cast<off_t>(avail) < size ? static_cast<off_t>(avail) : size;
    set_next_block_after(x + (take - 1) / static_cast<off_t>(BLOCKSIZE));
    // Whole blocks are subtracted, so size may end below zero: 600 bytes use two 512-byte blocks
    // and leave -424, which ends the loop.
    size -= (take + static_cast<off_t>(BLOCKSIZE) - 1) / static_cast<off_t>(BLOCKSIZE) *
            static_cast<off_t>(BLOCKSIZE);
    mv_size_left(size);
  }
}

void reset_read_state() {
  reset_archive_io_state();
  reset_compression_detection();
  reset_header_warnings();
  tar_stat_destroy(&current_stat_info);
  // It pointed into the record buffer that was reset above.
  current_header = nullptr;
  recent_long_name_blocks = 0;
  recent_long_link_blocks = 0;
  recent_global_header.reset();
  xheader_forget_global();
  volume_label.clear();
  volume_label_printed = false;
  exit_status = TAREXIT_SUCCESS;
}

// Looks at the first header only and steps over no data, so it can close the archive straight
// away.
void test_archive_label() {
  name_gather();
  open_archive(ACCESS_MODE_READ);
  if (read_header(&current_header, &current_stat_info, READ_AUTO) == HDR_SUCCESS) {
    decode_header(current_header, &current_stat_info, &current_format, false);
    if (current_header->header.typeflag == VOLHDR_TYPE)
      volume_label = field_string(current_header->header.name, sizeof current_header->header.name);
    if (!volume_label.empty()) {
      bool matched = name_match(volume_label.c_str());
      // The full label is tried first; only in multi-volume mode may it also match without its
      // volume suffix.
      if (!matched && multi_volume_option) {
        std::string s = drop_volume_label_suffix(volume_label);
        if (!s.empty()) matched = name_match(s.c_str());
      }
      if (matched && verbose_option) print_volume_label();
    }
  }
  close_archive();
  names_notfound();
}
