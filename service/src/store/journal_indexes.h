#pragma once
// The operation journals of the other control daemons that share a model
// home, as an admission reads them: one index kept per journal, built again
// only when its file changed since (another length, time or file), so that
// an admission does not scan every journal under the model home each time.
// The daemon's own journal is answered from its own live index.

#include "base/result.h"
#include "store/journal.h"

#include <sys/types.h>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>

namespace journal {

class Indexes {
 public:
  // The journal at `path`, opened without cutting a torn tail (a missing
  // file is an empty journal): `own` itself when `path` names its file.
  result::Result<const Journal*> at(const std::filesystem::path& path, const Journal& own);

 private:
  // What a file looked like when its index was built.
  struct Seen {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const Seen& other) const;
  };
  struct Held {
    Seen seen;
    bool kept = false;  // whether `seen` may answer for the file next time
    Journal journal;
  };
  std::map<std::string, Held> held_;
};

}  // namespace journal
