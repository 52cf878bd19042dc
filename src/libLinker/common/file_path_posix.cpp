/*
 * Builds the path from the bytes unchanged, without any decoding.
 */
#include "libLinker/common/file_path.h"

namespace zorvel::platform {

std::filesystem::path filePath(const std::string& bytes) { return std::filesystem::path(bytes); }

}  // namespace zorvel::platform
