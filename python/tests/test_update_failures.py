"""Failures of an update become exceptions with the library's status, code and text."""

import pytest

import zorvel


@pytest.mark.parametrize(
    "knobs, size, error, status, code, text",
    [
        ({"cancel_after": 3}, 32, zorvel.DeviceRefusedError, zorvel.Status.FAIL, 10004,
         "DEVICE_CANCELLED"),
        ({"cancel_after": 3, "cancel_reason": 2}, 32, zorvel.DeviceRefusedError,
         zorvel.Status.FAIL, 10004, "Device_Cancelled_FOTA_TIMEOUT"),
        ({"battery": 10}, 32, zorvel.LowBatteryError, None, None, ""),
        ({"partition": "0x100000:0x8000"}, 64, zorvel.ImageTooLargeError, None, None, ""),
    ],
    ids=["device-cancels", "device-cancels-with-reason", "battery-low", "image-too-large"],
)
def test_a_failed_update_raises_with_status_code_and_text(sim, image, knobs, size, error, status,
                                                          code, text):
    with zorvel.open(sim("headset", **knobs)) as dev:
        with pytest.raises(error) as info:
            dev.update(image(size * 1024))
        assert (info.value.status, info.value.code, info.value.text) == (status, code, text)
        # The link stays usable after a failure the library reported.
        assert not dev.closed and dev.sidetone() == 5


def test_a_failing_progress_callback_abandons_the_update_and_closes(sim, image):
    def stop(progress):
        if progress.percent >= 30:
            raise RuntimeError("station stopped")

    with zorvel.open(sim("headset")) as dev:
        with pytest.raises(RuntimeError):
            dev.update(image(32 * 1024), progress=stop)
        assert dev.closed  # clearResource and close_1 ran


def test_bad_arguments_are_refused_before_the_device_is_touched(sim, image, tmp_path):
    with zorvel.open(sim("earbuds")) as dev:
        with pytest.raises(ValueError, match="partner_image"):
            dev.update(image())
        with pytest.raises(FileNotFoundError):
            dev.update(tmp_path / "missing.bin", tmp_path / "missing2.bin")
        with pytest.raises(ValueError):
            dev.program_partition(image(), 0x300001)
