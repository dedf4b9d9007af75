#!/usr/bin/env python3
"""Parses every source of the program and the fuzz targets with clang.

The build uses GCC, but the fuzz targets (scripts/fuzz.sh) are built with
clang, which refuses some constructs GCC accepts (a lambda that captures a
structured binding, for one). Building the fuzz targets costs a whole second
build; parsing each file once with -fsyntax-only catches the same refusals in
a fraction of the time. Warnings are GCC's business: only errors fail here.

    scripts/clang-syntax.py <build-dir>     (reads its compile_commands.json)
"""
import concurrent.futures
import json
import os
import shlex
import shutil
import subprocess
import sys


def clang():
    for name in ("clang++", "clang++-14"):
        path = shutil.which(name)
        if path:
            return path
    sys.exit("clang-syntax: clang++ not found (Debian package clang)")


def commands(build_dir, compiler, root):
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    wanted = (os.path.join(root, "src") + os.sep, os.path.join(root, "fuzz") + os.sep)
    seen = set()
    for entry in entries:
        source = os.path.realpath(entry["file"])
        if not source.startswith(wanted) or source in seen:
            continue
        seen.add(source)
        args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
        out = [compiler]
        skip = False
        for arg in args[1:]:
            if skip:
                skip = False
                continue
            if arg in ("-o", "-MF", "-MT", "-MQ"):
                skip = True
                continue
            if arg in ("-c", "-MD", "-MMD") or arg.startswith(("-W", "-g", "-O", "-fdiagnostics-color")):
                continue
            out.append(arg)
        out += ["-fsyntax-only", "-w"]
        yield source, entry["directory"], out


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    root = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
    jobs = list(commands(sys.argv[1], clang(), root))
    if not jobs:
        sys.exit("clang-syntax: no sources in compile_commands.json")

    def run(job):
        source, directory, argv = job
        done = subprocess.run(argv, cwd=directory, capture_output=True, text=True)
        return source, done.returncode, done.stderr

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        for source, code, err in pool.map(run, jobs):
            if code != 0:
                failed += 1
                sys.stderr.write(err)
    if failed:
        sys.exit(f"clang-syntax: {failed} of {len(jobs)} sources do not parse with clang")
    print(f"clang-syntax: {len(jobs)} sources parse with clang")


if __name__ == "__main__":
    main()
