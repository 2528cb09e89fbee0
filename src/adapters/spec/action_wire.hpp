// The action declaration of both adapter documents: how one flat action vector divides into
// actuators, each with its role, width, encoding, range and post-processing. Read from the
// document text member by member (a key given twice is refused), written in normal form.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adapters/spec/document_reader.hpp"
#include "adapters/spec/spec_values.hpp"

namespace tovrel::adapters {

struct Actuator {
  std::optional<std::string> role;  // none: a role-less ("opaque") actuator
  std::uint32_t dim = 0;
  std::optional<ActuatorEncoding> encoding;
  std::optional<SpecRange> range;
  bool binary = false;
  std::optional<double> scale;
  bool invert = false;
  std::optional<double> threshold;
  bool clip = false;
  double fill = 0.0;
  bool optional = false;
  std::optional<std::string> frame;
  std::optional<std::string> reference;
  ExtraMap extra;
  friend bool operator==(const Actuator&, const Actuator&) = default;
};

struct ActionWire {
  std::vector<Actuator> components;
  std::optional<SpecRange> clip;
  friend bool operator==(const ActionWire&, const ActionWire&) = default;
};

// Reads the value at the reader's position, then runs the action-layout check.
DocumentResult<ActionWire> read_action_wire(DocumentReader& reader);
void append_action_wire(std::string& out, const ActionWire& action);

}  // namespace tovrel::adapters
