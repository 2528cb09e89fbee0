// The named length of observation history rows: fixed layouts, and agreement with
// libprotobuf's sizes on random rows counted as the history of a predict request.
#include "differential_harness.hpp"
#include "grpc/wire/encoded_lengths.hpp"
#include "tovrel/model/v1/model.pb.h"

namespace {

using namespace tovrel;
using namespace tovrel::pb;

TEST(ModelEncodedLengths, HistoryFrameFixedLayouts) {
  model_v1::ObservationHistoryFrame frame;
  EXPECT_EQ(wire::observation_history_frame_encoded_len(frame), 0u);
  frame.observation = spaces_v1::SpaceValue{};
  // An empty observation still costs its key and a zero length byte.
  EXPECT_EQ(wire::observation_history_frame_encoded_len(frame), 2u);
  frame.observation->leaves.push_back(wire::SharedBytes::copy_of(std::string(200, 'x')));
  // The 200-byte leaf adds its key, a two-byte length (200 ≥ 128) and the data. The observation
  // body grows to 203 bytes, so its own length prefix grows by one byte: 2 + 1 + 1 + 2 + 200 =
  // 206.
  EXPECT_EQ(wire::observation_history_frame_encoded_len(frame), 2u + 1 + 1 + 2 + 200);
  frame.episode_info.push_back(model_v1::EpisodeInfo{"", std::nullopt});
  frame.episode_info.push_back(model_v1::EpisodeInfo{"ep", -1});
  // The empty EpisodeInfo costs 2 bytes. The second entry costs 2 for its key and length, 4 for
  // "ep", and 11 for seed -1 (a key plus a ten-byte varint).
  EXPECT_EQ(wire::observation_history_frame_encoded_len(frame), 206u + 2 + (2 + 4 + 11));
  frame.step = 1;
  EXPECT_EQ(wire::observation_history_frame_encoded_len(frame), 225u + 2);
  EXPECT_EQ(wire::observation_history_frame_encoded_len(frame),
            wire::encode_to_vector(frame).size());
}

TEST(ModelEncodedLengths, AgreeWithLibprotobufOnRandomRows) {
  for (int seed = 0; seed < 500; ++seed) {
    wire_test::Rng rng(static_cast<std::uint64_t>(seed) * 131 + 7);
    tovrel::model::v1::PredictRequest official_predict;
    std::uint64_t counted = 0;
    for (int i = 0; i < 3; ++i) {
      auto* official_frame = official_predict.add_history();
      wire_test::fill_official(*official_frame, rng, 4);
      auto frame = wire::decode<model_v1::ObservationHistoryFrame>(
          wire_test::shared_copy(official_frame->SerializeAsString()));
      ASSERT_TRUE(frame.has_value()) << frame.error().to_string();
      const std::uint64_t length = wire::observation_history_frame_encoded_len(*frame);
      ASSERT_EQ(length, official_frame->ByteSizeLong()) << "seed " << seed;
      // Each history entry costs a one-byte key, a varint length and the body. Because history is
      // the only field set, the sum must equal the whole request's size.
      counted += 1 + wire::varint_length(length) + length;
    }
    ASSERT_EQ(counted, official_predict.ByteSizeLong()) << "seed " << seed;
  }
}

}  // namespace
