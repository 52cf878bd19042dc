#!/usr/bin/env python3
"""A production-line station: for each device put on the fixture, check it, update its
firmware with commit, and log one line per unit to a CSV file.

    production_station.py fw.bin --device sim:headset --units 3 --log station.csv
    production_station.py fw.bin --device /dev/hidraw3 --min-battery 60

Ctrl-C stops the station cleanly: the update in progress is abandoned (clearResource,
close_1), and it resumes when that unit is run again.
"""

import argparse
import csv
import datetime
import logging
import sys
import time

import zorvel


def run_unit(device: str, image: str, min_battery: int, expect_version: str = None) -> dict:
    row = {"time": datetime.datetime.now().isoformat(timespec="seconds"), "device": device}
    with zorvel.open(device) as dev:
        row["product"] = dev.product_name or dev.product_category.name
        battery = dev.battery()
        row["battery"] = battery.agent
        row["sidetone"] = dev.sidetone()

        last = [-1]

        def progress(p: zorvel.Progress) -> None:
            if p.percent // 10 != last[0] // 10:
                print(f"  {p.stage:8} {p.percent:3d} %", file=sys.stderr)
            last[0] = p.percent

        result = dev.update(image, progress=progress, battery_threshold=min_battery)
        row.update(version_before=result.version_before, version_after=result.version_after,
                   resumed=result.interrupted_state is not None, seconds=round(result.seconds, 1))
        if expect_version and result.version_after != expect_version:
            raise zorvel.VerifyError(f"the unit reports {result.version_after}, not "
                                     f"{expect_version}")
    return row


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("image")
    ap.add_argument("--device", default="sim:headset")
    ap.add_argument("--units", type=int, default=1, help="units to run one after the other")
    ap.add_argument("--min-battery", type=int, default=50)
    ap.add_argument("--expect-version")
    ap.add_argument("--log", default="station.csv")
    ap.add_argument("-v", action="store_true", help="library log lines on standard error")
    args = ap.parse_args()
    logging.basicConfig(level=logging.DEBUG if args.v else logging.WARNING,
                        format="%(asctime)s %(message)s")

    fields = ["time", "device", "product", "battery", "sidetone", "version_before",
              "version_after", "resumed", "seconds", "result", "status", "code", "text"]
    failures = 0
    with open(args.log, "a", newline="") as f:
        out = csv.DictWriter(f, fieldnames=fields)
        if f.tell() == 0:
            out.writeheader()
        for unit in range(1, args.units + 1):
            print(f"unit {unit}: {args.device}", file=sys.stderr)
            try:
                row = run_unit(args.device, args.image, args.min_battery, args.expect_version)
                row["result"] = "PASS"
            except KeyboardInterrupt:
                print("stopped; the interrupted unit resumes when it is run again",
                      file=sys.stderr)
                return 130
            except zorvel.ZorvelError as e:
                failures += 1
                row = {"time": datetime.datetime.now().isoformat(timespec="seconds"),
                       "device": args.device, "result": "FAIL",
                       "status": e.status.text if e.status is not None else "",
                       "code": e.code if e.code is not None else "", "text": e.text or str(e)}
                print(f"  FAIL: {e}", file=sys.stderr)
            out.writerow(row)
            f.flush()
            print(f"  {row['result']}", file=sys.stderr)
            time.sleep(0.2)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
