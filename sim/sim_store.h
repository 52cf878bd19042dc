#pragma once
// The store file of a simulated device (knob store=PATH): what a product keeps when it is powered
// off — per part (the headset or agent, then the partner), its flash, its FOTA state and its
// version — so that a device made by the next process continues where the last one stopped.
//
// Format 2 (little-endian), written in place so that a save costs what changed:
// - at 0 the header: the magic "ZSIMSTOR", a u16 format version, the model, the part count, the
//   flash size per storage type, per part its role and partition (id, storage type, address,
//   length), and a CRC-32 of the header;
// - at 1024 and 2048 two state records, each a CRC-32, a u16 length, a u64 generation and per
//   part its FOTA state and version text: the record of the highest valid generation is the
//   store's state;
// - from 4096 page slots of 32 + 4096 bytes, two per page (a pair, slots 2k and 2k + 1): a header
//   (CRC-32 of the header, u64 generation, storage type, erased flag, part, page address,
//   CRC-32 of the bytes) and the page's bytes (left out for an erased page). A page holds what
//   its pair's slot of the highest generation not above the state's holds; pages without a slot
//   are erased.
//
// A save writes each page changed since the last one into the slot of its pair that does not
// hold the page's current bytes, then (once those writes are in the file) the state record not
// holding the current state, with the next generation. A process killed at any moment leaves a
// store whose state is the last whole save: the slots of a save cut short have a generation
// above the state's and are ignored, and cleared when the store is next opened. The store is
// made whole by writing a new file next to it and renaming it over the path. The file is named
// exactly as given: no directory is made and a symbolic link in its place is refused rather
// than followed. While a device uses the store it holds the store's lock (a file PATH.lock
// beside it), so that a second process opening the same store is refused instead of overwriting
// the first one's flash. Stores of format 1 (the whole state rewritten on every save) are
// refused naming their version.
//
// Not thread-safe: the owning SimDevice calls it under its mutex.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "sim/sim_device_config.h"
#include "sim/sim_part.h"
#include "sim/sim_store_file.h"

class SimStore {
  public:
    enum class Loaded {
        Missing,   // no file: the parts are left as they are (a fresh device)
        Restored,  // the parts now hold what the file holds
        Refused,   // unreadable, corrupt or made for another device; the parts are untouched
    };

    // A whole store of the persistent state of parts (agent first, then the partner where
    // there is one).
    static std::vector<uint8_t> encode(SimModel model, uint32_t flashSize,
                                       const std::vector<const SimPart*>& parts);
    // Replaces the flash, FOTA state and version of parts with what bytes hold, once every byte
    // of them has been checked; on failure returns false with the reason and touches nothing.
    // The model, flash size and each part's role and partition must match those given.
    static bool decode(const std::vector<uint8_t>& bytes, SimModel model, uint32_t flashSize,
                       const std::vector<SimPart*>& parts, std::string& error);

    // Sets every checksum of a store to match what it holds (for the fuzz target, which edits
    // stores past their checksums).
    static void reseal(std::vector<uint8_t>& bytes);

    // Reads the file at path into parts (see decode), and writes nothing. error names the file
    // and the reason.
    static Loaded load(const std::string& path, SimModel model, uint32_t flashSize,
                       const std::vector<SimPart*>& parts, std::string& error);

    // The store of a device: restores parts from the file at path (loaded Restored), or makes
    // the file from parts (loaded Missing). Null, with error, when the file is refused or cannot
    // be written.
    static std::unique_ptr<SimStore> open(const std::string& path, SimModel model,
                                          uint32_t flashSize, const std::vector<SimPart*>& parts,
                                          Loaded& loaded, std::string& error);
    // Writes what changed in parts since the last save (their flash pages, their states and
    // versions). A save that fails changes nothing the file loads as, and the next one writes
    // its pages again.
    bool save(const std::vector<SimPart*>& parts, std::string& error);
    // Bytes this store handed to the file since it was opened (making it included).
    uint64_t bytesWritten() const { return mBytesWritten; }

    // Where each page's slots are and which generation the file is at.
    struct Layout {
        struct Pair {
            uint64_t index;
            uint8_t current;  // the slot (0 or 1) holding the page's bytes
        };
        uint64_t generation = 0;
        uint8_t stateRecord = 0;  // the state record holding the current state
        std::map<std::tuple<uint8_t, uint8_t, uint32_t>, Pair> pages;  // by part, storage, page
        std::vector<uint64_t> freePairs;
        uint64_t pairCount = 0;
        std::vector<uint64_t> staleSlots;  // slots of a save cut short
    };

    // Takes the store's lock across processes, held by the returned object (null, with error
    // naming the file and its holder, when another process holds it).
    static std::unique_ptr<StoreFileLock> lock(const std::string& path, std::string& error);

    // One live device per store file in a process: two would overwrite each other's saves.
    // claim() is false when the path is already claimed.
    static bool claim(const std::string& path);
    static void release(const std::string& path);

  private:
    SimStore(std::string path, std::unique_ptr<StoreFileWriter> writer, Layout layout)
        : mPath(std::move(path)), mWriter(std::move(writer)), mLayout(std::move(layout)) {}
    bool write(uint64_t offset, const std::vector<uint8_t>& bytes, std::string& error);

    std::string mPath;
    std::unique_ptr<StoreFileWriter> mWriter;
    Layout mLayout;
    std::set<std::tuple<uint8_t, uint8_t, uint32_t>> mPending;  // pages not in the file yet
    uint64_t mBytesWritten = 0;
};
