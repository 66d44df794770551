#include <QCoreApplication>

#include <gtest/gtest.h>

#include "client/daemon_client.h"

// The store needs an application object for its queued calls and timers.
int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  // Operations the tests run end in a few hundred milliseconds: look every 50 ms.
  DaemonClient::capPollForTests(0.05);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
