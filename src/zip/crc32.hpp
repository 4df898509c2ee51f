#pragma once
#include <cstdint>
#include <span>

namespace zip {

// CRC-32 as zip uses it (reflected, polynomial 0xEDB88320), continuing
// from `crc` (0 to start). Carry-less multiplication where the processor
// has it: the table-driven version costs a tenth of extraction time.
std::uint32_t crc32(std::uint32_t crc, std::span<const std::uint8_t> data);

}  // namespace zip
