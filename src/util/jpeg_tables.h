// A check stb_image needs in front of it: its JPEG decoder reads a Huffman table that the file
// never defined as if it had been (uninitialised memory, indexes out of bounds). Damaged and
// hostile files are refused here before it sees them.
#pragma once

#include <string_view>

namespace torvane {

// False when a scan uses a Huffman table no earlier DHT segment defined (a first DC scan its DC
// table, an AC scan its AC table, a sequential scan both), when a table holds more than 256
// codes, or when the marker structure up to the last scan is broken. Bytes that are not a JPEG pass: other decoders judge them.
bool jpeg_scans_have_tables(std::string_view bytes);

}  // namespace torvane
