"""Authoring helpers for adapter documents."""

import json

from tovrel._tovrel import ENV_METADATA_KEY, adapters_join_check, adapters_spec_normalize


def tag(env, tags, *, role_policy="passthrough", require_frames=False):
    """Attach environment tags to ``env`` and check them against its spaces.

    ``tags`` is an env tags document, as a dict or as JSON text. It is normalised (the same
    checks a model server applies), joined against ``env.observation_space`` and
    ``env.action_space``, and stored in ``env.metadata`` under ``ENV_METADATA_KEY``, where
    serving publishes it. Returns the join's advisories (a list of ``Advisory``). A document
    that does not fit the spaces raises ``ValueError`` and leaves ``env.metadata`` unchanged."""
    text = tags if isinstance(tags, str) else json.dumps(tags)
    normalized = adapters_spec_normalize("env", text, False, role_policy, require_frames)
    advisories = adapters_join_check(normalized, env.observation_space, env.action_space)
    metadata = dict(getattr(env, "metadata", None) or {})
    metadata[ENV_METADATA_KEY] = normalized
    env.metadata = metadata
    return advisories
