#pragma once
// A bare daemon record over a fresh journal in a temporary directory, for
// tests of the op checks and the handler that need no daily home.

#include "state/daemon.h"
#include "store/journal.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

class DaemonRecordTest : public ::testing::Test {
 protected:
  support::TempDir dir;
  SharedDaemon shared{make()};

  Daemon make() {
    Daemon d;
    d.daemon_dir = dir.path();
    d.epoch = "e1760000000-4242";
    d.journal = journal::Journal::open_with(dir / "journal.jsonl", true).value();
    return d;
  }
};
