// Pax extended headers: the per-member accumulator of keyword records and
// the routines that read, decode and write them.
#pragma once

#include <cstddef>
#include <string>

// Collects a member's extended-header records while its header is built, or
// holds the raw data of an 'x'/'g' member after it was read.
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

void xheader_destroy(xheader *xhdr);
