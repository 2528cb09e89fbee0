// Front door of the value leaves codec: the values of N lanes of a space as one
// `SpaceValue` (one slab per leaf space, lanes back to back, little-endian, counted text
// slabs) and back, plus the checks of peer-chosen lane lists.
#pragma once

#include "grpc/wire/leaves/lane_selection.hpp"
#include "grpc/wire/leaves/leaf_decoder.hpp"
#include "grpc/wire/leaves/leaf_encoder.hpp"
#include "grpc/wire/leaves/leaf_layout.hpp"
