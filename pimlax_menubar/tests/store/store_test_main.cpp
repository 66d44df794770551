#include <QCoreApplication>

#include <gtest/gtest.h>

// The store needs an application object for its queued calls and timers.
int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
