#include <pthread.h>

#include "common/thread_name.hpp"

namespace velgora {

void name_this_thread(const std::string& name) {
  // The kernel refuses names of 16 bytes or more outright, so cut to 15.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace velgora
