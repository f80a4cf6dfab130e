// Header reader and member loop (being built).
#include "src/read/reader.h"

std::string recent_long_name;
std::size_t recent_long_name_blocks = 0;
std::string recent_long_link;
std::size_t recent_long_link_blocks = 0;
std::unique_ptr<block> recent_global_header;

enum read_header read_header(block **, tar_stat *, read_header_mode) { return HDR_END_OF_FILE; }
void decode_header(block *, tar_stat *, archive_format_t *, bool) {}
bool transform_member_name(std::string *, int) { return false; }
void skip_member() {}
void skip_file(off_t) {}
