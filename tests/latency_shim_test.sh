#!/usr/bin/env bash
# The latency shim (bench/latency_shim.c) slows every call the tool makes
# of the file system under the name the target's C library gives it: the
# 64-bit names (openat64, pread64), and on a 32-bit system with 64-bit
# time the names of that time (__fstat64_time64, __futimens64). Each such
# call the binary imports must be one the shim defines.
#   latency_shim_test.sh NM TOOL SHIM
set -euo pipefail
nm=$1 tool=$2 shim=$3

# The calls the shim's comment names, under any of their library names.
calls='^(__)?(open|openat|close|stat|lstat|fstat|fstatat|pread|pwrite|read|write|futimens|utimensat|fsync|fdatasync|faccessat|getcwd|getdents|opendir|fdopendir|readdir|closedir)(64)?(_time64)?$'
symbols() { "$nm" -D "$1" "$2" | awk '{print $NF}' | sed 's/@.*//' | sort -u; }

made=$(symbols --undefined-only "$tool" | grep -E "$calls" || true)
slowed=$(symbols --defined-only "$shim")
if [ -z "$made" ]; then
  echo "no file-system call found among what $tool imports" >&2
  exit 1
fi
missing=$(comm -23 <(echo "$made") <(echo "$slowed"))
if [ -n "$missing" ]; then
  echo "the tool calls, and the latency shim does not slow:" $missing >&2
  exit 1
fi
echo "the latency shim slows each of the tool's file-system calls:" $made
