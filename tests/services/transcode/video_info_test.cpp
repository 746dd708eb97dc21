// The frame-rate readings behind the video-info answer's rates and its variable-rate flag.
#include "services/transcode/video_info.hpp"

#include <gtest/gtest.h>

namespace varnica::services::transcode {
namespace {

TEST(VariableFrameRate, Judgement) {
  struct Row {
    const char* r;
    const char* a;
    bool vfr;
  };
  // The rows fix where the limit lies: 50 against 30, about 1.67 times, still counts as constant,
  // while 240 against 120, exactly twice, is variable. A rate that reads as 0 gives no ground for
  // a judgement, so the answer is false.
  const Row rows[] = {
      {"30000/1001", "30000/1001", false},
      {"60/1", "30/1", true},
      {"50/1", "30/1", false},
      {"1000/1", "23.976", true},
      {"30/1", "0/0", false},
      {"120/1", "100/1", false},
      {"240/1", "120/1", true},
      {"24/1", "x/1", false},
      {"0/0", "0/0", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_variable_frame_rate(frame_rate_value(row.r), frame_rate_value(row.a)), row.vfr)
        << row.r << " " << row.a;
  }
  EXPECT_EQ(frame_rate_value("0/0"), 0);
  EXPECT_EQ(frame_rate_value("x/2"), 0);
  // An unreadable denominator is ignored; an unreadable numerator gives 0.
  EXPECT_EQ(frame_rate_value("3/x"), 3);
  EXPECT_DOUBLE_EQ(frame_rate_value("23.976"), 23.976);
}

}  // namespace
}  // namespace varnica::services::transcode
