# Vosk speech worker of QELM. Started by QELM in its private Python runtime
# with the model folder as its argument; speaks JSON lines: one ready line,
# then one answer line per request line. Written anew by QELM whenever it
# differs from the copy built into the program.
import json
import os
import sys
import types
import warnings

# The real standard output carries the answers only; whatever the packages
# print goes to standard error.
_answers = sys.stdout
sys.stdout = sys.stderr


def answer(obj):
    _answers.write(json.dumps(obj, ensure_ascii=False) + "\n")
    _answers.flush()


# Isolated mode ignores the interpreter's own variables: the packs come in
# through QELM_PYTHON_PATH, in its order, ahead of everything else.
_packs = [p for p in os.environ.get("QELM_PYTHON_PATH", "").split(os.pathsep) if p]
sys.path[0:0] = _packs

# The synthesis package imports these only to download models, which QELM
# does itself; they are not installed.
for _name in ("requests", "tqdm"):
    if _name not in sys.modules:
        _mod = types.ModuleType(_name)
        _mod.tqdm = None
        sys.modules[_name] = _mod


def failure(e):
    return {"error": "%s: %s" % (type(e).__name__, e)}


try:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        import onnxruntime

    # The model is a flat graph of about 29,000 nodes: with memory-reuse
    # planning it loads in about 90 s, without it in about 3 s, at the same
    # speed and memory.
    class _Options(onnxruntime.SessionOptions):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.enable_mem_reuse = False

    onnxruntime.SessionOptions = _Options

    from vosk_tts import Model, Synth

    model = Model(model_path=sys.argv[1])
    synth = Synth(model)
except Exception as e:  # noqa: BLE001 - every failure is reported to QELM
    answer(failure(e))
    sys.exit(1)


def speakers(m):
    config = getattr(m, "config", None)
    if not isinstance(config, dict):
        try:
            with open(os.path.join(sys.argv[1], "config.json"), encoding="utf-8") as f:
                config = json.load(f)
        except Exception:  # noqa: BLE001
            config = {}
    n = config.get("num_speakers")
    if isinstance(n, int) and not isinstance(n, bool):
        return n
    ids = config.get("speaker_id_map")
    if isinstance(ids, dict):
        return len(ids)
    return 0


answer({"ready": True, "speakers": speakers(model)})

for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    try:
        req = json.loads(line)
        synth.synth(req["text"], req["out"], speaker_id=int(req.get("speaker", 0)),
                    speech_rate=float(req.get("rate", 1.0)))
        answer({"ok": True})
    except Exception as e:  # noqa: BLE001
        answer(failure(e))
