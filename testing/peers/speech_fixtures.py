#!/usr/bin/env python3
"""Makes the archives the speech tests download, with Python's own zipfile
and tarfile, so the archive reader is checked against archives it did not
write itself.

Usage: speech_fixtures.py <set> <folder> [options]
Sets:
  archives   good.zip, good.tar.bz2, evil.zip, evil.tar.gz, model.tar.xz,
             big.tar.gz (one 2 MiB entry), top.tar.gz (one top folder),
             two.tar.gz (two top-level entries)
  runtime    runtime.tar.gz (python/bin/python3 hands over to /usr/bin/python3)
             and wheels stubpack-1.0-py3-none-any.whl, otherpack-1.0-py3-none-any.whl
  piper      piper_linux_x86_64.tar.gz (piper/piper: a stand-in program that
             checks its three arguments, logs its call to $QELM_TEST_PIPER_LOG
             and has espeak-ng write the WAV, or fails with a stderr line for a
             text holding "сбой"), vits-piper-ru_RU-<id>-medium.tar.bz2 for
             denis and irina (model starting 08 09), dmitri (only a .onnx) and
             ruslan (model starting 08 07); irina's model is 2 MiB of noise, so a paced download shows progress
  piper-installed   the same stand-in program and the voice denis laid out as
             an installed speech folder (engine/piper/piper, voices/denis)
  vosk       stand-in wheels onnxruntime-1.0-py3-none-any.whl and
             vosk_tts-0.3.61-py3-none-any.whl, and the model archive
             vosk-model-tts-ru-0.9-multi.zip (num_speakers 3)
  bytes <name> <count>   a file of <count> bytes
"""
import io
import os
import random
import sys
import tarfile
import zipfile


def zinfo(name, mode=0o100644, is_dir=False):
    zi = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
    zi.create_system = 3
    zi.external_attr = (mode & 0xFFFF) << 16
    if is_dir:
        zi.external_attr |= 0x10
    zi.compress_type = zipfile.ZIP_DEFLATED
    return zi


def tadd(tf, name, data=b"", mode=0o644, kind=tarfile.REGTYPE, link=""):
    ti = tarfile.TarInfo(name)
    ti.type = kind
    ti.mode = mode
    ti.mtime = 1704067200
    if kind == tarfile.REGTYPE:
        ti.size = len(data)
        tf.addfile(ti, io.BytesIO(data))
    else:
        ti.linkname = link
        tf.addfile(ti)


def archives(out):
    with zipfile.ZipFile(os.path.join(out, "good.zip"), "w") as z:
        z.writestr(zinfo("docs/", 0o40755, True), b"")
        z.writestr(zinfo("docs/readme.txt"), b"hello zip\n")
        z.writestr(zinfo("bin/run", 0o100744), b"#!/bin/sh\necho run\n")
        z.writestr(zinfo("data/secret", 0o100640), b"forty\n")
        z.writestr(zinfo("a\\..\\b"), b"b by backslash\n")
        z.writestr(zinfo("./x"), b"x\n")
        z.writestr(zinfo("link", 0o120777), b"lib.so.1")
    with tarfile.open(os.path.join(out, "good.tar.bz2"), "w:bz2") as t:
        tadd(t, "lib", kind=tarfile.DIRTYPE, mode=0o755)
        tadd(t, "lib/lib.so.1", b"library\n", 0o755)
        tadd(t, "lib/lib.so", kind=tarfile.SYMTYPE, link="lib.so.1")
        tadd(t, "lib/up", kind=tarfile.SYMTYPE, link="../lib")
        tadd(t, "lib/sub", kind=tarfile.SYMTYPE, link="sub/lib")
        tadd(t, "lib/back", kind=tarfile.SYMTYPE, link="sub\\lib")
        tadd(t, "lib/dots", kind=tarfile.SYMTYPE, link="..")
        tadd(t, "lib/hard", kind=tarfile.LNKTYPE, link="lib/lib.so.1")
        tadd(t, "lib/fifo", kind=tarfile.FIFOTYPE)
        tadd(t, "tool", b"#!/bin/sh\n", 0o744)
        tadd(t, "notes", b"notes\n", 0o640)
    evil = ["../evil", "a/../../evil", "/etc/evil", "..", "."]
    with zipfile.ZipFile(os.path.join(out, "evil.zip"), "w") as z:
        for n in evil:
            z.writestr(zinfo(n), b"evil\n")
        z.writestr(zinfo("ok.txt"), b"ok\n")
    with tarfile.open(os.path.join(out, "evil.tar.gz"), "w:gz") as t:
        for n in evil:
            tadd(t, n, b"evil\n")
        tadd(t, "ok.txt", b"ok\n")
    with tarfile.open(os.path.join(out, "model.tar.xz"), "w:xz") as t:
        tadd(t, "model.onnx", b"model")
    with tarfile.open(os.path.join(out, "big.tar.gz"), "w:gz") as t:
        tadd(t, "small.txt", b"small\n")
        tadd(t, "big.bin", b"\0" * (2 * 1024 * 1024 + 1))
    with tarfile.open(os.path.join(out, "top.tar.gz"), "w:gz") as t:
        tadd(t, "model-v1", kind=tarfile.DIRTYPE, mode=0o755)
        tadd(t, "model-v1/config.json", b"{}\n")
        tadd(t, "model-v1/sub/file", b"f\n")
    with tarfile.open(os.path.join(out, "two.tar.gz"), "w:gz") as t:
        tadd(t, "one/file", b"1\n")
        tadd(t, "two", b"2\n")


def wheel(out, name, files):
    with zipfile.ZipFile(os.path.join(out, name), "w") as z:
        for path, data in files.items():
            z.writestr(zinfo(path), data)


def runtime(out):
    with tarfile.open(os.path.join(out, "runtime.tar.gz"), "w:gz") as t:
        tadd(t, "python", kind=tarfile.DIRTYPE, mode=0o755)
        tadd(t, "python/bin/python3", b'#!/bin/sh\nexec /usr/bin/python3 "$@"\n', 0o755)
        tadd(t, "python/lib/README", b"stand-in runtime\n")
    wheel(out, "stubpack-1.0-py3-none-any.whl", {
        "stubpack/__init__.py": b"NAME = 'stubpack'\n",
        "stubpack-1.0.dist-info/METADATA": b"Name: stubpack\nVersion: 1.0\n",
    })
    wheel(out, "otherpack-1.0-py3-none-any.whl", {
        "otherpack/__init__.py": b"NAME = 'otherpack'\n",
    })


FAKE_PIPER = r"""#!/usr/bin/python3
# Stand-in for the Piper program: its command line, text on standard input,
# a WAV at --output_file.
import json, os, subprocess, sys
args = sys.argv[1:]
if len(args) != 6 or args[0] != "--model" or args[2] != "--output_file" or args[4] != "--length_scale":
    print("usage: piper --model M --output_file F --length_scale S", file=sys.stderr)
    sys.exit(2)
text = sys.stdin.read()
log = os.environ.get("QELM_TEST_PIPER_LOG")
if log:
    with open(log, "a", encoding="utf-8") as f:
        f.write(json.dumps({"args": args, "stdin": text, "cwd": os.getcwd()}, ensure_ascii=False) + "\n")
if not os.path.isfile(args[1]):
    print("no model " + args[1], file=sys.stderr)
    sys.exit(3)
if "сбой" in text:
    print("loading voice", file=sys.stderr)
    print("fatal: сбой синтеза", file=sys.stderr)
    sys.exit(1)
speed = 175 / float(args[5])
sys.exit(subprocess.call(["espeak-ng", "-v", "ru", "-s", str(int(speed)), "-w", args[3], "--", text.strip()]))
"""

VOSK_TTS = rb"""import json, os, wave
import onnxruntime


class Model:
    def __init__(self, model_path=None, model_name=None, lang=None):
        if not os.path.isfile(os.path.join(model_path, "model.onnx")):
            raise FileNotFoundError("no model.onnx in " + model_path)
        with open(os.path.join(model_path, "config.json"), encoding="utf-8") as f:
            self.config = json.load(f)
        self.options = onnxruntime.SessionOptions()


class Synth:
    def __init__(self, model):
        self.model = model

    def synth(self, text, oname, speaker_id=0, speech_rate=1.0):
        if "\u0441\u0431\u043e\u0439" in text:
            raise RuntimeError("synthesis failed")
        if self.model.options.enable_mem_reuse is not False:
            raise RuntimeError("memory reuse planning left on")
        log = os.environ.get("QELM_TEST_VOSK_LOG")
        if log:
            with open(log, "a", encoding="utf-8") as f:
                f.write(json.dumps({"text": text, "speaker": speaker_id, "rate": speech_rate, "pid": os.getpid()},
                                   ensure_ascii=False) + "\n")
        frames = int(22050 * 0.1 * len(text.split()) / speech_rate)
        with wave.open(oname, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(22050)
            w.writeframes(b"\0\0" * frames)
"""


def voice(out, vid, onnx_head, with_json=True, noise=0):
    top = f"vits-piper-ru_RU-{vid}-medium"
    body = bytes(range(256)) * 64 if not noise else random.Random(vid).randbytes(noise)
    with tarfile.open(os.path.join(out, top + ".tar.bz2"), "w:bz2") as t:
        tadd(t, top, kind=tarfile.DIRTYPE, mode=0o755)
        tadd(t, f"{top}/ru_RU-{vid}-medium.onnx", onnx_head + body)
        if with_json:
            tadd(t, f"{top}/ru_RU-{vid}-medium.onnx.json", b'{"audio": {"sample_rate": 22050}}\n')
            tadd(t, f"{top}/MODEL_CARD", b"card\n")
        tadd(t, f"{top}/tokens.txt", b"a 1\n")
        tadd(t, f"{top}/link.onnx", kind=tarfile.SYMTYPE, link=f"ru_RU-{vid}-medium.onnx")


def piper(out):
    with tarfile.open(os.path.join(out, "piper_linux_x86_64.tar.gz"), "w:gz") as t:
        tadd(t, "piper", kind=tarfile.DIRTYPE, mode=0o755)
        tadd(t, "piper/piper", FAKE_PIPER.encode(), 0o755)
        tadd(t, "piper/libpiper_phonemize.so.1", b"lib\n", 0o755)
        tadd(t, "piper/libpiper_phonemize.so", kind=tarfile.SYMTYPE, link="libpiper_phonemize.so.1")
    voice(out, "denis", b"\x08\x09")
    voice(out, "irina", b"\x08\x09", noise=2 * 1024 * 1024)
    voice(out, "ruslan", b"\x08\x07")
    voice(out, "dmitri", b"\x08\x09", with_json=False)


def piper_installed(out):
    engine = os.path.join(out, "engine", "piper")
    os.makedirs(engine, exist_ok=True)
    with open(os.path.join(engine, "piper"), "w", encoding="utf-8") as f:
        f.write(FAKE_PIPER)
    os.chmod(os.path.join(engine, "piper"), 0o755)
    denis = os.path.join(out, "voices", "denis")
    os.makedirs(denis, exist_ok=True)
    with open(os.path.join(denis, "voice.onnx"), "wb") as f:
        f.write(b"\x08\x09" + bytes(range(256)))
    with open(os.path.join(denis, "voice.onnx.json"), "w", encoding="utf-8") as f:
        f.write('{"audio": {"sample_rate": 22050}}\n')


def vosk(out):
    wheel(out, "onnxruntime-1.0-py3-none-any.whl", {
        "onnxruntime/__init__.py": b"class SessionOptions:\n    def __init__(self):\n        self.enable_mem_reuse = True\n",
    })
    wheel(out, "vosk_tts-0.3.61-py3-none-any.whl", {"vosk_tts/__init__.py": VOSK_TTS})
    top = "vosk-model-tts-ru-0.9-multi/"
    with zipfile.ZipFile(os.path.join(out, "vosk-model-tts-ru-0.9-multi.zip"), "w") as z:
        z.writestr(zinfo(top, 0o40755, True), b"")
        z.writestr(zinfo(top + "model.onnx"), b"onnx" * 1024)
        z.writestr(zinfo(top + "config.json"), b'{"num_speakers": 3}\n')
        z.writestr(zinfo(top + "dictionary"), b"\xd0\xbf\xd1\x80\xd0\xb8 p r i\n")


def main():
    what, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    if what == "archives":
        archives(out)
    elif what == "runtime":
        runtime(out)
    elif what == "piper":
        piper(out)
    elif what == "piper-installed":
        piper_installed(out)
    elif what == "vosk":
        vosk(out)
    elif what == "bytes":
        with open(os.path.join(out, sys.argv[3]), "wb") as f:
            f.write(b"z" * int(sys.argv[4]))
    else:
        sys.exit(f"unknown set {what}")


main()
