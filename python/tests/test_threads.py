"""Use from several Python threads: answers reach the thread that asked."""

import threading

import zorvel


def run_threads(*targets):
    errors = []

    def guard(fn):
        try:
            fn()
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=guard, args=(t,)) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not errors, errors


def test_two_threads_asking_different_questions_each_get_their_own_answers(sim):
    with zorvel.open(sim("earbuds", battery=61, partner_battery=42, sidetone=9)) as dev:
        batteries, sidetones = [], []
        run_threads(lambda: [batteries.append(dev.battery()) for _ in range(10)],
                    lambda: [sidetones.append(dev.sidetone()) for _ in range(10)])
    assert batteries == [zorvel.Battery(61, 42)] * 10
    assert sidetones == [9] * 10


def test_queries_from_one_thread_while_another_updates(sim, image):
    fw = image(32 * 1024)
    with zorvel.open(sim("headset", sidetone=7)) as dev:
        results, levels = [], []
        done = threading.Event()

        def update():
            try:
                results.append(dev.update(fw, commit=False))
            finally:
                done.set()

        def query():
            while not done.is_set():
                levels.append(dev.sidetone())

        run_threads(update, query)
    assert results and results[0].program_commands > 0
    assert levels and set(levels) == {7}
