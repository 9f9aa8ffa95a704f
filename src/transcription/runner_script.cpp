// The runner script written into the private environment. It checks its
// arguments and files with the standard library alone and imports
// transformers only to recognise, so its checks run under any Python 3.
#include "transcription/engine.h"

namespace tv::transcription {

namespace {

// The text begins right after the opening parenthesis so that "#!" are the file's first two bytes,
// and the body must never contain the closing delimiter. A caller tells outcomes apart by exit
// status: 0 with one JSON object on stdout, 1 for an exception while loading or recognising, 2 for
// a missing file (argparse also uses 2 for bad arguments), 3 for empty text; failures explain
// themselves on stderr. The offline variables are set before transformers is imported because its
// libraries read them at import. duration_ms covers import and model loading too, since the clock
// starts before both.
constexpr std::string_view kRunnerScript = R"PY(#!/usr/bin/env python3
"""TellVane's local Whisper runner for its private ASR environment: offline only."""
import argparse
import json
import os
import sys
import time


def main():
    parser = argparse.ArgumentParser(description="Recognise one audio file with a cached Whisper model.")
    parser.add_argument("--audio", required=True)
    parser.add_argument("--model-dir", required=True)
    parser.add_argument("--language", default="vi")
    parser.add_argument("--task", default="transcribe", choices=["transcribe"])
    args = parser.parse_args()

    if not os.path.isfile(args.audio):
        print("audio file does not exist", file=sys.stderr)
        return 2
    if not os.path.isfile(os.path.join(args.model_dir, "config.json")):
        print("cached Whisper model is incomplete", file=sys.stderr)
        return 2

    os.environ["HF_HUB_OFFLINE"] = "1"
    os.environ["TRANSFORMERS_OFFLINE"] = "1"
    try:
        started = time.monotonic()
        from transformers import pipeline

        recognise = pipeline(
            "automatic-speech-recognition",
            model=args.model_dir,
            device="cpu",
            model_kwargs={"local_files_only": True},
        )
        result = recognise(args.audio, generate_kwargs={"language": args.language, "task": args.task})
        text = str((result or {}).get("text") or "").strip()
        if not text:
            print("Whisper returned no transcript", file=sys.stderr)
            return 3
        answer = {
            "text": text,
            "language": args.language,
            "duration_ms": round((time.monotonic() - started) * 1000),
        }
        sys.stdout.reconfigure(encoding="utf-8")
        print(json.dumps(answer, ensure_ascii=False))
        return 0
    except Exception as exc:  # any failure of loading or recognising
        print(str(exc) or exc.__class__.__name__, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
)PY";

}  // namespace

// The view points into a string literal, so it stays valid for the program's whole run.
std::string_view runnerScriptText() { return kRunnerScript; }

}  // namespace tv::transcription
