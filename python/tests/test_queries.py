"""Every query against the simulated devices, opening and closing, and the package header."""

import ctypes
import logging
import re
import time
from pathlib import Path

import pytest

import zorvel
from zorvel import _native
from conftest import package_file


def test_every_query_of_a_headset_returns_what_the_device_holds(sim):
    path = sim("headset", battery=77, sidetone=0x1234, channel=1, device_type=1, product="KT4410")
    with zorvel.open(path) as dev:
        assert dev.target is zorvel.Target.HEADSET
        assert dev.product_category is zorvel.ProductCategory.KT4410_KT4420
        assert dev.product_name == "KT4410"
        assert dev.stored_product_category() is zorvel.ProductCategory.KT4410_KT4420
        assert dev.device_type() == 1
        assert dev.partner_present() is False
        assert dev.agent_channel() == 1
        assert dev.battery() == zorvel.Battery(agent=77, partner=None)
        assert dev.sidetone() == 0x1234
        assert dev.firmware_version() == "1.0.0"
        dev.factory_reset()
    assert dev.closed


def test_earbuds_report_the_partner_and_its_battery(sim):
    with zorvel.open(sim("earbuds", battery=80, partner_battery=35)) as dev:
        assert dev.target is zorvel.Target.EARBUDS
        assert dev.product_category is zorvel.ProductCategory.KT4420_DUAL_CHIP
        assert dev.partner_present() is True
        assert dev.battery() == zorvel.Battery(agent=80, partner=35)


def test_a_query_the_device_never_answers_raises_with_the_librarys_code_and_text(sim):
    # The headset ignores the battery query: the library retries, then reports a timeout.
    with zorvel.open(sim("headset", drop="0x0CD6")) as dev:
        with pytest.raises(zorvel.DeviceTimeoutError) as info:
            dev.battery()
        err = info.value
        assert err.status is zorvel.Status.TIMEOUT and err.code == -1
        assert err.reason is zorvel.ResultCode.RESPONSE_TIMEOUT
        assert err.command and err.task_type and err.text.endswith("RESPONSE_TIMEOUT timeout")
        assert not dev.closed
        assert dev.sidetone() == 5  # the link is still usable


def test_library_log_lines_go_to_python_logging_and_stop_at_close(sim, caplog):
    caplog.set_level(logging.DEBUG, logger="zorvel.library")
    with zorvel.open(sim("headset")) as dev:
        dev.sidetone()
    tags = {r.zorvel_tag for r in caplog.records if r.name == "zorvel.library"}
    assert "ZorvelMmiControl" in tags
    count = len(caplog.records)
    time.sleep(0.5)
    assert len(caplog.records) == count  # nothing reaches Python after close


def test_open_refuses_a_bad_path_a_second_device_and_use_after_close(sim):
    with pytest.raises(zorvel.OpenError):
        zorvel.open("sim:headset?no_such_knob=1")
    dev = zorvel.open(sim("headset"))
    try:
        with pytest.raises(zorvel.OpenError, match="already open"):
            zorvel.open(sim("headset"))
    finally:
        dev.close()
    dev.close()  # twice is harmless
    with pytest.raises(zorvel.ClosedError):
        dev.battery()
    with zorvel.open(sim("headset")) as again:  # the library opens again after close_1
        assert again.sidetone() == 5


def test_package_info_reads_the_three_header_texts(tmp_path):
    pkg = package_file(tmp_path / "p.pkg", "ZV-HS100", "Zorvel headset firmware", "v2.4.1-b77")
    assert zorvel.package_info(pkg) == zorvel.PackageInfo(
        zorvel.PackageKind.HEADSET, "ZV-HS100", "Zorvel headset firmware", "v2.4.1-b77")
    dongle = package_file(tmp_path / "d.pkg", "A", "earbuds dongle", "1")
    assert zorvel.package_info(dongle).kind is zorvel.PackageKind.DONGLE
    with pytest.raises(FileNotFoundError):
        zorvel.package_info(tmp_path / "missing.pkg")


def test_list_devices_names_the_simulated_models():
    paths = [d.path for d in zorvel.list_devices() if d.simulated]
    assert paths == ["sim:headset", "sim:dongle", "sim:earbuds", "sim:dongle-earbuds"]


def test_result_layout_matches_the_header():
    assert ctypes.sizeof(_native.Result) == 536
    offsets = {name: getattr(_native.Result, name).offset
               for name in ("code", "status", "value1", "value2", "text")}
    assert offsets == {"code": 0, "status": 4, "value1": 8, "value2": 16, "text": 24}


def test_codes_carry_the_librarys_texts():
    assert zorvel.status_text(8) == "STATUS_UNKNOWN" and zorvel.status_text(9) == "STATUS_NOTIFY"
    assert [zorvel.result_code_text(v) for v in (3, 9, 10, 15, 36, -1)] == [
        "ERROR_STATUS", "USER_CANCELED", "DEVICE_CANCELLED", "RESERVED_0", "ERROR_STATUS",
        "ERROR_STATUS"]
    assert zorvel.fota_status_text(33) == "STATUS_STARTED"
    assert zorvel.fota_status_text(32) == "STATUS_UNKNOWN"


def test_both_bindings_declare_exactly_the_exports_of_the_header():
    root = Path(__file__).resolve().parents[2]
    header = (root / "include" / "ZorvelHidCoreLib.h").read_text()
    exports = set(re.findall(r"^ZORVEL_API [^;(]*?\b(\w+)\(", header, re.M))
    assert len(exports) == 26
    assert set(_native._EXPORTS) == exports
    csharp = (root / "bindings" / "csharp" / "ZorvelHidCoreLib.cs").read_text()
    assert set(re.findall(r"static extern \w+ (\w+)\(", csharp)) == exports


def test_the_codes_agree_with_the_public_codes_header():
    # The package mirrors include/ZorvelHidCoreLibCodes.h; a code changed on one side only is a
    # client that misreads the library.
    root = Path(__file__).resolve().parents[2]
    header = (root / "include" / "ZorvelHidCoreLibCodes.h").read_text()
    values = {name: int(value) for name, value in
              re.findall(r"\b(ZORVEL_(?:STATUS|CODE|RESULT)_\w+)\s*=\s*(-?\d+)", header)}
    assert values, "no enumerators found in the codes header"
    for prefix, enum in (("ZORVEL_STATUS_", zorvel.Status), ("ZORVEL_RESULT_", zorvel.ResultCode)):
        header_side = {n[len(prefix):]: v for n, v in values.items() if n.startswith(prefix)}
        python_side = {m.name: m.value for m in enum}
        for name, value in python_side.items():
            if name in header_side:
                assert header_side[name] == value, name
        assert set(python_side.values()) <= set(header_side.values()) | {3}, enum.__name__
    header_codes = {v for n, v in values.items() if n.startswith("ZORVEL_CODE_")}
    # 0: the MMI-state notification of an update, which the header has no name for.
    assert {m.value for m in zorvel.MessageCode} <= header_codes | {0}
    texts = re.search(r"zorvelResultCodeText\(int code\) \{\s*static const char\* const "
                      r"texts\[\] = \{(.*?)\};", header, re.S).group(1)
    assert [zorvel.result_code_text(i) for i in range(36)] == re.findall(r'"([^"]*)"', texts)


def test_update_states_and_log_lines_are_the_codes_headers():
    # The client reads the update states and these log lines to follow an update; a text or a
    # state changed in the header and not here is an update the client misreads.
    from zorvel.codes import INTERRUPTED_UPDATE_STATES, LogLine, UpdateState

    root = Path(__file__).resolve().parents[2]
    header = (root / "include" / "ZorvelHidCoreLibCodes.h").read_text()
    states = {name: int(value, 16) for name, value in
              re.findall(r"\bZORVEL_UPDATE_STATE_(\w+)\s*=\s*(0x[0-9A-Fa-f]+)", header)}
    assert states == {m.name: m.value for m in UpdateState}
    assert set(INTERRUPTED_UPDATE_STATES) == {UpdateState.PARTITION_EXAMINED,
                                              UpdateState.ERASED, UpdateState.PROGRAMMING}
    lines = dict(re.findall(r'^#define ZORVEL_LOG_(\w+) "([^"]*)"$', header, re.M))
    ours = {name: value for name, value in vars(LogLine).items() if name.isupper()}
    assert lines and lines == ours
