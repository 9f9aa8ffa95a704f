"""Prepares the whiteboard project's own Python environment in ../.venv.

The environment sees the system's packages, so OpenCV, NumPy and PyAV that
the operating system provides serve without a download; only what is still
missing is installed with pip. With --check nothing is made or installed: the
exit status says whether the environment is ready.
The last line printed is ENV_PY= and the environment's interpreter.
"""
import os
import subprocess
import sys

PACKAGES = [("cv2", "opencv-python"), ("numpy", "numpy"), ("av", "av")]
SYSTEM_PACKAGES = "python3-opencv python3-numpy python3-av"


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
            missing.append((module, package))
    return missing


def main(argv):
    check = "--check" in argv
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    venv = os.path.join(root, ".venv")
    python = interpreter(venv)
    if not os.path.isfile(python):
        if check:
            print("[err] chưa có môi trường %s" % venv)
            print("ENV_PY=" + python)
            return 1
        print("tạo môi trường %s" % venv)
        made = subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", venv])
        if made.returncode != 0 or not os.path.isfile(python):
            print("[err] không tạo được môi trường (cần python3-venv)")
            print("ENV_PY=" + python)
            return 1
    missing = missing_modules(python)
    if missing:
        names = " ".join(package for _, package in missing)
        if check:
            print("[err] môi trường còn thiếu: " + names)
            print("ENV_PY=" + python)
            return 1
        print("cài " + names)
        pip = subprocess.run([python, "-m", "pip", "install", "-q"] + [p for _, p in missing])
        if pip.returncode != 0 or missing_modules(python):
            print("[err] pip không cài được %s; trên Debian cài bằng apt-get install %s rồi chạy lại"
                  % (names, SYSTEM_PACKAGES))
            print("ENV_PY=" + python)
            return 1
    print("môi trường đã sẵn sàng")
    print("ENV_PY=" + python)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
