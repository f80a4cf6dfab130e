// Append, update and concatenate: read the archive to its end, turn the
// record buffer round so that writing starts where the end-of-archive
// marker was, add the new members and end the archive again. Nothing
// before the old end is ever overwritten, so a run that fails part-way
// leaves every earlier member readable.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "lib/deckio.h"
#include "lib/diag.h"
#include "src/io/confirm.h"
#include "src/core/options.h"
#include "src/io/buffer.h"
#include "src/names/names.h"
#include "src/pax/xheader.h"
#include "src/core/numbers.h"
#include "src/read/reader.h"
#include "src/sparse/sparse.h"
#include "src/write/create.h"
#include "src/write/modify.h"
#include "util/quotearg.h"
#include "util/savedir.h"

off_t member_stored_size(const block *header, const tar_stat *st) {
  if (header->header.typeflag == DIRTYPE) return 0;
  return st->sparse ? st->stored_size : st->stat.st_size;
}

namespace {

// Update: the member matched a name; decide whether that name still
// needs dumping.
void update_check_name(name_entry *entry) {
  chdir_do(entry->change_dir);
  const char *file_name = current_stat_info.file_name.c_str();
  struct stat s;
  int r = dereference_option ? stat(file_name, &s) : lstat(file_name, &s);
  if (r != 0) return;  // dumping it will report the problem
  if (S_ISDIR(s.st_mode)) {
    std::string entries;
    if (!read_dir_entries(file_name, &entries, sort_option)) {
      savedir_error(file_name);
      return;
    }
    // The directory's entries are judged one by one against their own
    // members; the directory itself is not stored again.
    for (const char *p = entries.c_str(); *p; p += std::strlen(p) + 1)
      addname(new_name(file_name, p).c_str(), entry->change_dir, false, nullptr);
    remname(entry);
    std::unique_ptr<name_entry> owner(entry);
  } else if (tar_timespec_cmp(s.st_mtim, current_stat_info.mtime) <= 0) {
    // The archive already holds a copy at least as new.
    remname(entry);
    std::unique_ptr<name_entry> owner(entry);
  }
}

// Read the existing archive to its end. A seekable archive is passed from
// header to header without reading member data.
void scan_to_end() {
  enum read_header status = HDR_UNREAD;
  for (;;) {
    enum read_header prev_status = status;
    tar_stat_destroy(&current_stat_info);
    status = read_header(&current_header, &current_stat_info, READ_AUTO);
    switch (status) {
      case HDR_SUCCESS: {
        decode_header(current_header, &current_stat_info, &current_format, false);
        archive_format = current_format;
        if (subcommand_option == SUBCOMMAND_UPDATE) {
          // The member is looked up by its name as stored.
          std::string stored = current_stat_info.file_name;
          if (name_entry *entry = name_scan(stored.c_str())) update_check_name(entry);
        }
        skip_member();
        continue;
      }
      case HDR_ZERO_BLOCK:
        // Writing starts at this block: read_header left it unconsumed.
        return;
      case HDR_END_OF_FILE:
        return;
      case HDR_FAILURE:
        set_next_block_after(current_header);
        report_bad_header(prev_status);
        continue;
      default:
        std::abort();
    }
  }
}

// Where the turned-round buffer writes when the old archive ran to the end
// of the file without an end-of-archive marker: right after its last whole
// block, so that a trailing fragment of a block is overwritten rather than
// left between the old members and the new.
void position_after_last_block() {
  if (deck_is_remote_fd(archive) || !S_ISREG(archive_stat.st_mode)) return;
  off_t end = current_block_ordinal() * static_cast<off_t>(BLOCKSIZE);
  if (decklseek(archive, end, SEEK_SET) != end) seek_error_details(archive_name(), end);
}

// Concatenation copies another archive's members through the record buffer
// in place, reading the file straight into the blocks. The other archive's
// headers are followed so that its zero blocks are left out: those at its
// end, and those inside an archive that was itself made by joining
// archives, whose later members are copied too. What follows the last
// zero blocks without being a header is not copied.
class archive_copier {
 public:
  archive_copier(const char *path, int fd, off_t size) : path_(path), fd_(fd), size_(size) {}

  void run() {
    while (block *b = read_block()) {
      enum read_header status = tar_checksum(b, true);
      if (status == HDR_ZERO_BLOCK) {
        b = after_zero_blocks();
        if (!b || tar_checksum(b, true) != HDR_SUCCESS) return;
        status = HDR_SUCCESS;
      }
      set_next_block_after(b);
      if (status != HDR_SUCCESS) {
        // Not a header we can follow: keep the rest of the file as it is
        // rather than lose any of it.
        copy_data(-1);
        return;
      }
      if (!copy_member(b)) return;
    }
  }

 private:
  // Copy the rest of a member whose header b was just copied; false when
  // the file ended.
  bool copy_member(const block *b) {
    char type = b->header.typeflag;
    off_t size = off_from_header(b->header.size, sizeof b->header.size);
    if (size < 0) size = 0;
    if (type == XHDR_TYPE || type == SOLARIS_XHDR_TYPE) {
      // Its records may give the next member's real size.
      ext_.assign(b->buffer, BLOCKSIZE);
      collect_ = &ext_;
      bool ok = copy_data(size);
      collect_ = nullptr;
      return ok;
    }
    if (type == LONGNAME_TYPE || type == LONGLINK_TYPE || type == XGLOBAL_TYPE)
      return copy_data(size);

    tar_stat st;
    st.stat.st_size = type == LNKTYPE ? 0 : size;
    st.stored_size = st.stat.st_size;
    bool extended = !ext_.empty();
    if (extended) {
      st.ext_header.size = ext_.size();
      st.ext_header.buffer = std::move(ext_);
      st.ext_header.buffer.push_back('\0');
      st.ext_header.has_buffer = true;
      ext_.clear();
      xheader_decode(&st);
    }
    archive_format_t format = detect_header_format(b, extended);
    bool map_extended = false;
    if (type == SPARSE_TYPE &&
        (format == FORMAT_OLDZYN || format == FORMAT_ZYN || format == FORMAT_STAR)) {
      st.sparse = true;
      map_extended = format == FORMAT_STAR ? b->star_in_header.isextended != 0
                                           : b->oldzyn_header.isextended != 0;
    } else if (format == FORMAT_POSIX) {
      // Also a member whose map records failed: its header's size is
      // still the length of its data.
      st.sparse = sparse_member_p(b, format, &st);
    }
    off_t data = member_stored_size(b, &st);
    tar_stat_destroy(&st);
    // The sparse map's extension blocks come before the data.
    while (map_extended) {
      block *e = read_block();
      if (!e) return false;
      map_extended = e->sparse_header.isextended != 0;
      set_next_block_after(e);
    }
    return copy_data(data);
  }

  // The first block after a run of zero blocks, read into the place of
  // the zero blocks (none of which is committed); null at the end of the
  // file.
  block *after_zero_blocks() {
    while (block *b = read_block())
      if (tar_checksum(b, true) != HDR_ZERO_BLOCK) return b;
    return nullptr;
  }

  // The next block of the archive being written with the next block of
  // the other archive read into it (not yet committed); null at the end
  // of the file, where a trailing fragment of a block is dropped.
  block *read_block() {
    block *b = find_next_block();
    return read_fully(b->buffer, BLOCKSIZE) == BLOCKSIZE ? b : nullptr;
  }

  // Copy bytes of member data (-1: the rest of the file), padded to whole
  // blocks; false when the file ended first.
  bool copy_data(off_t bytes) {
    off_t left = bytes < 0 ? size_ - offset_ : bytes;
    while (left > 0) {
      block *b = find_next_block();
      std::size_t space = available_space_after(b);
      std::size_t chunk = static_cast<off_t>(space) < left ? space : static_cast<std::size_t>(left);
      std::size_t padded = (chunk + BLOCKSIZE - 1) / BLOCKSIZE * BLOCKSIZE;
      // The padding of the last block is read too: the other archive
      // holds whole blocks.
      std::size_t got = read_fully(b->buffer, padded);
      if (got > chunk) got = chunk;
      if (got < chunk && bytes >= 0) {
        if (offset_ < size_) {
          off_t missing = size_ - offset_;
          fatal_msg(0, missing == 1 ? "%s: File shrank by %s byte" : "%s: File shrank by %s bytes",
                    quotearg_colon(path_), std::to_string(missing).c_str());
        }
        // The other archive is cut short inside a member: what it has is
        // kept, the member's missing part reads as zeros.
        error_msg(0, "%s: Unexpected EOF in archive", quotearg_colon(path_));
      }
      if (got == 0) return false;
      padded = got < chunk ? (got + BLOCKSIZE - 1) / BLOCKSIZE * BLOCKSIZE : padded;
      std::memset(block_bytes(b) + got, 0, padded - got);
      if (collect_) collect_->append(b->buffer, got);
      set_next_block_after(b + (padded - 1) / BLOCKSIZE);
      if (got < chunk) return false;
      left -= static_cast<off_t>(chunk);
    }
    return true;
  }

  std::size_t read_fully(char *buf, std::size_t count) {
    std::size_t got = 0;
    while (got < count) {
      ssize_t n = read(fd_, buf + got, count - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        read_fatal_details(path_, offset_, count - got);
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
      offset_ += n;
    }
    return got;
  }

  const char *path_;
  int fd_;
  off_t size_;
  off_t offset_ = 0;
  std::string ext_;                // the pending 'x' header, block and data
  std::string *collect_ = nullptr; // where data being copied is also kept
};

}  // namespace

void append_file(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    open_error(path);
    return;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    stat_error(path);
  } else if (sys_file_is_archive(&st)) {
    // Copying the archive onto itself would never reach its end.
    WARNOPT(WARN_IGNORE_ARCHIVE, 0, "%s: file is the archive; not dumped", quotearg_colon(path));
  } else {
    archive_copier(path, fd, st.st_size).run();
  }
  if (close(fd) != 0) close_error(path);
}

void update_archive() {
  name_gather();
  open_archive(ACCESS_MODE_UPDATE);
  // Stepping from header to header: member data is never read.
  seekable_archive = seek_option != 0 && !deck_is_remote_fd(archive) &&
                     S_ISREG(archive_stat.st_mode);
  scan_to_end();
  seekable_archive = false;
  // New members follow the format of the last one, and star is read
  // only: refused before anything is written.
  if (archive_format == FORMAT_STAR && subcommand_option != SUBCOMMAND_CAT)
    fatal_msg(0, "Cannot update %s archives", "star");

  bool ended_at_eof = hit_eof;
  reset_eof();
  if (ended_at_eof) position_after_last_block();
  // Unless the old archive ended at the end of the medium, the next flush
  // backs up over the record just read and writes it again, from the old
  // end-of-archive block on with new members.
  if (access_mode == ACCESS_MODE_READ) {
    time_to_start_writing = true;
    // The last record read may be short (an archive written with a
    // smaller blocking factor, or by another program): the new members
    // continue it up to a whole record, which is written back over the
    // bytes actually read.
    record_end = record_start + blocking_factor;
  }
  output_start = current_block;

  // A global extended header goes before the first new member, never
  // over the old ones.
  if (archive_format == FORMAT_POSIX) write_global_extended_header();

  while (const name_entry *p = name_from_list()) {
    const char *name = p->name.c_str();
    if (excluded_name(name)) continue;
    if (interactive_option && !confirm("add", name)) continue;
    if (subcommand_option == SUBCOMMAND_CAT)
      append_file(name);
    else
      dump_file(name, true, 0);
  }

  write_eot();
  // dump_file queued each added file under --remove-files; they go once
  // the archive is safely closed.
  finish_writing_archive();
  names_notfound();
}
