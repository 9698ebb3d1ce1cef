#!/usr/bin/env python3
"""The layering check on small trees: what it lets through and what fails it, with the message.

Usage: check_layering_test.py CHECK_SCRIPT
"""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = None

# Three subsystems in order; "upper" links "lower" only, "lower" links "base". "later" is in the
# order but has no folder yet, like a subsystem that is still to come.
ORDER = "order: base lower upper later\n"
USES = {"base": "", "lower": "base", "upper": "lower"}

# A tree that keeps every rule, with each kind of include that is allowed.
CLEAN = {
    "base/base.h": "#pragma once\n#include <cstddef>\n",
    "lower/lower.h": '#pragma once\n#include "base/base.h"\n',
    "lower/lower_pvt.h": "#pragma once\n",
    "lower/internal/detail.h": '#pragma once\n#include "lower/lower_pvt.h"\n',
    "lower/lower.cpp": (
        '#include "lower/lower.h"\n#include "lower/internal/detail.h"\n'
        '#include "lower_pvt.h"\n#include <vector>\n#include "lcms2.h"\n'
    ),
    "upper/upper.cpp": '#include "upper/upper.h"\n#include "lower/lower.h"\n#include <gtest/gtest.h>\n',
    "upper/upper.h": "#pragma once\n",
    "tests/support/helper.h": "#pragma once\n",
}


def run_check(files, uses=USES):
    with tempfile.TemporaryDirectory() as root:
        for path, text in {**CLEAN, **files}.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                f.write(text)
        manifest = os.path.join(root, "layering.txt")
        with open(manifest, "w", encoding="utf-8") as f:
            f.write(ORDER + "".join(f"{sub}: {deps}\n" for sub, deps in uses.items()))
        done = subprocess.run(
            [sys.executable, CHECK, root, manifest], capture_output=True, text=True, check=False
        )
        return done.returncode, done.stderr


class LayeringCheck(unittest.TestCase):
    def test_a_tree_that_keeps_the_rules_passes(self):
        self.assertEqual(run_check({}), (0, ""))

    def test_forbidden_includes_fail_with_file_include_and_what_may_be_used(self):
        cases = [
            # An include of a subsystem below that the subsystem does not link.
            (
                '#include "base/base.h"',
                'upper/bad.cpp:2: #include "base/base.h": base is not a subsystem that upper links '
                "(upper/CMakeLists.txt); upper may use: lower",
            ),
            # Private headers of another subsystem, by name, under internal/, relative, angled.
            (
                '#include "lower/lower_pvt.h"',
                'upper/bad.cpp:2: #include "lower/lower_pvt.h": a private header of lower',
            ),
            (
                '#include "lower/internal/detail.h"',
                'upper/bad.cpp:2: #include "lower/internal/detail.h": a private header of lower',
            ),
            (
                '#include "../lower/lower_pvt.h"',
                'upper/bad.cpp:2: #include "../lower/lower_pvt.h": a private header of lower',
            ),
            ("#include <lower/lower_pvt.h>", "upper/bad.cpp:2: #include <lower/lower_pvt.h>: a private header"),
            # A subsystem further up the order, present or still to come.
            (
                '#include "later/later.h"',
                'upper/bad.cpp:2: #include "later/later.h": later is not a subsystem that upper links',
            ),
            # Code of the repository that is not part of the library.
            (
                '#include "tests/support/helper.h"',
                "upper/bad.cpp:2: #include \"tests/support/helper.h\": tests/support/helper.h lies outside "
                "the library's subsystems; upper may use: lower",
            ),
        ]
        for include, message in cases:
            with self.subTest(include=include):
                code, out = run_check({"upper/bad.cpp": f'#include "upper/upper.h"\n{include}\n'})
                self.assertEqual(code, 1, out)
                self.assertIn(f"layering: {message}", out)
                self.assertIn("layering: 1 violation(s)", out)

    def test_an_include_upwards_from_a_lower_subsystem_fails(self):
        code, out = run_check({"lower/lower.cpp": '#include "upper/upper.h"\n'})
        self.assertEqual(code, 1)
        self.assertIn(
            'layering: lower/lower.cpp:1: #include "upper/upper.h": upper is not a subsystem that lower '
            "links (lower/CMakeLists.txt); lower may use: base",
            out,
        )

    def test_every_violation_is_reported_not_only_the_first(self):
        code, out = run_check(
            {
                "upper/a.cpp": '#include "base/base.h"\n',
                "upper/b.h": '#pragma once\n#include "lower/lower_pvt.h"\n',
            }
        )
        self.assertEqual(code, 1)
        self.assertIn("upper/a.cpp:1:", out)
        self.assertIn("upper/b.h:2:", out)
        self.assertIn("layering: 2 violation(s)", out)

    def test_a_link_that_does_not_point_down_the_order_fails(self):
        cases = [
            (
                {**USES, "lower": "base upper"},
                [
                    "layering: lower/CMakeLists.txt: lower links upper, which does not sit below it in "
                    "the subsystem order (base lower upper later); lower may use only: base",
                    "layering: cycle of subsystems: lower -> upper -> lower",
                ],
            ),
            (
                {**USES, "base": "base"},
                ["layering: base/CMakeLists.txt: base links base", "cycle of subsystems: base -> base"],
            ),
            (
                {**USES, "upper": "lower later"},
                ["layering: upper/CMakeLists.txt: upper links later, which does not sit below it"],
            ),
        ]
        for uses, messages in cases:
            with self.subTest(uses=uses):
                code, out = run_check({}, uses)
                self.assertEqual(code, 1, out)
                for message in messages:
                    self.assertIn(message, out)


if __name__ == "__main__":
    CHECK = sys.argv.pop(1)
    unittest.main()
