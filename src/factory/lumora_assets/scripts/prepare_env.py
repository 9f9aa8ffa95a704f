"""Prepares the Lumora generator's own Python environment in ../.venv.

The environment is made from the interpreter running this script and sees
the system's packages, so NumPy and OpenCV that the operating system
provides serve without a download; only what is still missing is installed
with pip. The last line printed is LUMORA_READY= and the environment's
interpreter.
"""
import os
import subprocess
import sys

PACKAGES = [("numpy", "numpy"), ("cv2", "opencv-python-headless")]


def interpreter(venv):
    if os.name == "nt":
        return os.path.join(venv, "Scripts", "python.exe")
    return os.path.join(venv, "bin", "python")


def missing_modules(python):
    missing = []
    for module, package in PACKAGES:
        probe = subprocess.run([python, "-c", "import " + module], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        if probe.returncode != 0:
            missing.append(package)
    return missing


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    venv = os.path.join(root, ".venv")
    python = interpreter(venv)
    if not os.path.isfile(python):
        print("tạo môi trường %s" % venv, flush=True)
        made = subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", venv])
        if made.returncode != 0 or not os.path.isfile(python):
            sys.exit("không tạo được môi trường %s (cần python3-venv)" % venv)
    missing = missing_modules(python)
    if missing:
        print("cài " + " ".join(missing), flush=True)
        pip = subprocess.run([python, "-m", "pip", "install", "--disable-pip-version-check"] + missing)
        if pip.returncode != 0:
            sys.exit("pip không cài được " + " ".join(missing))
        still = missing_modules(python)
        if still:
            sys.exit("cài xong mà vẫn không nạp được: " + " ".join(still))
    print("LUMORA_READY=" + python)


if __name__ == "__main__":
    main()
