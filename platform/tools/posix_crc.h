// CRC of the POSIX `cksum` utility: CRC-32 with the polynomial 0x04C11DB7,
// processed most significant bit first, initial value 0, followed by the byte
// count (least significant byte first, as few bytes as it takes) and a final
// complement.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarq::tools {

// Continues a running CRC register over `len` bytes (no length, no complement).
// Uses carry-less multiplication when the CPU has it, else slicing-by-8.
uint32_t PosixCrcUpdate(uint32_t crc, const unsigned char *data, size_t len);

// The portable table-driven path alone (used to cross-check the fast path).
uint32_t PosixCrcUpdateTable(uint32_t crc, const unsigned char *data, size_t len);

// Appends the length and complements: the value `cksum` prints.
uint32_t PosixCrcFinish(uint32_t crc, uint64_t length);

} // namespace tarq::tools
