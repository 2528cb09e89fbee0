"""The `tovrel` console script: the embedded command line as a program of its own."""

import signal
import sys


def main() -> None:
    # The command runs in native code without Python's signal checks; Ctrl-C ends the
    # program at once, as it would any other command-line tool.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    from tovrel import _tovrel

    sys.exit(_tovrel.run_cli(sys.argv[1:]))


if __name__ == "__main__":
    main()
