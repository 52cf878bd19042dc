"""Ctrl-C in the middle of a transfer abandons the update cleanly, and the next process resumes
it, sending only what was missing."""

import os
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import zorvel
from conftest import make_image

CHILD = textwrap.dedent(
    """
    import sys
    sys.path.insert(0, sys.argv[3])
    import zorvel
    dev = zorvel.open(sys.argv[1])
    sent = 0
    try:
        for ev in dev.iter_update(sys.argv[2], commit=False):
            if isinstance(ev, zorvel.Report) and ev.text.startswith(
                    "start command STORAGE_PAGE_PROGRAM"):
                sent += 1
            if isinstance(ev, zorvel.Progress):
                print("progress", ev.stage, ev.percent, flush=True)
    except KeyboardInterrupt:
        print("interrupted closed=%s sent=%d" % (dev.closed, sent), flush=True)
        sys.exit(130)
    print("finished", flush=True)
    """
)


def run_until_interrupted(path: str, image: Path) -> int:
    """Runs an update in a child process and sends it SIGINT at 70 % of the program stage; returns the number of program commands the child had sent."""
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, path, str(image), str(Path(__file__).parents[1])],
        stdout=subprocess.PIPE, text=True, env=os.environ.copy(),
    )
    lines = []
    for line in child.stdout:
        lines.append(line.strip())
        parts = line.split()
        if parts[:2] == ["progress", "program"] and int(parts[2]) >= 70:
            child.send_signal(signal.SIGINT)
            break
    rest, _ = child.communicate(timeout=30)
    lines += rest.splitlines()
    assert child.returncode == 130, lines[-5:]
    last = lines[-1]
    assert last.startswith("interrupted closed=True"), lines[-5:]
    return int(last.split("sent=")[1])


def test_an_interrupted_update_resumes_in_the_next_process_sending_only_what_was_missing(
        tmp_path):
    # The library writes the image's first chunk last, compares page 0 apart from the rest of
    # its block and narrows a block that differs down to its pages, so a resumed update sends
    # only what the first process did not: the image spans two blocks and a part of a third.
    image = make_image(tmp_path / "fw.bin", 544 * 1024)
    store = tmp_path / "headset.store"
    path = f"sim:headset?store={store}"

    sent_before = run_until_interrupted(path, image)
    assert store.exists()

    with zorvel.open(path) as dev:
        resumed = dev.update(image, commit=False)
    # A full write takes 726 program commands (136 pages of 16 chunks, 3 per command).
    full = 726
    assert resumed.interrupted_state == 0x0210  # the device was left programming
    assert 0 < resumed.program_commands < full - 100, (sent_before, resumed)
    # The missing chunks are regrouped three to a command (one command fewer at most); up to a
    # window of three commands sent before the interrupt may not have reached the device.
    assert full - 1 <= sent_before + resumed.program_commands <= full + 3, (sent_before, resumed)

    with zorvel.open(path) as dev:  # and a third process finds the image complete
        again = dev.update(image, commit=False)
    assert again.already_complete and again.program_commands == 0
