#include "base/threads.h"

#include <pthread.h>

namespace threads {

void name_this_thread(const std::string& name) {
  // Naming is a courtesy to whoever looks at the process: a refusal changes
  // nothing the thread does.
  (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace threads
