// The headers that tie the volumes of a multi-volume archive together and
// the volume labels: written and read with the header writer and reader,
// which the record buffer below cannot reach, so that the buffer's volume
// switch calls them through the hooks installed here.
#pragma once

// Install the hooks of src/io/volume.h; the driver calls it once at start.
void volume_install();
