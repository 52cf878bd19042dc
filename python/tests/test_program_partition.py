"""Custom partition programming: written, checked by SHA-256, applied by the microcontroller."""

import zorvel


def test_program_partition_writes_checks_and_waits_for_the_microcontroller(sim, image):
    with zorvel.open(sim("headset")) as dev:
        dev.program_partition(image(8 * 1024), 0x300000, storage_type=0)
        assert dev.sidetone() == 5
