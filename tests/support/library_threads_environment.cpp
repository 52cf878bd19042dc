// Linked into every test program: once all tests have run, waits for the library threads that
// were handed over for close_1 (a control or scheduler destroyed while its thread was busy) in
// tests that never call close_1, so that ThreadSanitizer finds no thread left unjoined at exit.

#include <gtest/gtest.h>

#include "libLinker/common/library_threads.h"

namespace {

class LibraryThreadsEnvironment : public ::testing::Environment {
  public:
    void TearDown() override { zorvel::joinRetiredThreads(); }
};

const ::testing::Environment* const kRegistered =
    ::testing::AddGlobalTestEnvironment(new LibraryThreadsEnvironment);

}  // namespace
