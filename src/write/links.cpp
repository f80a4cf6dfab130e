// Hard links stored once (the table of multiply-linked files) and the
// exclusion tags that keep a directory's contents out of the archive.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include "lib/diag.h"
#include "lib/safer_name.h"
#include "src/core/options.h"
#include "src/io/buffer.h"
#include "src/read/reader.h"
#include "src/write/create.h"
#include "src/names/transform.h"
#include "util/quotearg.h"

namespace {

struct link_key {
  dev_t device;
  ino_t inode;
  bool operator==(const link_key &other) const {
    return device == other.device && inode == other.inode;
  }
};

struct link_key_hash {
  std::size_t operator()(const link_key &key) const {
    return static_cast<std::size_t>(key.inode ^ key.device);
  }
};

struct link_entry {
  std::uint64_t links_left;  // links not yet stored
  std::string name;          // the first member's name, as a link target
};

// Lives for the whole run; created on first insertion.
std::unique_ptr<std::unordered_map<link_key, link_entry, link_key_hash>> link_table;

struct exclusion_tag {
  std::string name;
  exclusion_tag_type type;
  exclusion_tag_predicate predicate;
};

// Newest first: the tag given last is tested first.
std::vector<exclusion_tag> exclusion_tags;  // stored oldest first, scanned backwards
bool exclusion_tags_loaded = false;
std::string tag_path;  // dirname, '/', tag name; grows, never shrinks

constexpr char CACHEDIR_SIGNATURE[] = "Signature: 8a477f597d28d172789f06886806bc55";

// The option decoder records the tags in command-line order; they become
// the tag list on first use.
void load_exclusion_tag_options() {
  if (exclusion_tags_loaded) return;
  exclusion_tags_loaded = true;
  for (const auto &opt : exclusion_tag_options)
    add_exclusion_tag(opt.name.c_str(), static_cast<exclusion_tag_type>(opt.kind),
                      opt.cachedir ? cachedir_file_p : nullptr);
}

}  // namespace

void file_count_links(tar_stat *st) {
  if (hard_dereference_option || st->stat.st_nlink <= 1) return;
  std::string name = st->stored_name;
  transform_name(&name, XFORM_HARDLINK_TARGET);
  if (!link_table) link_table = std::make_unique<decltype(link_table)::element_type>();
  auto [it, inserted] = link_table->emplace(link_key{st->stat.st_dev, st->stat.st_ino},
                                           link_entry{st->stat.st_nlink, std::move(name)});
  // A file already in the table is always stored as a link to it first.
  if (!inserted) std::abort();
  it->second.links_left--;
}

bool dump_hard_link(tar_stat *st) {
  if (!link_table || (st->stat.st_nlink <= 1 && !remove_files_option)) return false;
  auto it = link_table->find(link_key{st->stat.st_dev, st->stat.st_ino});
  if (it == link_table->end()) return false;

  link_entry &entry = it->second;
  const char *target = safer_name_suffix(entry.name.c_str(), true, absolute_names_option);
  entry.links_left--;
  off_t block_ordinal = current_block_ordinal();
  st->link_name = target;
  if (st->link_name.size() > name_field_size() && !write_long_link(st)) return true;

  st->stat.st_size = 0;
  block *header = start_header(st);
  if (!header) return false;
  tar_copy_str(header->header.linkname, st->link_name.c_str(), sizeof header->header.linkname);
  header->header.typeflag = LNKTYPE;
  finish_header(st, header, block_ordinal);
  if (remove_files_option) queue_deferred_unlink(st->stored_name.c_str(), false);
  return true;
}

void check_links() {
  if (!link_table) return;
  for (const auto &[key, entry] : *link_table)
    if (entry.links_left != 0)
      warn_msg(0, "Missing links to %s.", quote(entry.name.c_str()));
}

void add_exclusion_tag(const char *name, exclusion_tag_type type,
                       exclusion_tag_predicate predicate) {
  exclusion_tags.push_back(exclusion_tag{name, type, predicate});
}

exclusion_tag_type check_exclusion_tags(const char *dirname, const char **tag_file_name) {
  load_exclusion_tag_options();
  if (exclusion_tags.empty()) return EXCLUSION_TAG_NONE;
  tag_path.assign(dirname);
  if (tag_path.empty() || tag_path.back() != '/') tag_path.push_back('/');
  std::size_t dirlen = tag_path.size();
  for (auto tag = exclusion_tags.rbegin(); tag != exclusion_tags.rend(); ++tag) {
    tag_path.resize(dirlen);
    tag_path.append(tag->name);
    if (access(tag_path.c_str(), F_OK) == 0 &&
        (!tag->predicate || tag->predicate(tag_path.c_str()))) {
      if (tag_file_name) *tag_file_name = tag->name.c_str();
      return tag->type;
    }
  }
  return EXCLUSION_TAG_NONE;
}

bool cachedir_file_p(const char *path) {
  int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  constexpr std::size_t len = sizeof CACHEDIR_SIGNATURE - 1;
  char buf[len];
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = read(fd, buf + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  return got == len && std::memcmp(buf, CACHEDIR_SIGNATURE, len) == 0;
}

void exclusion_tag_warning(const char *dirname, const char *tagname, const char *message) {
  if (verbose_option)
    WARNOPT(WARN_CACHEDIR, 0, "%s: contains a cache directory tag %s; %s",
            quotearg_colon(dirname), quote_n(1, tagname), message);
}
