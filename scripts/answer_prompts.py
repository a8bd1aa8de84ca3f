#!/usr/bin/python3
"""Runs a console program and answers its prompts as a person would, so that the dialogue
reads as it would at a terminal: each prompt, then the answer typed after it (a password
shown as stars), then the program's further output as it comes.

    answer_prompts.py ANSWER... -- PROGRAM ARG...

A prompt is output that ends in ": " with no line break after it. The answers are given in
order; once they are used up the output is only passed on. Answers may also come from the
environment: an answer "env:NAME" is the value of $NAME (it stays out of the process list).
"""
import os
import signal
import subprocess
import sys


def main(argv):
    if "--" not in argv:
        print(__doc__, file=sys.stderr)
        return 2
    cut = argv.index("--")
    answers = [os.environ.get(a[4:], "") if a.startswith("env:") else a for a in argv[:cut]]
    command = argv[cut + 1:]
    # The program gets Ctrl-C from the terminal itself; this script only waits for it.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, bufsize=0)
    out = sys.stdout.buffer
    line = b""  # what was written since the last line break
    while True:
        chunk = os.read(proc.stdout.fileno(), 4096)
        if not chunk:
            break
        out.write(chunk)
        out.flush()
        line = (line + chunk).rsplit(b"\n", 1)[-1]
        if answers and line.endswith(b": "):
            answer = answers.pop(0)
            secret = b"password" in line.lower()
            shown = "*" * len(answer) if secret else answer
            out.write(shown.encode() + b"\n")
            out.flush()
            line = b""
            try:
                proc.stdin.write(answer.encode() + b"\n")
                if not answers:
                    proc.stdin.close()
            except BrokenPipeError:
                pass
    return proc.wait()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
