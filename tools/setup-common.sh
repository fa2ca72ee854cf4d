# Sourced by test.sh and demo.sh: the system and Python packages korbane needs.
set -euo pipefail

need_apt=()
command -v Xvfb >/dev/null 2>&1 || need_apt+=(xvfb)
command -v xdotool >/dev/null 2>&1 || need_apt+=(xdotool)
if [ ${#need_apt[@]} -gt 0 ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need_apt[@]}" >/dev/null
fi

# opencv-python and opencv-python-headless both own the cv2 folder: keep only the GUI one.
if python3 -m pip show -q opencv-python-headless >/dev/null 2>&1; then
  python3 -m pip uninstall -y -q opencv-python-headless opencv-python
fi
python3 -m pip install -q -r tools/requirements-build.txt
