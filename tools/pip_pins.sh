# Sourced by the scripts that make a virtual environment:
#   source tools/pip_pins.sh; pip_spec "$version"
# prints the newest pip that still runs on CPython $version (major.minor).
# Package indexes without Requires-Python data would otherwise offer old
# interpreters a pip they cannot run.
pip_spec() {
    case "$1" in
        3.6) echo "pip<22" ;;
        3.7) echo "pip<24.1" ;;
        3.8) echo "pip<25.1" ;;
        *) echo "pip" ;;
    esac
}

# The major.minor version of the interpreter $1.
python_version() {
    "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])'
}
