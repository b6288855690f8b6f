#!/bin/sh
# The viewer the launcher's tests name: one line per open, its directory and its arguments.
printf '%s|%s|%s\n' "$PWD" "$#" "$*" >> "$GUIDEPOST_VIEWER_LOG"
