#include <pthread.h>

#include "common/thread_name.hpp"

namespace velgora {

// On macOS a thread can only name itself, hence the single argument.
void name_this_thread(const std::string& name) { pthread_setname_np(name.substr(0, 63).c_str()); }

}  // namespace velgora
