"""A full update of the simulated headset with progress and commit, and what follows it."""

import zorvel


def test_update_with_progress_and_commit_runs_the_new_firmware(sim, image):
    fw = image(64 * 1024)
    seen = []
    with zorvel.open(sim("headset", new_version="2.0.0")) as dev:
        result = dev.update(fw, progress=seen.append)
        assert dev.firmware_version() == "2.0.0"  # the link came back after the reboot
        # The same image again: the device holds it, nothing is programmed.
        again = dev.update(fw, commit=False)
    assert result.committed and result.version_before == "1.0.0"
    assert result.version_after == "2.0.0"
    assert result.program_commands == 86 and result.interrupted_state is None
    percents = [p.percent for p in seen]
    assert percents == sorted(percents) and len(percents) > 20
    # Each value once: the library may report a figure twice, the callback never repeats it.
    pairs = [(p.stage, p.percent) for p in seen]
    assert len(set(pairs)) == len(pairs), pairs
    assert seen[-1] == zorvel.Progress("verify", 100)
    assert {p.stage for p in seen} <= {"erase", "program", "verify"}
    assert again.program_commands == 0 and not again.committed


def test_the_event_iterator_shows_the_phases_in_order_and_the_commit_can_come_later(sim, image):
    fw = image(32 * 1024)
    path = sim("headset")
    with zorvel.open(path) as dev:
        events = list(dev.iter_update(fw, commit=False))
        phases = [e.name for e in events if isinstance(e, zorvel.Phase)]
        assert phases == ["version", "transfer", "verified"]
        assert isinstance(events[-1], zorvel.Finished)
        assert any(isinstance(e, zorvel.Report) and e.code == zorvel.MessageCode.FOTA_STATE_10010
                   for e in events)
    with zorvel.open(path) as dev:  # a later session finds the verified image and commits it
        committed = dev.commit()
        assert committed.committed and committed.already_complete
        assert committed.version_after == "1.0.1"  # not the version from before the reboot
        assert dev.firmware_version() == "1.0.1"
        # Nothing waits any more: a second commit is refused.
        try:
            dev.commit()
        except zorvel.NothingToCommitError as e:
            assert not e.abandoned
        else:
            raise AssertionError("a second commit was accepted")
