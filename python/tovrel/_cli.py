"""The `tovrel` console script: the embedded command line as a program of its own."""

import signal
import sys


def main() -> None:
    # The command runs in native code without Python's signal checks; Ctrl-C ends the
    # program at once, as it would any other command-line tool.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    from tovrel import _tovrel

    args = sys.argv[1:]
    # Bytes of the command line that are not UTF-8 arrive as lone surrogates, which the
    # command line cannot take: refuse them as a usage error instead of with a traceback.
    for arg in args:
        try:
            arg.encode("utf-8")
        except UnicodeEncodeError:
            sys.stderr.write("error: invalid UTF-8 was detected in one or more arguments\n")
            sys.exit(2)
    sys.exit(_tovrel.run_cli(args))


if __name__ == "__main__":
    main()
