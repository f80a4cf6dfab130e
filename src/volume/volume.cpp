// Volume labels ('V' headers, or "ZYN.volume.label" in a pax global
// header) and continuation members ('M' headers with the member's offset,
// or in pax the "ZYN.volume." keywords in a global header followed by a
// part header), written at the start of each volume and read back when a
// volume is accepted.
#include "src/volume/volume.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "lib/diag.h"
#include "src/core/numbers.h"
#include "src/core/options.h"
#include "src/core/tar.h"
#include "src/io/buffer.h"
#include "src/io/volume.h"
#include "src/pax/xheader.h"
#include "src/read/reader.h"
#include "src/write/create.h"
#include "util/quotearg.h"

namespace {

// Scratch member whose extended-header accumulator collects the volume
// keywords of a pax volume, and whose fields receive the headers read at
// the start of a volume.
tar_stat dummy;
// %n of the part-member names: one more for every part written.
std::uintmax_t part_counter;

std::string name_field(const char *field, std::size_t size) {
  return std::string(field, strnlen(field, size));
}

void write_label_text(const std::string &text, bool first_volume) {
  if (archive_format == FORMAT_POSIX) {
    if (first_volume) {
      // The archive's first global header, written by create and update
      // before the first member, carries it.
      tar_stat holder;
      holder.ext_header = std::move(global_xheader);
      xheader_store("ZYN.volume.label", &holder, text.c_str());
      global_xheader = std::move(holder.ext_header);
    } else {
      xheader_store("ZYN.volume.label", &dummy, text.c_str());
    }
    return;
  }
  block *label = find_next_block();
  std::memset(label->buffer, 0, BLOCKSIZE);
  std::strncpy(label->header.name, text.c_str(), sizeof label->header.name);
  label->header.typeflag = VOLHDR_TYPE;
  time_to_chars(start_time.tv_sec, label->header.mtime, sizeof label->header.mtime);
  tar_stat st;
  st.file_name = st.stored_name = name_field(label->header.name, sizeof label->header.name);
  while (st.file_name.size() > 1 && st.file_name.back() == '/') st.file_name.pop_back();
  st.mtime.tv_sec = start_time.tv_sec;
  finish_header(&st, label, -1);
  tar_stat_destroy(&st);
}

void add_volume_label(bool first_volume) {
  write_label_text(std::string(volume_label_option) + " Volume " + std::to_string(volno),
                   first_volume);
}

void write_label() {
  if (multi_volume_option)
    add_volume_label(true);
  else
    write_label_text(volume_label_option, true);
}

void zyn_add_multi_volume_header() {
  block *b = find_next_block();
  std::memset(b->buffer, 0, BLOCKSIZE);
  if (real_s_name.size() > sizeof b->header.name)
    warn_msg(0, "%s: file name too long to be stored in a ZYN multivolume header, truncated",
             quotearg_colon(real_s_name.c_str()));
  std::memcpy(b->header.name, real_s_name.data(),
              std::min(real_s_name.size(), sizeof b->header.name));
  off_to_chars(real_s_sizeleft, b->header.size, sizeof b->header.size);
  off_to_chars(real_s_totsize - real_s_sizeleft, b->oldzyn_header.offset,
               sizeof b->oldzyn_header.offset);
  b->header.typeflag = MULTIVOL_TYPE;
  simple_finish_header(b);
}

void add_multi_volume_header() {
  if (archive_format == FORMAT_POSIX) {
    off_t size = real_s_sizeleft;
    off_t offset = real_s_totsize - real_s_sizeleft;
    xheader_store("ZYN.volume.filename", &dummy, real_s_name.c_str());
    xheader_store("ZYN.volume.size", &dummy, &size);
    xheader_store("ZYN.volume.offset", &dummy, &offset);
  } else {
    zyn_add_multi_volume_header();
  }
}

// The ordinary member a pax volume continues with: readers that know
// nothing of volumes extract the rest of the data under this name.
void add_chunk_header() {
  tar_stat st;
  st.stored_name = real_s_name;
  st.file_name = xheader_format_name(&st, "%d/ZYNFileParts.%p/%f.%n", ++part_counter);
  st.stored_name = st.file_name;
  st.stat.st_mode = S_IFREG | 0644;
  st.stat.st_uid = getuid();
  st.stat.st_gid = getgid();
  st.stat.st_size = real_s_sizeleft;
  // Whole seconds: the part needs no extended header of its own.
  struct timespec t = {start_time.tv_sec, 0};
  st.mtime = st.atime = st.ctime = t;
  st.stat.st_mtim = st.stat.st_atim = st.stat.st_ctim = t;
  off_t block_ordinal = current_block_ordinal();
  block *header = start_header(&st);
  if (header) finish_header(&st, header, block_ordinal);
  tar_stat_destroy(&st);
}

void write_volume_headers() {
  xheader_destroy(&dummy.ext_header);
  if (volume_label_option) add_volume_label(false);
  if (!real_s_name.empty()) add_multi_volume_header();
  xheader_write_global(&dummy.ext_header);
  xheader_destroy(&dummy.ext_header);
  if (!real_s_name.empty() && archive_format == FORMAT_POSIX) add_chunk_header();
}

// One header in automatic mode, consumed.
bool read_header0(tar_stat *info) {
  tar_stat_destroy(info);
  tar_stat_init(info);
  block *header;
  if (read_header(&header, info, READ_AUTO) == HDR_SUCCESS) {
    set_next_block_after(header);
    return true;
  }
  error_msg(0, "This does not look like a tar archive");
  return false;
}

bool read_volume_headers() {
  block *b = current_block;
  switch (b->header.typeflag) {
    case XGLOBAL_TYPE: {
      tar_stat_destroy(&dummy);
      tar_stat_init(&dummy);
      block *header;
      // The global header's volume records take effect as it is read.
      if (read_header(&header, &dummy, READ_X_GLOBAL) != HDR_SUCCESS_EXTENDED) {
        error_msg(0, "This does not look like a tar archive");
        return false;
      }
      // Only a continuation is followed by its part header: a volume that
      // starts with a new member keeps that member.
      if (continued_file_name.empty()) break;
      switch (read_header(&header, &dummy, READ_AUTO)) {
        case HDR_SUCCESS:
          set_next_block_after(header);
          break;
        case HDR_FAILURE:
          break;
        default:
          error_msg(0, "This does not look like a tar archive");
          return false;
      }
      break;
    }
    case VOLHDR_TYPE:
      if (!read_header0(&dummy)) return false;
      volume_label = name_field(b->header.name, sizeof b->header.name);
      b = find_next_block();
      if (!b || b->header.typeflag != MULTIVOL_TYPE) break;
      [[fallthrough]];
    case MULTIVOL_TYPE:
      if (!read_header0(&dummy)) return false;
      continued_file_name = name_field(b->header.name, sizeof b->header.name);
      continued_file_size = uintmax_from_header(b->header.size, sizeof b->header.size);
      continued_file_offset =
          uintmax_from_header(b->oldzyn_header.offset, sizeof b->oldzyn_header.offset);
      break;
    default:
      break;
  }
  return true;
}

void match_label() {
  if (volume_label.empty()) {
    block *b = find_next_block();
    if (!b) fatal_msg(0, "Archive not labeled to match %s", quote(volume_label_option));
    if (b->header.typeflag == VOLHDR_TYPE) {
      volume_label = name_field(b->header.name, sizeof b->header.name);
    } else if (b->header.typeflag == XGLOBAL_TYPE && tar_checksum(b, true) == HDR_SUCCESS) {
      off_t size = off_from_header(b->header.size, sizeof b->header.size);
      std::size_t room = available_space_after(b) - BLOCKSIZE;
      xheader tmp;
      if (size >= 0 && static_cast<std::uintmax_t>(size) <= room) {
        // Looked at in place: the member loop reads the header again.
        tmp.buffer.assign(block_bytes(b), BLOCKSIZE + static_cast<std::size_t>(size));
        tmp.buffer.push_back('\0');
        tmp.size = BLOCKSIZE + static_cast<std::size_t>(size);
        tmp.has_buffer = true;
      } else {
        xheader_read(&tmp, b, size);
      }
      xheader_decode_global(&tmp);
      xheader_destroy(&tmp);
    }
  }
  if (volume_label.empty())
    fatal_msg(0, "Archive not labeled to match %s", quote(volume_label_option));
  if (!check_label_pattern(volume_label.c_str()))
    fatal_msg(0, "Volume %s does not match %s", quote_n(0, volume_label.c_str()),
              quote_n(1, volume_label_option));
}

}  // namespace

void volume_install() {
  volume_hook.read_volume_headers = read_volume_headers;
  volume_hook.write_volume_headers = write_volume_headers;
  volume_hook.write_label = write_label;
  volume_hook.match_label = match_label;
}
