// program-partition: writes an image into a partition named by address, has the device check it
// by SHA-256, commits it to the microcontroller and waits for the microcontroller's update.

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include "ZorvelHidCoreLib.h"
#include "ZorvelHidCoreLibCodes.h"
#include "command_result.h"
#include "commands.h"
#include "console.h"
#include "device_link.h"
#include "image_file.h"
#include "library_session.h"
#include "progress_meter.h"
#include "run_record.h"
#include "worker_process.h"

namespace zfota {

namespace {
constexpr uint32_t kPageBytes = 4096;
}  // namespace

int runProgramPartition(const CommonOptions& options, const ProgramOptions& program,
                        Console& console) {
    if (program.address == 0)
        return finishWithFailure(console, "program-partition",
                                 {ExitCode::BadInput, "--address 0 is not a partition address"});
    if (program.address % kPageBytes != 0)
        return finishWithFailure(console, "program-partition",
                                 {ExitCode::BadInput,
                                  "--address must be a multiple of 0x1000: the "
                                  "partition is erased in 4 KiB pages from it"});
    if (program.storageType > 1)
        return finishWithFailure(
            console, "program-partition",
            {ExitCode::BadInput, "--storage-type " + std::to_string(program.storageType) +
                                     " is not a storage type of the products (0 or 1); nothing "
                                     "was written"});
    uint64_t size = 0;
    if (auto f = checkInputFile(program.image, "image", &size))
        return finishWithFailure(console, "program-partition", *f);
    // Every page of the range is erased before the first is programmed: a range that does not
    // fit would be cut only after pages inside it were erased.
    const uint64_t aligned = (size + kPageBytes - 1) / kPageBytes * kPageBytes;
    if (program.address + aligned > program.flashSize) {
        char buf[200];
        std::snprintf(buf, sizeof buf,
                      "the image (%s) at 0x%08X would end at 0x%08llX, past the end of the "
                      "device's flash at 0x%08llX (--flash-size if the device's is larger); "
                      "nothing was written",
                      ProgressMeter::formatBytes(static_cast<double>(size)).c_str(),
                      program.address, static_cast<unsigned long long>(program.address) + aligned,
                      static_cast<unsigned long long>(program.flashSize));
        return finishWithFailure(console, "program-partition", {ExitCode::BadInput, buf});
    }
    RunRecord::instance().image = program.image;
    RunRecord::instance().imageBytes = size;

    DeviceLink link(options, console);
    uint8_t recipient = isBehindDongle(link.target()) ? 1 : 0;
    if (program.recipient == "local") recipient = 0;
    if (program.recipient == "dongle") recipient = 1;
    link.setExclusive("program-partition");
    if (auto f = link.open()) return finishWithFailure(console, "program-partition", *f);
    // The product-category answer tells whether there is a device behind a dongle at all: a
    // dongle recipient on a product attached directly would only time out, command after command.
    const auto natural = DeviceLink::targetOfCategory(link.productCategory());
    if (recipient == 1 && natural && !isBehindDongle(*natural)) {
        link.abandon();
        const std::string product = link.productName().empty() ? "" : link.productName() + ", ";
        return finishWithFailure(
            console, "program-partition",
            {ExitCode::BadInput,
             "the device at " + (options.device.empty() ? std::string("test") : options.device) +
                 " is " + (isPair(*natural) ? "an " : "a ") +
                 DeviceLink::targetDescription(*natural) + " (" + product + "product category " +
                 std::to_string(link.productCategory()) +
                 "): there is no device behind a dongle to program; pass --recipient local; "
                 "nothing was written"});
    }
    link.selectTarget();

    const std::string path = absolutePath(program.image);
    char addr[16];
    std::snprintf(addr, sizeof addr, "0x%08X", program.address);
    console.line("Programming " + program.image + " into the partition at " + addr +
                 " (storage type " + std::to_string(program.storageType) + ", " +
                 (recipient ? "dongle" : "local") + ")");
    console.emit(JsonWriter().field("type", "phase").field("phase", "program"));
    programCustomPartition(path.c_str(), program.address, program.storageType, recipient);
    bool committed = false;
    for (;;) {
        auto r = link.nextEvent(
            committed ? "the microcontroller update" : "the partition programming", false);
        if (auto* f = std::get_if<Failure>(&r))
            return finishWithFailure(console, "program-partition", *f);
        const LibraryEvent& e = std::get<LibraryEvent>(r);
        if (e.kind != EventKind::UpdateResult) continue;
        if (e.code == ZORVEL_CODE_MCU_COMMIT && e.status == ZORVEL_STATUS_SUCCESS) {
            committed = true;
            console.emit(JsonWriter().field("type", "phase").field("phase", "mcu-update"));
            console.line("Written and verified (SHA-256); the microcontroller applies it...");
            continue;
        }
        if (e.code == ZORVEL_CODE_RECONNECTING && e.status == ZORVEL_STATUS_NOTIFY) {
            console.note(e.text);
            continue;
        }
        if (e.code == ZORVEL_CODE_MCU_UPDATE_DONE && e.status == ZORVEL_STATUS_SUCCESS) break;
        if (auto f = classifyReport(e, committed))
            return finishWithFailure(console, "program-partition", *f);
    }
    link.close();
    console.line("MCU Update OK.");
    JsonWriter j = resultObject("program-partition", ExitCode::Ok);
    j.field("address", static_cast<int64_t>(program.address))
        .field("storage_type", static_cast<int>(program.storageType))
        .field("bytes", static_cast<int64_t>(size));
    console.emit(j);
    return 0;
}

}  // namespace zfota
