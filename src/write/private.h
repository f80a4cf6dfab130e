// Helpers shared by the writer's own files.
#pragma once

#include <string>

// Apply --transform to a stored name of the given kind (XFORM_*). Names are
// stored as found until name transformations exist.
void write_transform_name(std::string *name, int kind);
