"""Lays narration clips into a video without re-encoding the picture.

Usage: mux_audio.py --video IN.mp4 --output OUT.mp4 --track CLIP@MS [--track ...]
Each clip starts MS milliseconds into the video (split at the last "@"; no
"@" means 0); overlapping clips are heard together. The sound is one AAC
stream at 48 kHz stereo. Clips cut at the video's end or skipped past it are
noted on standard error with "[cat]" and "[bo qua]".
Prints OUTPUT= and the output path.
"""
import argparse
import math
import os
import sys

import av
import numpy as np

RATE = 48000


def parse_track(value):
    path, sep, ms = value.rpartition("@")
    if not sep:
        return value, 0
    return path, max(0, int(ms))


def video_seconds(container):
    vs = container.streams.video[0] if container.streams.video else None
    if vs is not None and vs.duration is not None and vs.time_base is not None:
        return float(vs.duration * vs.time_base)
    if container.duration is not None:
        return container.duration / av.time_base
    return None


def decode_clip(path):
    """The clip as (2, n) int16 samples at 48 kHz stereo, or None without audio."""
    src = av.open(path)
    try:
        if not src.streams.audio:
            return None
        resampler = av.AudioResampler(format="s16", layout="stereo", rate=RATE)
        parts = []

        def take(frames):
            if frames is None:
                return
            if not isinstance(frames, list):
                frames = [frames]
            for fr in frames:
                parts.append(fr.to_ndarray().reshape(-1, 2))

        for frame in src.decode(src.streams.audio[0]):
            frame.pts = None
            take(resampler.resample(frame))
        take(resampler.resample(None))
        if not parts:
            return np.zeros((2, 0), dtype=np.int16)
        return np.concatenate(parts).T
    finally:
        src.close()


def main(argv):
    p = argparse.ArgumentParser(prog="mux_audio.py")
    p.add_argument("--video", required=True)
    p.add_argument("--output", required=True)
    p.add_argument("--track", action="append", default=[])
    args = p.parse_args(argv)
    if not os.path.isfile(args.video):
        print("[err] không thấy video %s" % args.video)
        return 1
    if not args.track:
        print("[err] không có đoạn tiếng nào")
        return 1
    tracks = []
    for value in args.track:
        try:
            path, ms = parse_track(value)
        except ValueError:
            print("[err] mốc thời gian không phải số nguyên: %s" % value)
            return 1
        if not os.path.isfile(path):
            print("[err] không thấy đoạn tiếng %s" % path)
            return 1
        tracks.append((path, ms))

    src = av.open(args.video)
    length = video_seconds(src)
    if length is None:
        print("[err] không đọc được độ dài video %s" % args.video)
        return 1
    total = int(math.ceil(length * RATE))
    mix = np.zeros((2, total), dtype=np.int32)
    for path, ms in tracks:
        clip = decode_clip(path)
        if clip is None:
            print("[err] %s không có luồng tiếng" % path)
            return 1
        start = ms * RATE // 1000
        name = os.path.basename(path)
        if start >= total or clip.shape[1] == 0:
            print("  [bo qua] %s @ %dms nam ngoai video" % (name, ms), file=sys.stderr)
            continue
        n = clip.shape[1]
        if start + n > total:
            print("  [cat] %s: du %.2fs so voi cho con lai" % (name, (start + n - total) / RATE), file=sys.stderr)
            n = total - start
        mix[:, start:start + n] += clip[:, :n]
    pcm = np.clip(mix, -32768, 32767).astype(np.int16)

    out = av.open(args.output, "w")
    try:
        vin = src.streams.video[0]
        vout = out.add_stream(template=vin)
        aout = out.add_stream("aac", rate=RATE)
        aout.layout = "stereo"
        packets = []
        for packet in src.demux(vin):
            if packet.dts is None:
                continue
            packets.append((float(packet.dts * packet.time_base), 0, packet))
        for i in range(0, total, 1024):
            chunk = np.ascontiguousarray(pcm[:, i:i + 1024].T).reshape(1, -1)
            frame = av.AudioFrame.from_ndarray(chunk, format="s16", layout="stereo")
            frame.sample_rate = RATE
            frame.pts = i
            for packet in aout.encode(frame):
                packets.append((float(packet.dts * packet.time_base), 1, packet))
        for packet in aout.encode(None):
            packets.append((float(packet.dts * packet.time_base), 1, packet))
        packets.sort(key=lambda t: (t[0], t[1]))
        for _, kind, packet in packets:
            packet.stream = vout if kind == 0 else aout
            out.mux(packet)
    finally:
        out.close()
        src.close()
    print("OUTPUT=" + args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
