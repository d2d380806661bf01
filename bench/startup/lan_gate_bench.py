#!/usr/bin/env python3
"""Whole-process benchmark of the listener's gate with LAN mode on and a password, from a network
namespace holding 250 LAN addresses and from many loopback addresses (needs root for the
namespaces; without it only the loopback floods run):

  - 16, 64 and 250 addresses holding slow `POST /api/login` bodies (4 KiB declared, one byte a
    second, again at each 408): another address's login with the right password within 3 s;
  - 200 addresses sending wrong passwords without pause: the page's files from this computer
    within 1 s; the right password from another address sent right behind every address's first
    try (its figure is reported; the bound only tells a wait held on a login worker), and once
    each address has failed, within a third of that and at most 3 s;
  - 1,000 connections from 50 addresses asking for the page's largest file and never reading: the
    program's growth (and the owner's calls within 1 s);
  - one logged-in device with 40 uploads of 100 MiB at a byte every 2 s and settings bodies of
    8 MiB at a byte a second from two addresses: the owner's GET /api/app and PUT /api/config
    within 1 s;

and throughout each the owner's calls with the run token within 1 s. It runs the floods of
tests/e2e/real/lan-floods.test.js against the given build with those bounds and prints each
case's slowest answers.

Run against a Release build:  make bench && python3 bench/startup/lan_gate_bench.py build-bench
"""
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-bench")
    env = dict(os.environ, QV_BINARY_DIR=build, QV_GATE_OWNER_BOUND="1000",
               QV_GATE_LOGIN_BOUND="3000")
    test = os.path.join(ROOT, "tests", "e2e", "real", "lan-floods.test.js")
    p = subprocess.run(["node", "--test", "--test-reporter=tap", test], env=env, cwd=ROOT,
                       capture_output=True, text=True, timeout=1800)
    name = None
    for line in p.stdout.splitlines():
        m = re.match(r"^\s*(not ok|ok) \d+ - (.*)", line)
        if m:
            print(f"{'held  ' if m.group(1) == 'ok' else 'FAILED'} {m.group(2)}")
            if m.group(1) == "not ok":
                name = m.group(2)
            continue
        m = re.match(r"^\s*# figures: (.*)", line)
        if m:
            print(f"       {m.group(1)}")
        m = re.match(r"^\s*error: (.*)", line)
        if m and name:
            print(f"       {m.group(1)[:300]}")
    sys.exit(p.returncode)


if __name__ == "__main__":
    main()
