#!/usr/bin/python3
"""bench/report.py on a small set of hyperfine results: the tables' medians
and ratios, and the chart (Debian's matplotlib), made the same way twice."""
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

REPORT = pathlib.Path(__file__).resolve().parent.parent / "bench" / "report.py"
# 2026-03-04 12:00 UTC: the day the chart names.
MEASURED = 1772625600


def results(**times):
    import json
    return json.dumps({"results": [{"command": name, "times": values}
                                   for name, values in times.items()]})


class Report(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.json = pathlib.Path(self.dir.name) / "json"
        self.json.mkdir()
        files = {
            # Two rounds: the medians are over both.
            "run-big-1.json": results(ours=[0.10, 0.30], bsdtar=[0.40], **{"7z": [0.50]},
                                      **{"floor-write": [0.09], "floor-copy": [0.08]}),
            "run-big-2.json": results(ours=[0.10], bsdtar=[0.40]),
            "run-tiny-1.json": results(ours=[0.004], floor=[0.003], makeself=[0.040]),
            "pack-big-1.json": results(ours=[0.5], zip=[2.0], **{"7z": [1.0]}),
            "pack-app-1.json": results(ours=[1.0], **{"tar-czf": [4.0]}),
        }
        for name, text in files.items():
            path = self.json / name
            path.write_text(text)
            os.utime(path, (MEASURED, MEASURED))

    def tearDown(self):
        self.dir.cleanup()

    def report(self, *args):
        return subprocess.run([sys.executable, str(REPORT), *args], capture_output=True, text=True)

    def test_tables_and_chart(self):
        svg = pathlib.Path(self.dir.name) / "bench.svg"
        r = self.report("--svg", str(svg), str(self.json),
                        "big:ours=100,zip=110,7z=90 app:ours=30,tar-czf=32",
                        "big=1024,2048,4096", "1000000", "4")
        self.assertEqual(r.returncode, 0, r.stderr)
        for row in ("| ours | 100.0 ms | 1.00× |", "| bsdtar | 400.0 ms | 0.25× |",
                    "| 7z | 500.0 ms | 0.20× |", "| makeself | 40.0 ms | 0.10× |",
                    "| 7z | 1.00 s | 0.50× | 90 B | 0.900 |",
                    "| zip | 2.00 s | 0.25× | 110 B | 1.100 |",
                    "| big | 1.0 MiB | 2.0 MiB | 4.0 MiB |", "- size: 1,000,000 bytes",
                    # The floor: the fastest of its ways.
                    "| big | 100.0 ms | 80.0 ms | 1.25× |", "| tiny | 4.0 ms | 3.0 ms | 1.33× |",
                    "## Packing the app tree", "| tar-czf | 4.00 s | 0.25× | 32 B | 1.067 |"):
            self.assertIn(row, r.stdout)

        texts = [element.text or "" for element in ElementTree.parse(svg).iter()
                 if element.tag.endswith("text")]
        self.assertTrue(any("4 CPUs, 2026-03-04" in text for text in texts), texts)
        for label in ("bsdtar", "7z", "makeself", "tiny", "big", "app", "floor", "tar-czf", "Packing",
                      "0.25", "0.20", "0.10", "0.50"):
            self.assertIn(label, texts)
        # Corpora without results and peers without a run draw no bar.
        self.assertNotIn("many", texts)
        self.assertNotIn("unzip", texts)

        # The chart alone, from the same results: the same bytes.
        again = pathlib.Path(self.dir.name) / "again.svg"
        r = self.report("--svg", str(again), "--cpus", "4", str(self.json))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "")
        self.assertEqual(again.read_bytes(), svg.read_bytes())

    def test_usage_errors(self):
        for args in ((str(self.json),), ("--svg", "x.svg", str(self.json)),
                     (str(self.json), "ours=1", "big=1,1,1")):
            r = self.report(*args)
            self.assertEqual(r.returncode, 2, args)
            self.assertIn("usage:", r.stderr)


if __name__ == "__main__":
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        print("no matplotlib for", sys.executable, "(python3-matplotlib)")
        sys.exit(77)
    unittest.main()
