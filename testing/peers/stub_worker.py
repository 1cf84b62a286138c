"""Stand-in worker for the speech worker tests: speaks the JSON-line protocol
of the engines' workers (a ready line, then one answer per request line).

Usage: stub_worker.py [ready|notready|die|mute]
  ready     answers {"ready": true} and serves requests (the default)
  notready  answers {"ready": false, "error": ""} and exits
  die       writes "boom on stderr" to stderr and exits with 3
  mute      never writes the ready line
Requests ({"op": ...}):
  echo {text}       {"echo": text, "pid": <pid>}
  sleep {s}         sleeps s seconds, then {"slept": s, "pid": <pid>}
  fail {text}       {"error": text}
  hold {mark, release}  creates the file mark, waits until the file release exists, then {"held": true, "pid": <pid>}
  stray             writes "stderr before stray" to stderr, then a non-JSON line of 300 "x"
  silent            answers nothing
  import {module}   imports the module from QELM_PYTHON_PATH: {"name": module.NAME, "path": <the variable>}
"""
import importlib
import json
import os
import sys
import time

for folder in reversed([p for p in os.environ.get("QELM_PYTHON_PATH", "").split(os.pathsep) if p]):
    sys.path.insert(0, folder)


def say(obj):
    sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")
    sys.stdout.flush()


mode = sys.argv[1] if len(sys.argv) > 1 else "ready"
if mode == "notready":
    say({"ready": False, "error": ""})
    sys.exit(1)
if mode == "die":
    print("boom on stderr", file=sys.stderr, flush=True)
    sys.exit(3)
if mode == "mute":
    time.sleep(3600)
say({"ready": True})

for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    req = json.loads(line)
    op = req.get("op")
    if op == "echo":
        say({"echo": req.get("text"), "pid": os.getpid()})
    elif op == "sleep":
        time.sleep(req["s"])
        say({"slept": req["s"], "pid": os.getpid()})
    elif op == "hold":
        open(req["mark"], "w").close()
        while not os.path.exists(req["release"]):
            time.sleep(0.01)
        say({"held": True, "pid": os.getpid()})
    elif op == "fail":
        say({"error": req["text"]})
    elif op == "stray":
        print("stderr before stray", file=sys.stderr, flush=True)
        sys.stdout.write("not json " + "x" * 300 + "\n")
        sys.stdout.flush()
    elif op == "silent":
        pass
    elif op == "import":
        mod = importlib.import_module(req["module"])
        say({"name": mod.NAME, "path": os.environ.get("QELM_PYTHON_PATH", "")})
