#!/usr/bin/env python3
"""Keeps the operating system's headers behind the platform seam.

No file outside native/libs/platform includes a POSIX or Linux system header
(unistd.h, fcntl.h, sys/*.h, spawn.h, pthread.h, signal.h, poll.h, pwd.h,
netdb.h, arpa/*, netinet/*): the code above the seam reaches the system
through the platform's facilities, so a Windows backend is added without
touching it. Test code is free to use them: a folder named tests,
test-support, gtk-tests, fuzz or bench anywhere in a path (bench holds the
harnesses that start and time the programs as processes, as the end-to-end
tests do), and the top-level tests folder. Exempted files are listed in
EXEMPT below with their reason, and in the platform README.

Usage: include_check.py [--self-test] [path ...]   (default: the tree)
Exit status 1 when an include is found (or a self-test case fails).
"""

from __future__ import annotations

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SUFFIXES = (".cpp", ".hpp", ".h", ".cc", ".c")
SKIPPED_FOLDERS = {".git", "node_modules", "dist"}
SEAM = "native/libs/platform/"
TEST_FOLDERS = {"tests", "test-support", "gtk-tests", "fuzz", "bench"}
# path (relative to the tree) -> reason
EXEMPT: dict[str, str] = {}

SYSTEM_HEADER = re.compile(
    r"^\s*#\s*include\s*<\s*("
    r"unistd\.h|fcntl\.h|sys/[^>]*|spawn\.h|pthread\.h|signal\.h|poll\.h|pwd\.h|netdb\.h|arpa/[^>]*|netinet/[^>]*"
    r")\s*>")


def is_free(relative: str) -> bool:
    """Whether the file may include system headers: the seam or test code."""
    if relative.startswith(SEAM) or relative in EXEMPT:
        return True
    parts = relative.split("/")
    return any(part in TEST_FOLDERS for part in parts[:-1])


def findings(relative: str, text: str) -> list[str]:
    if is_free(relative):
        return []
    found = []
    for number, line in enumerate(text.splitlines(), 1):
        match = SYSTEM_HEADER.match(line)
        if match:
            found.append(f"{relative}:{number}: <{match.group(1)}> outside the platform seam")
    return found


def tree_files(paths: list[str]) -> list[str]:
    files = []
    for start in paths:
        start = os.path.abspath(start)
        if os.path.isfile(start):
            files.append(start)
            continue
        for folder, subfolders, names in os.walk(start):
            subfolders[:] = sorted(s for s in subfolders if s not in SKIPPED_FOLDERS and not s.startswith("build"))
            files.extend(os.path.join(folder, n) for n in sorted(names) if n.endswith(SUFFIXES))
    return files


def self_test() -> int:
    cases = [
        # (path, text, findings expected)
        ("native/libs/optl/src/writer.cpp", "#include <unistd.h>\n", 1),
        ("native/apps/halvarin/src/lib.cpp", "  #  include < pthread.h >\n", 1),
        ("native/libs/diagnostics/src/dns.cpp", "#include <arpa/inet.h>\n#include <netinet/in.h>\n", 2),
        ("native/libs/shell/src/x.hpp", "#include <sys/socket.h>\n#include <netdb.h>\n#include <pwd.h>\n", 3),
        ("native/libs/shell/src/x.cpp", "#include <spawn.h>\n#include <signal.h>\n#include <poll.h>\n#include <fcntl.h>\n", 4),
        # Standard and library headers are not the system's.
        ("native/libs/shell/src/x.cpp", "#include <csignal>\n#include <ares.h>\n#include <asio/ip/tcp.hpp>\n", 0),
        ("native/libs/shell/src/x.cpp", '#include "sys/own.h"\n// #include <unistd.h> in a comment\n', 0),
        # The seam and test code.
        ("native/libs/platform/src/linux/host/host_files.cpp", "#include <unistd.h>\n", 0),
        ("native/libs/shell/tests/single_instance_test.cpp", "#include <sys/socket.h>\n", 0),
        ("native/libs/base/test-support/child.hpp", "#include <unistd.h>\n", 0),
        ("native/libs/plugin-webview-manager/gtk-tests/x.cpp", "#include <unistd.h>\n", 0),
        ("tests/e2e/exam-e2e/support/stage.cpp", "#include <signal.h>\n", 0),
        ("bench/exam_road.cpp", "#include <sys/wait.h>\n", 0),
        # A folder merely named like a test folder's prefix is not one.
        ("native/libs/testsuite/src/x.cpp", "#include <unistd.h>\n", 1),
    ]
    failures = 0
    for path, text, expected in cases:
        got = findings(path, text)
        if len(got) != expected:
            failures += 1
            print(f"self-test: {path}: expected {expected} findings, got {got}")
    print("include check self-test: " + ("ok" if failures == 0 else f"{failures} failures"))
    return 1 if failures else 0


def main(argv: list[str]) -> int:
    if argv[:1] == ["--self-test"]:
        return self_test()
    paths = argv or [ROOT]
    found = []
    for path in tree_files(paths):
        relative = os.path.relpath(path, ROOT).replace(os.sep, "/")
        with open(path, encoding="utf-8", errors="replace") as f:
            found.extend(findings(relative, f.read()))
    for line in found:
        print(line)
    print(f"include check: {len(found)} system includes outside the platform seam")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
