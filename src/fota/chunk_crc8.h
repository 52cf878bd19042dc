#pragma once
#include <cstddef>
#include <cstdint>

// Checksum of a program chunk: CRC-8, polynomial 0x31, initial 0, input MSB first, output
// reflected, no final XOR ("123456789" -> 0x45, "abc" -> 0x95, 256 x 0xFF -> 0xB4).
uint8_t chunkCrc8(const uint8_t* bytes, size_t count);
