// The operating system's cryptographic random source (getrandom). There is no fallback: a
// source that fails ends the process, since keys and tokens must never come from anything weaker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace torvane {

// Fills `out` entirely. Interrupted and partial reads are retried; any other failure aborts.
void random_bytes(std::span<std::uint8_t> out);
std::string random_bytes(std::size_t count);

// A random (version 4) UUID in lowercase 8-4-4-4-12 form.
std::string uuid_v4();

}  // namespace torvane
