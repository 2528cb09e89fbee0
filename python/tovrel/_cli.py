"""The console scripts: `tovrel`, the embedded command line as a program of its own, and
`docker-credential-tovrel`, the Docker credential helper that runs its hidden
`registry credential-helper OPERATION` command."""

import signal
import sys


def _run(args) -> None:
    # The command runs in native code without Python's signal checks; Ctrl-C ends the
    # program at once, as it would any other command-line tool.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    from tovrel import _tovrel

    # Bytes of the command line that are not UTF-8 arrive as lone surrogates, which the
    # command line cannot take: refuse them as a usage error instead of with a traceback.
    for arg in args:
        try:
            arg.encode("utf-8")
        except UnicodeEncodeError:
            sys.stderr.write("error: invalid UTF-8 was detected in one or more arguments\n")
            sys.exit(2)
    sys.exit(_tovrel.run_cli(args))


def main() -> None:
    _run(sys.argv[1:])


def credential_helper() -> None:
    """Docker runs `docker-credential-tovrel get|list|store|erase` with the request on stdin."""
    _run(["registry", "credential-helper", *sys.argv[1:]])


if __name__ == "__main__":
    main()
