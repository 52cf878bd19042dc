#pragma once
// The store file of a simulated device (knob store=PATH): what a product keeps when it is powered
// off — per part (the headset or agent, then the partner), its flash, its FOTA state and its
// version — so that a device made by the next process continues where the last one stopped.
//
// Format (little-endian): the magic "ZSIMSTOR", a u16 format version, the model, the part count
// and the flash size per storage type; per part its role, partition (id, storage type, address,
// length), FOTA state, version text and the count of pages that follow, each as storage type,
// page address and 4096 bytes (pages not listed are erased); last a CRC-32 of all that precedes.
//
// A save writes a new file next to the store and renames it over the store, so a process killed
// at any moment leaves either the old or the new file. The file is named exactly as given: no
// directory is made and a symbolic link in its place is refused rather than followed. While a
// device uses the store it holds the store's lock (a file PATH.lock beside it), so that a second
// process opening the same store is refused instead of overwriting the first one's flash.
//
// Not thread-safe: the owning SimDevice calls it under its mutex.

#include <cstdint>
#include <memory>
#include <string>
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

    // The persistent state of parts (agent first, then the partner where there is one).
    static std::vector<uint8_t> encode(SimModel model, uint32_t flashSize,
                                       const std::vector<const SimPart*>& parts);
    // Replaces the flash, FOTA state and version of parts with what bytes hold, once every byte
    // of them has been checked; on failure returns false with the reason and touches nothing.
    // The model, flash size and each part's role and partition must match those given.
    static bool decode(const std::vector<uint8_t>& bytes, SimModel model, uint32_t flashSize,
                       const std::vector<SimPart*>& parts, std::string& error);

    // Reads the file at path into parts (see decode). error names the file and the reason.
    static Loaded load(const std::string& path, SimModel model, uint32_t flashSize,
                       const std::vector<SimPart*>& parts, std::string& error);
    // Replaces the file at path with bytes, atomically.
    static bool save(const std::string& path, const std::vector<uint8_t>& bytes,
                     std::string& error);

    // Takes the store's lock across processes, held by the returned object (null, with error
    // naming the file and its holder, when another process holds it).
    static std::unique_ptr<StoreFileLock> lock(const std::string& path, std::string& error);

    // One live device per store file in a process: two would overwrite each other's saves.
    // claim() is false when the path is already claimed.
    static bool claim(const std::string& path);
    static void release(const std::string& path);
};
