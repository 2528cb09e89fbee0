// Front door of the wire conversions: space specs, environment contracts and metadata
// between their in-memory types and the messages of tovrel.spaces.v1 and tovrel.core.v1.
// Conversions to the wire never fail; conversions from the wire check and validate what a
// peer may get wrong and fail with a `ProtocolError` of kind DecodeError.
#pragma once

#include "grpc/wire/convert/contract_convert.hpp"
#include "grpc/wire/convert/env_contract.hpp"
#include "grpc/wire/convert/metadata.hpp"
#include "grpc/wire/convert/metadata_convert.hpp"
#include "grpc/wire/convert/space_spec_convert.hpp"
