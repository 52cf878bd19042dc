#include "image_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "tool_platform.h"

namespace zfota {

std::optional<Failure> checkInputFile(const std::string& path, const std::string& what,
                                      uint64_t* size) {
    namespace fs = std::filesystem;
    if (path.empty()) return Failure{ExitCode::BadInput, "no " + what + " file given"};
    // The path is UTF-8 on every platform (the tool's arguments are).
    const fs::path file = fs::u8path(path);
    std::error_code ec;
    const fs::file_status st = fs::status(file, ec);
    if (st.type() == fs::file_type::not_found)
        return Failure{ExitCode::BadInput, what + " '" + path + "' does not exist: check the path"};
    if (ec)
        return Failure{ExitCode::BadInput,
                       "cannot read " + what + " '" + path + "': " + ec.message()};
    if (!fs::is_regular_file(st))
        return Failure{ExitCode::BadInput, what + " '" + path + "' is not a regular file"};
    const uintmax_t bytes = fs::file_size(file, ec);
    if (ec)
        return Failure{ExitCode::BadInput,
                       "cannot read " + what + " '" + path + "': " + ec.message()};
    // Open it for real: permission bits alone do not tell (root, ACLs, network file systems).
    std::FILE* f = openFile(path, "rb");
    if (!f)
        return Failure{ExitCode::BadInput,
                       "cannot read " + what + " '" + path + "': " + std::strerror(errno)};
    char byte;
    const size_t n = std::fread(&byte, 1, 1, f);
    const bool failed = std::ferror(f) != 0;
    const int readErrno = errno;
    std::fclose(f);
    if (failed)
        return Failure{ExitCode::BadInput,
                       "cannot read " + what + " '" + path + "': " + std::strerror(readErrno)};
    if (bytes == 0 || n == 0) return Failure{ExitCode::BadInput, what + " '" + path + "' is empty"};
    if (size) *size = static_cast<uint64_t>(bytes);
    return std::nullopt;
}

std::optional<std::string> imageSizeWarning(const std::string& path, const std::string& what,
                                            uint64_t size) {
    constexpr uint64_t kPage = 4096;
    if (size >= kPage && size % kPage == 0) return std::nullopt;
    return "the " + what + " '" + path + "' (" + std::to_string(size) + " bytes) is " +
           (size < kPage ? std::string("smaller than one 4 KiB page")
                         : std::string("not a whole number of 4 KiB pages")) +
           ": firmware images are built in whole pages, so check that it is the right, complete "
           "file (the last page is filled up with 0xFF)";
}

}  // namespace zfota
