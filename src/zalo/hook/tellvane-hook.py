# Runs one phase of a Zalo routing rule's Python hook for the TellVane daemon.
# Usage: python tellvane-hook.py <hook file> <phase>, the payload as JSON on
# standard input; writes exactly one JSON object {ok, has, out, err} on
# standard output and exits 0. A missing function or None means no opinion;
# a string (the empty one too) is the hook's answer.
import importlib.util
import json
import sys


def _utf8():
    for stream in (sys.stdin, sys.stdout, sys.stderr):
        try:
            stream.reconfigure(encoding="utf-8")
        except Exception:
            pass


def _answer(ok, has=False, out="", err=""):
    sys.stdout.write(json.dumps({"ok": ok, "has": has, "out": out, "err": err}, ensure_ascii=False))
    sys.stdout.write("\n")
    sys.stdout.flush()


def main():
    _utf8()
    if len(sys.argv) < 3:
        _answer(False, err="thieu tham so: can <file> <pha>")
        return
    path, phase = sys.argv[1], sys.argv[2]
    try:
        payload = json.loads(sys.stdin.read())
    except Exception as e:
        _answer(False, err="payload khong doc duoc: %s" % e)
        return
    try:
        spec = importlib.util.spec_from_file_location("tellvane_hook_module", path)
        if spec is None or spec.loader is None:
            raise ImportError("khong nap duoc " + path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
    except BaseException as e:
        _answer(False, err="nap %s that bai: %s" % (path, e))
        return
    fn = getattr(module, phase, None)
    if fn is None or not callable(fn):
        _answer(True)
        return
    try:
        result = fn(payload)
    except BaseException as e:
        _answer(False, err="%s() nem loi: %s" % (phase, e))
        return
    if result is None:
        _answer(True)
    elif isinstance(result, str):
        _answer(True, has=True, out=result)
    else:
        _answer(False, err="%s() tra ve %s, can str hoac None" % (phase, type(result).__name__))


main()
