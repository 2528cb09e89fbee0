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

    sys.exit(_tovrel.run_cli(args))


def main() -> None:
    _run(sys.argv[1:])


def credential_helper() -> None:
    """Docker runs `docker-credential-tovrel get|list|store|erase` with the request on stdin."""
    _run(["registry", "credential-helper", *sys.argv[1:]])


if __name__ == "__main__":
    main()
