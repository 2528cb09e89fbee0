"""tovrel: serve, drive and evaluate Gymnasium environments and models over gRPC."""

from tovrel import _tovrel
from tovrel._tovrel import *  # noqa: F401,F403
from tovrel._tovrel import __build__, __version__  # noqa: F401
from tovrel._metadata import sanitize_metadata  # noqa: F401
