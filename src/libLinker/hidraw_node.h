#pragma once
// Whether a path names a Linux hidraw node, from sysfs alone: a character device whose number
// the kernel lists under /sys/class/hidraw. Nothing is opened (opening has side effects on some
// devices). Header-only so that the tool refuses the same paths as the library, before either
// opens them.

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace zorvel {

inline bool isHidrawNode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const unsigned maj = major(st.st_rdev), min = minor(st.st_rdev);
    char link[64];
    std::snprintf(link, sizeof link, "/sys/dev/char/%u:%u", maj, min);
    char resolved[PATH_MAX];
    if (!realpath(link, resolved)) return false;
    const std::string node(resolved);
    const std::string name = node.substr(node.rfind('/') + 1);
    std::ifstream dev("/sys/class/hidraw/" + name + "/dev");
    std::string number;
    return std::getline(dev, number) && number == std::to_string(maj) + ":" + std::to_string(min);
}

}  // namespace zorvel
