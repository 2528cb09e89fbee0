/*
 * Holds the fixed table of blessed roles and answers questions against it. blessed_roles hands out
 * the whole table, lookup_blessed_role finds one entry by name, and is_escaped_role tests for the
 * "x/" prefix. advise_ad_hoc_roles combines the last two, adding one info advisory for each role
 * that is neither escaped nor blessed. The table is a constant array, so every caller reads the
 * same data and nothing writes it.
 */
#include "adapters/spec/role_registry.hpp"

#include "base/unicode.hpp"

namespace tovrel::adapters {

namespace {

// Width stays 0 because only a Fixed shape uses its width.
constexpr RoleShape free_width{RoleShape::Kind::Free, 0};
// The width-3 shape of every Cartesian position role, proprio or action.
constexpr RoleShape three{RoleShape::Kind::Fixed, 3};
// A rotation's shape has no fixed width here, so the width stays 0.
constexpr RoleShape rotation{RoleShape::Kind::Rotation, 0};

// Each entry gives its name, shape, description, frame_bearing, reference_bearing and constant
// name, in that order. The positions and rotations of proprio and of absolute action targets bear
// a frame, while the deltas bear a reference instead. All 26 names are distinct, so the first
// match found by lookup is the only one.
constexpr BlessedRole registry[] = {
    {"image/primary", free_width, "primary camera frame", false, false, "IMAGE_PRIMARY"},
    {"image/secondary", free_width, "secondary camera frame", false, false, "IMAGE_SECONDARY"},
    {"text/instruction", free_width, "natural-language task instruction", false, false, "INSTRUCTION"},
    {"proprio/joint_pos", free_width, "joint positions (DoF varies by embodiment)", false, false, "JOINT_POS"},
    {"proprio/joint_vel", free_width, "joint velocities (DoF varies by embodiment)", false, false, "JOINT_VEL"},
    {"action/joint_pos", free_width, "commanded joint positions (DoF varies by embodiment)", false, false,
     "ACTION_JOINT_POS"},
    {"action/joint_vel", free_width, "commanded joint velocities (DoF varies by embodiment)", false, false,
     "ACTION_JOINT_VEL"},
    {"action/joint_pos_2", free_width, "second-arm commanded joint positions (DoF varies by embodiment)", false, false,
     "ACTION_JOINT_POS_2"},
    {"image/wrist", free_width, "wrist camera frame", false, false, "IMAGE_WRIST"},
    {"image/wrist_2", free_width, "second-arm wrist camera frame", false, false, "IMAGE_WRIST_2"},
    {"proprio/eef_pos", three, "end-effector Cartesian position", true, false, "EEF_POS"},
    {"proprio/eef_rot", rotation, "end-effector rotation", true, false, "EEF_ROT"},
    {"proprio/gripper", free_width, "gripper width (finger count varies)", false, false, "GRIPPER_POS"},
    {"proprio/eef_pos_2", three, "second-arm end-effector position", true, false, "EEF_POS_2"},
    {"proprio/eef_rot_2", rotation, "second-arm end-effector rotation", true, false, "EEF_ROT_2"},
    {"proprio/gripper_2", free_width, "second-arm gripper width", false, false, "GRIPPER_POS_2"},
    {"action/delta_eef_pos", three, "Cartesian end-effector position delta", false, true, "ACTION_DELTA_POS"},
    {"action/delta_eef_rot", rotation, "end-effector rotation delta", false, true, "ACTION_DELTA_ROT"},
    {"action/gripper", free_width, "gripper command", false, false, "ACTION_GRIPPER"},
    {"action/delta_eef_pos_2", three, "second-arm Cartesian position delta", false, true, "ACTION_DELTA_POS_2"},
    {"action/delta_eef_rot_2", rotation, "second-arm rotation delta", false, true, "ACTION_DELTA_ROT_2"},
    {"action/gripper_2", free_width, "second-arm gripper command", false, false, "ACTION_GRIPPER_2"},
    {"action/eef_pos", three, "absolute Cartesian end-effector position target", true, false, "ACTION_EEF_POS"},
    {"action/eef_rot", rotation, "absolute end-effector rotation target", true, false, "ACTION_EEF_ROT"},
    {"action/eef_pos_2", three, "second-arm absolute position target", true, false, "ACTION_EEF_POS_2"},
    {"action/eef_rot_2", rotation, "second-arm absolute rotation target", true, false, "ACTION_EEF_ROT_2"},
};

}  // namespace

// The span views the static array, so it stays valid for the whole program.
std::span<const BlessedRole> blessed_roles() noexcept { return registry; }

const BlessedRole* lookup_blessed_role(std::string_view role) noexcept {
  // A linear scan over the 26 entries. The pointer it returns points into the static table and
  // never dangles.
  for (const BlessedRole& entry : registry) {
    if (entry.name == role) return &entry;
  }
  return nullptr;
}

// A role of exactly "x/" counts as escaped, while "x" or "X/foo" does not.
bool is_escaped_role(std::string_view role) noexcept { return role.starts_with("x/"); }

// The set is sorted and unique, so each role is advised at most once and in byte-wise order.
// Advisories are appended; earlier ones in the vector are kept.
void advise_ad_hoc_roles(const std::set<std::string>& roles, std::vector<Advisory>& advisories) {
  for (const std::string& role : roles) {
    if (is_escaped_role(role) || lookup_blessed_role(role) != nullptr) continue;
    // Info severity: an ad-hoc role does not fail anything here, it only gives notice that it
    // matches by exact string alone.
    advisories.push_back(Advisory{"model declares ad-hoc role " + unicode::quoted(role) +
                                      " that this env does not: an ad-hoc role matches only on the exact string, so "
                                      "it resolves to a fill here -- use a registered role, or the " +
                                      unicode::quoted("x/") + " namespace to mark it intentionally non-standard",
                                  AdvisorySeverity::Info});
  }
}

}  // namespace tovrel::adapters
