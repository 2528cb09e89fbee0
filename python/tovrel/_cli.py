"""The console scripts: `tovrel`, the embedded command line as a program of its own, and
`docker-credential-tovrel`, the Docker credential helper that runs its hidden
`registry credential-helper OPERATION` command."""

import os
import signal
import sys


def _run(args) -> None:
    # Ctrl-C ends the program at once, as it would any other command-line tool (from Python,
    # `run_cli` raises KeyboardInterrupt instead).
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
    try:
        code = _tovrel.run_cli(args)
        sys.stdout.flush()  # the buffered rest, so a full disk is seen here and not at exit
    except (OSError, RuntimeError) as error:
        # Output that could not be written (`tovrel --help > /dev/full`) ends as an error line,
        # not as a traceback; nothing more goes to a stream that failed.
        try:
            sys.stdout.flush()
        except (OSError, ValueError):
            _silence(sys.stdout)
        # The form the command line gives a failed write it can still report.
        text = f"{type(error).__name__}: {error}" if isinstance(error, OSError) else str(error)
        try:
            sys.stderr.write(f"Error: {text}\n")
            sys.stderr.flush()
        except (OSError, ValueError):
            _silence(sys.stderr)
        code = 1
    sys.exit(code)


def _silence(stream) -> None:
    """Points the stream's descriptor at the null device, so the interpreter's flush at exit
    succeeds instead of printing "Exception ignored"."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, stream.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass


def main() -> None:
    _run(sys.argv[1:])


def credential_helper() -> None:
    """Docker runs `docker-credential-tovrel get|list|store|erase` with the request on stdin."""
    _run(["registry", "credential-helper", *sys.argv[1:]])


if __name__ == "__main__":
    main()
