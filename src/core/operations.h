// The main operations the driver dispatches to, and the services each
// operation's subsystem provides to the driver. Operations not built yet
// have placeholders in src/core/unbuilt.cpp that end with a clear error;
// whoever builds one removes its placeholder in the same change.
#pragma once

// Reading loop and the routines it hands members to (read/, extract/, compare/).
void read_and(void (*do_something)());
void list_archive();
void test_archive_label();
void extr_init();
void extract_archive();
void extract_finish();
void diff_init();
void diff_archive();

// Writing operations (write/).
void create_archive();
void update_archive();
void delete_archive_members();
void check_links();  // -l: report files whose links were not all archived

// Name list (names/).
void name_init();
void name_term();

// Volume number file (io/, multi-volume).
void init_volume_number();
void closeout_volume_number();

// --totals report (io/).
void print_total_stats();
void set_start_time();
void compute_duration();
