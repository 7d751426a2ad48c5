// A fuzzing entry point: reads any bytes as every record that the program reads, and writes back
// whatever reads. It must never crash, hang or leak, whatever the bytes.
#pragma once

#include <string_view>

namespace corvella_desktop::records {

// How many of the records read the bytes successfully.
int read_every_record(std::string_view bytes);

}  // namespace corvella_desktop::records
