"""Joins scene videos, in play order, into one MP4.

Usage: merge_scenes.py --inputs A.mp4 B.mp4 ... --output OUT.mp4
With ffmpeg: a stream copy through the concat demuxer, else a re-encode with
libx264; without ffmpeg (or when both fail) PyAV decodes every input and
encodes one H.264 stream at the first input's size and frame rate.
Prints OUTPUT= and the absolute output path.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile


def with_ffmpeg(ffmpeg, inputs, output):
    fd, listing = tempfile.mkstemp(prefix="merge-", suffix=".txt", dir=os.path.dirname(output))
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            for path in inputs:
                f.write("file '%s'\n" % path.replace("'", "'\\''"))
        base = [ffmpeg, "-y", "-v", "error", "-f", "concat", "-safe", "0", "-i", listing]
        run = subprocess.run(base + ["-c", "copy", output], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if run.returncode == 0 and os.path.isfile(output):
            return True
        print("[warn] ghép bằng sao chép luồng hỏng: %s" % run.stdout.decode("utf-8", "replace").strip())
        run = subprocess.run(base + ["-vf", "scale=trunc(iw/2)*2:trunc(ih/2)*2", "-c:v", "libx264", "-crf", "20",
                                     "-pix_fmt", "yuv420p", output],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if run.returncode == 0 and os.path.isfile(output):
            return True
        print("[warn] ghép bằng mã hóa lại hỏng: %s" % run.stdout.decode("utf-8", "replace").strip())
        return False
    finally:
        os.remove(listing)


def main(argv):
    p = argparse.ArgumentParser(prog="merge_scenes.py")
    p.add_argument("--inputs", nargs="+", required=True)
    p.add_argument("--output", required=True)
    args = p.parse_args(argv)
    inputs = [os.path.abspath(i) for i in args.inputs]
    output = os.path.abspath(args.output)
    for path in inputs:
        if not os.path.isfile(path):
            print("[err] không thấy cảnh %s" % path)
            return 1
    os.makedirs(os.path.dirname(output), exist_ok=True)
    ffmpeg = shutil.which("ffmpeg")
    if not (ffmpeg and with_ffmpeg(ffmpeg, inputs, output)):
        try:
            import av
            import stream_render
            first = av.open(inputs[0])
            try:
                vs = first.streams.video[0]
                size = (vs.codec_context.width, vs.codec_context.height)
                rate = vs.average_rate
            finally:
                first.close()
            stream_render.pyav_h264(inputs, output, crf=24, size=size, rate=rate)
        except Exception as e:  # noqa: BLE001 - the last way to join failed
            print("[err] không ghép được các cảnh: %s" % e)
            return 1
    print("OUTPUT=" + output)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
