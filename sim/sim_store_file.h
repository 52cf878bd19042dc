#pragma once
// The store file's bytes on disk: a whole read, and an atomic replace (a reader sees the old
// file or the new one, never a mix). Reasons are texts that follow "store file 'PATH' ".

#include <cstdint>
#include <string>
#include <vector>

enum class StoreFileRead { Read, Missing, Refused };

StoreFileRead readStoreFile(const std::string& path, std::vector<uint8_t>& bytes,
                            std::string& reason);
bool replaceStoreFile(const std::string& path, const std::vector<uint8_t>& bytes,
                      std::string& reason);
