"""tovrel: serve, drive and evaluate Gymnasium environments and models over gRPC."""

from tovrel import _tovrel
from tovrel._tovrel import *  # noqa: F401,F403
from tovrel._tovrel import __build__, __version__  # noqa: F401
from tovrel._metadata import sanitize_metadata  # noqa: F401
from tovrel._peer_info import collect_peer_info as _collect_peer_info

# Every handshake from this process describes Python, not the native extension.
_tovrel._set_python_peer_info(**_collect_peer_info())
