#!/usr/bin/env bash
# The module as a user installs it: pip builds it from the source tree into a
# fresh virtual environment (seeing the system's setuptools, pybind11 and
# pytest, with no network and no build isolation), the tests run against that
# installed copy, and pip uninstall removes it again.
#   pip_install.sh PYTHON SOURCE_DIR WORK_DIR   (ZEL_PY_PEER and PATH as for the tests)
set -euo pipefail
python=$1 src=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
"$python" -m venv --system-site-packages --without-pip "$work/venv"
py="$work/venv/bin/python"
cp -r "$src/python" "$work/python" # pip builds in the tree it is given: not in the sources
ln -s "$src/src" "$src/include" "$src/cmake" "$src/CMakeLists.txt" "$work/"
"$py" -m pip install --no-build-isolation --no-index --no-cache-dir -q "$work/python"
where=$(cd "$work" && PYTHONPATH= "$py" -c "import zelstore; print(zelstore.__file__)")
case "$where" in
  "$work/venv/"*) ;;
  *) echo "zelstore imported from $where, not from the environment"; exit 1 ;;
esac
(cd "$work" && PYTHONPATH= "$py" -m pytest -q -p no:cacheprovider "$src/python/tests")
"$py" -m pip uninstall -y -q zelstore
if (cd "$work" && PYTHONPATH= "$py" -c "import zelstore" 2>/dev/null); then
  echo "zelstore is still importable after pip uninstall"
  exit 1
fi
rm -rf "$work"
