"""The earbud pair: agent and partner updated together, then committed."""

import zorvel


def test_the_pair_is_updated_and_committed(sim, image):
    agent = image(32 * 1024, "right.bin", seed=1)
    partner = image(32 * 1024, "left.bin", seed=2)
    seen = []
    with zorvel.open(sim("earbuds", new_version="3.1.0")) as dev:
        result = dev.update(agent, partner, progress=seen.append)
        assert dev.battery() == zorvel.Battery(90, 85)
    assert result.committed and result.version_before == "1.0.0"
    assert result.version_after == "3.1.0"
    assert seen and seen[-1].percent == 100
