#!/usr/bin/env python3
"""Types on an interactive bash in a pseudo-terminal, as a user at a terminal
does, with a completion script loaded, and prints what readline showed.

usage: bash_terminal.py COMPLETION_FILE FOLDER list TEXT
       bash_terminal.py COMPLETION_FILE FOLDER line TEXT

"list" types TEXT and TAB TAB, and prints the words of the list readline
shows, one a line. "line" types TEXT and one TAB, and prints the command
line as the completion left it. bash runs without any start-up file or
inputrc, in FOLDER, on an 80-column terminal.
"""

import os
import pty
import re
import select
import signal
import struct
import sys
import fcntl
import termios

PROMPT = "READY> "
# An answer that only the shell's own arithmetic prints, never its echo of the line.
DONE_COMMAND = "echo DONE-$((40+2))\n"
DONE = "DONE-42"
# No wait for the shell may take longer than this, in seconds: a hung bash fails the test.
LIMIT = 30


def clean(raw: bytes) -> str:
    """The text of terminal output: escape sequences, bells, backspaces and CRs taken out."""
    text = raw.decode("utf-8", "replace")
    text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b[()][A-Z0-9]|\x1b[=>]", "", text)
    return text.replace("\a", "").replace("\b", "").replace("\r", "")


class Terminal:
    """An interactive bash on the far side of a pseudo-terminal."""

    def __init__(self, folder: str):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": folder,
            "TERM": "dumb",
            "INPUTRC": "/dev/null",
            "HISTFILE": "/dev/null",
            "LC_ALL": "C.UTF-8",
            "PS1": PROMPT,
        }
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(folder)
            os.execvpe("bash", ["bash", "--norc", "--noprofile", "-i"], env)
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        self.seen = b""

    def send(self, text: str) -> None:
        os.write(self.fd, text.encode())

    def read_until(self, marker: str) -> str:
        """The cleaned output up to and including `marker`; fails after LIMIT seconds."""
        start = len(self.seen)
        while marker not in clean(self.seen[start:]):
            ready, _, _ = select.select([self.fd], [], [], LIMIT)
            if not ready:
                sys.exit(f"bash_terminal: no {marker!r} from bash; it showed:\n{clean(self.seen[start:])}")
            try:
                chunk = os.read(self.fd, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                sys.exit(f"bash_terminal: bash ended before {marker!r}; it showed:\n{clean(self.seen[start:])}")
            self.seen += chunk
        return clean(self.seen[start:])

    def close(self) -> None:
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)


def main() -> None:
    if len(sys.argv) != 5 or sys.argv[3] not in ("list", "line"):
        sys.exit(__doc__)
    completion, folder, mode, text = sys.argv[1:]
    completion = os.path.abspath(completion)
    term = Terminal(folder)
    try:
        term.read_until(PROMPT)
        term.send(f"source '{completion}' && {DONE_COMMAND}")
        term.read_until(DONE + "\n" + PROMPT)
        if mode == "list":
            # TAB TAB lists the matches, and readline draws the prompt and the line again below them.
            term.send(text + "\t\t\x15" + DONE_COMMAND)
            # The prompt before the text was read with the line before.
            shown = PROMPT + term.read_until(DONE + "\n")
            lines = shown.split("\n")
            redrawn = [i for i, line in enumerate(lines) if line.startswith(PROMPT + text)]
            if len(redrawn) < 2:
                sys.exit(f"bash_terminal: readline listed nothing for {text!r}; it showed:\n{shown}")
            for line in lines[redrawn[0] + 1:redrawn[1]]:
                for word in line.split():
                    print(word)
        else:
            # The line as the completion left it, printed by the shell: printf '[%s]' '<the line>'.
            term.send(text + "\t\x01printf 'LINE[%s]\\n' '\x05'\n")
            shown = term.read_until("]\n" + PROMPT)
            found = re.findall(r"^LINE\[(.*)\]$", shown, re.M)
            if not found:
                sys.exit(f"bash_terminal: no line for {text!r}; it showed:\n{shown}")
            print(found[-1])
    finally:
        term.close()


if __name__ == "__main__":
    main()
