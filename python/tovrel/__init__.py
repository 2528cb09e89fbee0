"""tovrel: serve, drive and evaluate Gymnasium environments and models over gRPC.

Environments: `PyEnvServer` (one environment, or a list of lanes with a thread each) and
`PyVectorEnvServer` (one vectorized environment) serve them; `PyEnvClient` and
`PyVectorEnvClient` drive them. `ServeOptions` tunes a server.

Models: `PyModel` wraps Python callables and evaluates them against a served environment
(`run_local_for_episodes`, `run_local`) or serves them (`serve`) for `PyModelClient`.
`predict_seed` derives per-predict sampling seeds.

Adapters: `adapters_join_check`, `adapters_resolve` (an `AdapterPlan`), `adapters_spec_normalize`,
`describe_envelope_normalize`, `Advisory`, the role and option constants, and
`tovrel.adapters.tag`.

Values and spaces: `Tensor`, `SpaceSpec`, `Space`, `EnvContract`, the space-spec builders,
`sanitize_metadata`. Sandboxes: `sandbox_start_env`, `sandbox_stop_env`, `sandbox_reap_orphans`.
Frames: `PyViewer`, `PyVideoWriter`. The command line: `run_cli`. Errors: `TovrelException`,
`EnvironmentException`, `ProtocolException`.
"""

from tovrel import _tovrel
from tovrel._tovrel import *  # noqa: F401,F403
from tovrel._tovrel import __build__, __version__  # noqa: F401
from tovrel._metadata import sanitize_metadata  # noqa: F401

__all__ = [
    # environments
    "PyEnvServer",
    "PyVectorEnvServer",
    "PyEnvClient",
    "PyVectorEnvClient",
    "ServeOptions",
    # models
    "PyModel",
    "PyModelClient",
    "predict_seed",
    # values and spaces
    "Tensor",
    "SpaceSpec",
    "Space",
    "EnvContract",
    "space_spec_from_gym_space",
    "box_space_spec",
    "discrete_space_spec",
    "multi_binary_space_spec",
    "multi_discrete_space_spec",
    "text_space_spec",
    "dict_space_spec",
    "tuple_space_spec",
    "sanitize_metadata",
    # adapters
    "AdapterPlan",
    "Advisory",
    "adapters_resolve",
    "adapters_join_check",
    "adapters_spec_normalize",
    "describe_envelope_normalize",
    "ACTION_DELTA_POS",
    "ACTION_DELTA_POS_2",
    "ACTION_DELTA_ROT",
    "ACTION_DELTA_ROT_2",
    "ACTION_EEF_POS",
    "ACTION_EEF_POS_2",
    "ACTION_EEF_ROT",
    "ACTION_EEF_ROT_2",
    "ACTION_GRIPPER",
    "ACTION_GRIPPER_2",
    "ACTION_JOINT_POS",
    "ACTION_JOINT_POS_2",
    "ACTION_JOINT_VEL",
    "CHANNEL_ORDERS",
    "CROP_MODES",
    "DESCRIBE_METADATA_KEY",
    "DESCRIBE_SCHEMA_VERSION",
    "EEF_POS",
    "EEF_POS_2",
    "EEF_ROT",
    "EEF_ROT_2",
    "ENV_BRANCH_METADATA_KEY",
    "ENV_METADATA_KEY",
    "ENV_RESET_OPTIONS_KEY",
    "GRIPPER_POS",
    "GRIPPER_POS_2",
    "IMAGE_LAYOUTS",
    "IMAGE_PRIMARY",
    "IMAGE_SECONDARY",
    "IMAGE_WRIST",
    "IMAGE_WRIST_2",
    "INSTRUCTION",
    "JOINT_POS",
    "JOINT_VEL",
    "MODEL_METADATA_KEY",
    "RESAMPLES",
    "ROTATION_DIMS",
    # sandboxes
    "sandbox_start_env",
    "sandbox_stop_env",
    "sandbox_reap_orphans",
    # frames
    "PyViewer",
    "PyVideoWriter",
    # command line
    "run_cli",
    # errors
    "TovrelException",
    "EnvironmentException",
    "ProtocolException",
]
