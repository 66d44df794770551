#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "image/image_status.h"

// An image status written as the image tool writes it; a status that does not decode fails the test.
inline ImageStatus imageStatusOf(const nlohmann::json& value) {
  auto decoded = ImageStatus::decode(value.dump());
  EXPECT_TRUE(decoded.ok()) << value.dump();
  return decoded.ok() ? decoded.value() : ImageStatus{};
}
