#include "sim/sim_flash.h"

#include <algorithm>
#include <cstdint>

#include "libLinker/common/sha256.h"

void SimFlash::erasePage(uint32_t pageAddress) {
    if (mPages.erase(pageAddress / kSimFlashPageSize) != 0) {
        mChanged.insert(pageAddress / kSimFlashPageSize);
    }
    mCorrupt.erase(pageAddress / kSimFlashPageSize);
}

bool SimFlash::hasCorruptPage(uint32_t address, uint32_t length) const {
    const uint64_t first = address / kSimFlashPageSize;
    // Rounds up to the page after the last one touched: address 0x1FFF with length 2 gives first 1
    // and end 3, so pages 1 and 2. The 64-bit sum keeps a range near 4 GB from wrapping.
    const uint64_t end = (uint64_t{address} + length + kSimFlashPageSize - 1) / kSimFlashPageSize;
    for (uint32_t index : mCorrupt) {
        if (index >= first && index < end) return true;
    }
    return false;
}

SimFlash::Page& SimFlash::pageFor(uint32_t pageIndex) {
    auto& page = mPages[pageIndex];
    if (!page) {
        page = std::make_unique<Page>();
        // make_unique leaves the array zeroed, which would read as fully programmed flash.
        page->fill(0xFF);
    }
    return *page;
}

void SimFlash::program(uint32_t address, const uint8_t* data, size_t count) {
    uint32_t marked = UINT32_MAX;  // the page last marked changed
    for (size_t i = 0; i < count; ++i) {
        const uint32_t a = address + static_cast<uint32_t>(i);
        uint8_t& byte = pageFor(a / kSimFlashPageSize)[a % kSimFlashPageSize];
        if (a / kSimFlashPageSize != marked) mChanged.insert(marked = a / kSimFlashPageSize);
        byte &= data[i];
        if (byte != data[i]) mCorrupt.insert(a / kSimFlashPageSize);
    }
}

void SimFlash::preload(uint32_t address, const uint8_t* data, size_t count) {
    uint32_t marked = UINT32_MAX;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t a = address + static_cast<uint32_t>(i);
        pageFor(a / kSimFlashPageSize)[a % kSimFlashPageSize] = data[i];
        if (a / kSimFlashPageSize != marked) mChanged.insert(marked = a / kSimFlashPageSize);
    }
}

std::vector<uint32_t> SimFlash::takeChanged() {
    std::vector<uint32_t> out(mChanged.begin(), mChanged.end());
    mChanged.clear();
    std::sort(out.begin(), out.end());
    return out;
}

const uint8_t* SimFlash::pageBytes(uint32_t pageIndex) const {
    const auto it = mPages.find(pageIndex);
    return it == mPages.end() ? nullptr : it->second->data();
}

void SimFlash::loadPage(uint32_t pageAddress, const uint8_t* bytes) {
    std::copy_n(bytes, kSimFlashPageSize, pageFor(pageAddress / kSimFlashPageSize).begin());
}

void SimFlash::forEachSpan(
    uint32_t address, uint32_t length,
    const std::function<void(uint32_t done, const uint8_t* bytes, uint32_t n)>& fn) const {
    uint32_t done = 0;
    while (done < length) {
        const uint32_t a = address + done;
        const uint32_t offset = a % kSimFlashPageSize;
        const uint32_t n = std::min(length - done, kSimFlashPageSize - offset);
        const auto it = mPages.find(a / kSimFlashPageSize);
        fn(done, it != mPages.end() ? it->second->data() + offset : nullptr, n);
        done += n;
    }
}

std::vector<uint8_t> SimFlash::read(uint32_t address, uint32_t length) const {
    std::vector<uint8_t> out(length, 0xFF);
    forEachSpan(address, length, [&](uint32_t done, const uint8_t* bytes, uint32_t n) {
        if (bytes) std::copy_n(bytes, n, out.data() + done);
    });
    return out;
}

bool SimFlash::isPageErased(uint32_t pageAddress) const {
    const auto it = mPages.find(pageAddress / kSimFlashPageSize);
    if (it == mPages.end()) return true;
    return std::all_of(it->second->begin(), it->second->end(), [](uint8_t b) { return b == 0xFF; });
}

std::array<uint8_t, 32> SimFlash::sha256(uint32_t address, uint32_t length) const {
    // Page by page: a digest of the whole partition must not copy it.
    static const Page kErased = [] {
        Page page;
        page.fill(0xFF);
        return page;
    }();
    zorvel::digest::Sha256Hasher hasher;
    forEachSpan(address, length, [&](uint32_t, const uint8_t* bytes, uint32_t n) {
        hasher.update(bytes ? bytes : kErased.data(), n);
    });
    return hasher.finish();
}

void SimFlash::forEachWrittenPage(const std::function<void(uint32_t, const uint8_t*)>& fn) const {
    std::vector<uint32_t> written;
    for (const auto& entry : mPages) {
        const Page& page = *entry.second;
        if (std::any_of(page.begin(), page.end(), [](uint8_t b) { return b != 0xFF; })) {
            written.push_back(entry.first);
        }
    }
    // The map has no defined order; sorting makes equal contents come out in the same sequence.
    std::sort(written.begin(), written.end());
    for (uint32_t index : written) fn(index * kSimFlashPageSize, mPages.at(index)->data());
}
