#pragma once
// File names given to the library are byte strings. This turns one into the system's path: the
// bytes themselves on Linux; on Windows UTF-8 when they are valid UTF-8, else the ANSI code page.

#include <filesystem>
#include <string>

namespace zorvel::platform {

std::filesystem::path filePath(const std::string& bytes);

}  // namespace zorvel::platform
