// Re-selecting a native runtime after its GPUs reconnect.
#include <string>

#include <gtest/gtest.h>

#include "plan_fixtures.h"

namespace {

using namespace plan_fixtures;

TEST(NativeReselection, ReconnectedSelection) {
  auto plan = load("split.json");
  const auto now = split({{R, 49}}, plan);
  auto before = now;
  before.devices[0].connection_epoch = "e0";
  auto stored = target(before, 32768, "/s1");
  const auto attached = plan.gpuInventory->devices;

  EXPECT_FALSE(NativeRuntimeTarget::reconnectedSelection(stored, {}, attached));
  EXPECT_FALSE(NativeRuntimeTarget::reconnectedSelection(stored, {plan}, attached));

  const auto offered = target(now, 32768, "/s1");
  plan.nativeRuntimeTargets = {offered};
  EXPECT_EQ(NativeRuntimeTarget::reconnectedSelection(stored, {plan}, attached), offered);
  // The stored target itself stands.
  EXPECT_FALSE(NativeRuntimeTarget::reconnectedSelection(offered, {plan}, attached));

  // Two kept candidates that disagree: no answer.
  auto other = plan;
  other.nativeRuntimeTargets = {target(now, 32768, "/s2")};
  EXPECT_FALSE(NativeRuntimeTarget::reconnectedSelection(stored, {plan, other}, attached));
  EXPECT_EQ(NativeRuntimeTarget::reconnectedSelection(stored, {plan, plan}, attached), offered);

  // A GPU attached twice drops the candidate.
  auto doubled = attached;
  doubled.push_back(attached[0]);
  EXPECT_FALSE(NativeRuntimeTarget::reconnectedSelection(stored, {plan}, doubled));

  // Step 2 would find the old target's sibling, but only when step 1 found
  // nothing: here step 1's candidate is dropped and the answer is none.
  auto oldDevices = attached;
  oldDevices[0].connection_epoch = "e0";
  auto withSibling = plan;
  withSibling.nativeRuntimeTargets.push_back(target(before, 8192, "/s9"));
  EXPECT_FALSE(NativeRuntimeTarget::reconnectedSelection(stored, {withSibling}, oldDevices));
  auto siblingOnly = plan;
  siblingOnly.nativeRuntimeTargets = {target(before, 8192, "/s9")};
  EXPECT_EQ(NativeRuntimeTarget::reconnectedSelection(stored, {siblingOnly}, oldDevices),
            target(before, 8192, "/s9"));

  // Plans that cannot load are skipped (another home keeps step 2 out).
  auto elsewhere = stored;
  elsewhere.controller_home = "/elsewhere";
  EXPECT_EQ(NativeRuntimeTarget::reconnectedSelection(elsewhere, {plan}, attached), offered);
  auto blocked = plan;
  blocked.loadBlocker = "b";
  EXPECT_FALSE(NativeRuntimeTarget::reconnectedSelection(elsewhere, {blocked}, attached));
  auto configOnly = plan;
  configOnly.configurationOnly = true;
  EXPECT_FALSE(NativeRuntimeTarget::reconnectedSelection(elsewhere, {configOnly}, attached));
}

}  // namespace
