#!/usr/bin/python3
"""The screen that a VT stream draws, as a person sees it: pyte's screen model (Debian's
python3-pyte) of COLUMNS x ROWS fed the bytes on standard input. Prints each row with its trailing
blanks removed, then a last line "cursor X Y" (from 0). A line feed also returns the carriage, as
it does in a Windows console (and on a terminal whose line discipline adds the CR).

A fake console that changes its width marks the place in the stream with the private sequence
ESC ] 9999 ; resize=COLUMNS BEL: the screen takes the new width there, as a console window made
narrower or wider would, without moving text between rows.

    vt_screen.py COLUMNS ROWS < stream
"""
import re
import sys

import pyte

RESIZE = re.compile(rb"\x1b\]9999;resize=(\d+)\x07")


def main():
    columns, rows = int(sys.argv[1]), int(sys.argv[2])
    screen = pyte.Screen(columns, rows)
    screen.set_mode(pyte.modes.LNM)
    stream = pyte.ByteStream(screen)
    data = sys.stdin.buffer.read()
    done = 0
    for mark in RESIZE.finditer(data):
        stream.feed(data[done:mark.start()])
        screen.resize(rows, int(mark.group(1)))
        done = mark.end()
    stream.feed(data[done:])
    for row in screen.display:
        sys.stdout.write(row.rstrip() + "\n")
    sys.stdout.write("cursor %d %d\n" % (screen.cursor.x, screen.cursor.y))


main()
