#pragma once
// The flash of one simulated device (one storage type of one role). It behaves as NOR flash does:
// every byte starts erased (0xFF), an erase sets a whole 4 KB page back to 0xFF, and programming
// can only clear bits (new = old AND data), so a program into a page that was not erased shows
// up in the digest. Only pages that were ever programmed take memory.
//
// A program that cannot leave a byte holding what it wrote (the old byte lacked a bit the new one
// has: it was not erased) marks the byte's page corrupt until the page is erased again; the
// device's integrity check fails while its partition has a corrupt page. Rewriting the bytes a
// page already holds (a resent program) corrupts nothing. The marks are not kept in store files.
//
// Not thread-safe: the owning SimDevice serialises every call under its mutex.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

constexpr uint32_t kSimFlashPageSize = 0x1000;

class SimFlash {
  public:
    explicit SimFlash(uint32_t size) : mSize(size) {}

    uint32_t size() const { return mSize; }
    // Pages that take memory (written at some time, perhaps all 0xFF again).
    size_t pageCount() const { return mPages.size(); }
    // True when [address, address + length) lies inside the flash (an empty range at the end too).
    bool contains(uint32_t address, uint32_t length) const {
        return address <= mSize && length <= mSize - address;
    }

    // Sets the page that starts at pageAddress (4 KB aligned, inside the flash) to 0xFF.
    void erasePage(uint32_t pageAddress);
    // new = old AND data for each byte; the range must lie inside the flash.
    void program(uint32_t address, const uint8_t* data, size_t count);
    // Stores bytes as they are (not AND-ed): the factory contents a device starts with.
    void preload(uint32_t address, const uint8_t* data, size_t count);
    // Stores one whole page as it is; pageAddress is 4 KB aligned and inside the flash.
    void loadPage(uint32_t pageAddress, const uint8_t* bytes);
    // Every byte erased again; forgets the changed pages too (the store holds this state).
    void clear() {
        mPages.clear();
        mCorrupt.clear();
        mChanged.clear();
    }
    // The indices of the pages erased, programmed or preloaded since the last call, in order
    // (loadPage counts as no change: it restores what the store holds).
    std::vector<uint32_t> takeChanged();
    // The page's bytes, or null when it is erased and takes no memory.
    const uint8_t* pageBytes(uint32_t pageIndex) const;
    // A page of [address, address + length) is marked corrupt.
    bool hasCorruptPage(uint32_t address, uint32_t length) const;

    std::vector<uint8_t> read(uint32_t address, uint32_t length) const;
    // Every byte of the page is 0xFF.
    bool isPageErased(uint32_t pageAddress) const;
    // SHA-256 (FIPS 180-4) of the range, as the device computes it for a digest query.
    std::array<uint8_t, 32> sha256(uint32_t address, uint32_t length) const;
    // fn(pageAddress, its kSimFlashPageSize bytes) for every page that holds a byte other than
    // 0xFF, in address order.
    void forEachWrittenPage(const std::function<void(uint32_t, const uint8_t*)>& fn) const;

  private:
    // Calls fn for each run of [address, address + length) within one page, in order: done bytes
    // before it, the run's bytes (null where the page was never written: erased) and its length.
    void forEachSpan(
        uint32_t address, uint32_t length,
        const std::function<void(uint32_t done, const uint8_t* bytes, uint32_t n)>& fn) const;
    using Page = std::array<uint8_t, kSimFlashPageSize>;
    Page& pageFor(uint32_t pageIndex);

    uint32_t mSize;
    std::unordered_map<uint32_t, std::unique_ptr<Page>> mPages;  // by page index; absent = erased
    std::unordered_set<uint32_t> mCorrupt;                       // page indices
    std::unordered_set<uint32_t> mChanged;  // page indices changed since takeChanged()
};
