/*
 * Checks that a remote model accepts only single-environment contracts, counting num_envs 0 as
 * one, and that each call gets a fresh id.
 */
#include "core/model/remote/remote_model.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovrel {
namespace {

TEST(RemoteModelContract, OneEnvironmentOrNone) {
  EnvContract contract;
  contract.num_envs = 0;
  EXPECT_EQ(core::require_single_env_contract(contract)->num_envs, 1u);
  contract.num_envs = 4;
  auto refused = core::require_single_env_contract(contract);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "internal error: PyModelClient drives a single env, but the env contract reports num_envs=4; use "
            "num_envs=1 (this client sends one observation per predict on lane 0)");
  const std::string id = core::new_remote_model_id();
  EXPECT_EQ(id.size(), std::string("remote-model-").size() + 36);
  // Offset 14 of the 36-character suffix is where a UUID keeps its version digit, here 4.
  EXPECT_EQ(id[std::string("remote-model-").size() + 14], '4');
  EXPECT_NE(id, core::new_remote_model_id());
}

}  // namespace
}  // namespace tovrel
