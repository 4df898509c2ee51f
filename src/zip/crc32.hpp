#pragma once
#include <cstdint>
#include <span>

namespace zip {

// CRC-32 as zip uses it (reflected, polynomial 0xEDB88320), continuing
// from `crc` (0 to start). Carry-less multiplication where the processor
// has it: the table-driven version costs a tenth of extraction time.
std::uint32_t crc32(std::uint32_t crc, std::span<const std::uint8_t> data);

// The CRC-32 of two pieces of data one after the other, from each one's
// CRC-32 and the second one's length.
std::uint32_t crc32_combine(std::uint32_t first, std::uint32_t second, std::uint64_t second_size);

}  // namespace zip
