#!/bin/sh
# Lists the functions of the card, the request, the server and the renderer
# that run past 60 lines, and fails when there is one. Needs universal-ctags.
cd "$(dirname "$0")/.." || exit 1
command -v ctags >/dev/null || { echo "skipped: needs universal-ctags"; exit 77; }
long=$(ctags --fields=+ne --c++-kinds=f -o - composition/*.cpp composition/*.h render/*.cpp \
           render/*.h server/*.cpp server/*.h cli/*.cpp cli/*.h 2>/dev/null | awk -F'\t' '{
    line = ""; end = ""
    for (i = 4; i <= NF; i++) {
        if ($i ~ /^line:/) line = substr($i, 6)
        if ($i ~ /^end:/) end = substr($i, 5)
    }
    if (line != "" && end != "" && end - line + 1 > 60)
        printf "%s:%s %s runs %d lines\n", $2, line, $1, end - line + 1
}')
[ -z "$long" ] && exit 0
echo "$long"
exit 1
